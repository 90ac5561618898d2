/*
 * Reads and rewrites a zip package through libzip. An open reads from one held InputFile through a
 * read-only archive; the first change swaps in a writable archive over a duplicate of the same
 * descriptor. Extracted and added contents are staged in temporary files by entry name, and
 * extraction looks there before the archive. Renames and deletions of archive entries wait inside
 * libzip, and added contents wait in the staging map, until commit() writes them out. A successful
 * commit leaves the object closed, so it must be opened again before the next use.
 */
#include "zip/LibzipArchive.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zip.h>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "common/PathText.h"
#include "common/StreamCopy.h"
#include "common/TempFileStreams.h"
#include "zip/detail/InputFileSource.h"
#include "zip/detail/ReplacingFileSource.h"

namespace kq::zip {

namespace {

// The extended-timestamp extra field; readers prefer it to the DOS time, so it must not
// contradict the time we set.
constexpr zip_uint16_t kExtendedTimestampField = 0x5455;

std::unique_ptr<ErrorDetail> noDetail() { return Exception::text(""); }

// The text belongs to libzip and can change with its next error, so it is copied into a string at
// once. A null archive gives an empty string.
std::string archiveError(zip_t* archive) { return archive ? zip_strerror(archive) : std::string(); }

// Yields the default EntryTime when the entry has no usable time. The fields are local time
// because a DOS time, which commit() makes of them, carries no zone.
LibzipArchive::EntryTime timeFromStat(const zip_stat_t& stat) {
    LibzipArchive::EntryTime time;
    if ((stat.valid & ZIP_STAT_MTIME) == 0) return time;
    std::tm local{};
    // tm_year counts from 1900, so 124 means 2024. A DOS date counts its years from 1980, and an
    // earlier year would make the field that commit() packs negative.
    if (localtime_r(&stat.mtime, &local) == nullptr || local.tm_year + 1900 < 1980) return time;
    time.year = static_cast<uint16_t>(local.tm_year + 1900);
    time.month = static_cast<uint16_t>(local.tm_mon + 1);
    time.day = static_cast<uint16_t>(local.tm_mday);
    time.hour = static_cast<uint16_t>(local.tm_hour);
    time.minute = static_cast<uint16_t>(local.tm_min);
    time.second = static_cast<uint16_t>(local.tm_sec);
    return time;
}

// The flush comes before the return because the copy is read back afterwards by other means:
// through a new stream, or by libzip through the file's path.
void copyFile(const std::filesystem::path& from, const TempFile& to) {
    FileInputStream input(from);
    TempFileOutputStream output(to);
    copyStream(input, output);
    output.flush();
}

void copyFile(const TempFile& from, const TempFile& to) {
    TempFileInputStream input(from);
    TempFileOutputStream output(to);
    copyStream(input, output);
    output.flush();
}

}  // namespace

// Discarding closes the archive without writing, so changes that were never committed vanish with
// the object and the file on disk stays as it was.
void LibzipArchive::ArchiveCloser::operator()(zip_t* archive) const { zip_discard(archive); }

LibzipArchive::LibzipArchive(std::filesystem::path path) : path_(std::move(path)) {}

// The path is read from the pointer before the pointer is moved away. Members initialise in the
// order of their declaration, so path_ has to stay declared before file_.
LibzipArchive::LibzipArchive(std::shared_ptr<const InputFile> file) : path_(file->path()), file_(std::move(file)) {}

LibzipArchive::~LibzipArchive() = default;

// Decides which size limit extractEntry() applies and whether an empty entry is refused. The text
// from the last dot on is compared, with ASCII letters lowered: "word/document.XML" and
// "_rels/.rels" match, "a.xml.bak" and a name without a dot do not.
bool LibzipArchive::isXmlLike(const std::string& name) {
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string extension = name.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension == ".xml" || extension == ".vml" || extension == ".rels";
}

// While closed, a path other than the present one drops the held file, so that open() opens the
// new one. With the same path the held file is kept and read again.
void LibzipArchive::openPath(const std::filesystem::path& path) {
    if (!open_ && path != path_) file_.reset();
    path_ = path;
    open();
}

// Does nothing when already open. A file handed to the constructor is used as it is; otherwise the
// path is opened here and the file held until a commit succeeds.
void LibzipArchive::open() {
    if (open_) return;
    if (!file_) {
        try {
            file_ = std::make_shared<InputFile>(path_);
        } catch (const FileNotFoundException&) {
            // A missing file keeps its own exception type, so this handler must stand before the
            // general one, which would report it as not being a package.
            throw;
        } catch (const Exception&) {
            // Not a file that can be a package: a folder, a FIFO, a device, a kernel file.
            throw because(ReadFailure::kNotOfItsKind, ZipFileNotFoundException(Exception::text(path_.string())));
        }
    }
    // Only a file that starts with a local file header is a package; an archive made of nothing
    // but an end record is refused before libzip sees it.
    unsigned char signature[4] = {};
    // The count is checked as well as the bytes, so a file shorter than four bytes, an empty one
    // included, is refused in the same way.
    if (file_->readAt(0, signature, sizeof signature) != 4 || std::memcmp(signature, "PK\x03\x04", 4) != 0) {
        throw because(ReadFailure::kNotOfItsKind, ZipFileNotFoundException(Exception::text(path_.string())));
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = detail::createInputFileSource(file_, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (archive == nullptr) {
        // libzip takes the source over only when the open succeeds; after a failure it is still
        // ours to free.
        if (source) zip_source_free(source);
        // It began as a package, so what libzip cannot read is a damaged one.
        throw because(ReadFailure::kDamaged, ZipFileNotFoundException(Exception::text(path_.string())));
    }
    archive_.reset(archive);
    writable_ = false;
    open_ = true;
}

// Has to run before any change to the archive, and does its work on the first call after an open.
// Both archives list the same file in the same order, so an index that the caller located in the
// read-only one still holds in the writable one.
void LibzipArchive::makeWritable() {
    if (writable_) return;
    // Writing goes through our own source so that the new archive replaces the old one by the
    // same checked steps as every other rewrite, bound to the file that was read.
    zip_error_t error;
    zip_error_init(&error);
    int fd = file_->duplicate();
    if (fd < 0) {
        zip_error_fini(&error);
        throw ZipWriteException(Exception::text(std::strerror(errno)));
    }
    // The source gets the address of this field, where commit() looks for the exception behind a
    // failed close. Clearing it keeps a failure of an earlier attempt from being reported for this
    // one.
    writeFailure_ = nullptr;
    zip_source_t* source = detail::createReplacingFileSource(path_, fd, &error, &writeFailure_);
    zip_t* archive = source ? zip_open_from_source(source, 0, &error) : nullptr;
    if (archive == nullptr) {
        if (source) zip_source_free(source);
        // Copied before zip_error_fini(), which frees the text that the error owns.
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipWriteException(Exception::text(text));
    }
    zip_error_fini(&error);
    archive_.reset(archive);
    writable_ = true;
}

// Searches the archive by exact name, case included, and never the staged contents. Entries
// deleted since the open are no longer found, which commit() relies on to tell a replaced entry
// from an unchanged one.
std::optional<uint64_t> LibzipArchive::locate(const std::string& name) const {
    if (!open_) return std::nullopt;
    zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
    if (index < 0) return std::nullopt;
    return static_cast<uint64_t>(index);
}

// emplace() leaves an existing entry as it is and drops the new content, so a caller that means to
// replace one must erase the name first, as addEntry() does.
void LibzipArchive::stage(const std::string& name, std::unique_ptr<TempFile> content, const EntryTime& time) {
    staged_.emplace(name, StagedEntry{std::move(content), time});
}

bool LibzipArchive::hasEntry(const std::string& name) { return locate(name).has_value() || staged_.contains(name); }

// Counts the archive's own entries, folders included, without staged ones that await a commit. So
// the number can differ from what listEntries() returns.
int LibzipArchive::entryCount() {
    if (!open_) return 0;
    zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    return count < 0 ? 0 : static_cast<int>(std::min<zip_int64_t>(count, INT32_MAX));
}

// Staged content wins over the archive: an added entry can be read before it is committed, and an
// entry extracted twice is inflated once.
void LibzipArchive::extractEntry(const std::string& name, const TempFile& destination) {
    if (auto found = staged_.find(name); found != staged_.end()) {
        copyFile(*found->second.content, destination);
        return;
    }
    std::optional<uint64_t> index = locate(name);
    if (!index) throw EntryInZipNotFoundException(Exception::text(name));

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), *index, 0, &stat) != 0) {
        throw ZipExtractException(Exception::text(archiveError(archive_.get())));
    }
    // A method that libzip does not report is refused like an unsupported one; stored and deflated
    // entries pass.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) == 0 ||
        (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)) {
        throw ZipExtractException(Exception::text("unsupported compression method"));
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
        throw because(ReadFailure::kEncrypted, ZipExtractException(Exception::text("entry is encrypted")));
    }

    const bool xmlLike = isXmlLike(name);
    const uint64_t limit = xmlLike ? kMaxXmlEntrySize : kMaxEntrySize;
    auto content = std::make_unique<TempFile>();
    uint64_t total = 0;
    {
        struct FileCloser {
            void operator()(zip_file_t* file) const { zip_fclose(file); }
        };
        std::unique_ptr<zip_file_t, FileCloser> entry(zip_fopen_index(archive_.get(), *index, 0));
        if (!entry) throw ZipExtractException(Exception::text(archiveError(archive_.get())));
        TempFileOutputStream output(*content);
        char buffer[8192];
        for (;;) {
            zip_int64_t got = zip_fread(entry.get(), buffer, sizeof buffer);
            // Tested before the cast below, which would turn a negative count into a huge unsigned
            // one. libzip also reports a checksum mismatch this way.
            if (got < 0) throw ZipExtractException(Exception::text(zip_file_strerror(entry.get())));
            if (got == 0) break;
            total += static_cast<uint64_t>(got);
            // The bytes are counted as they inflate rather than taken from the size that the entry
            // declares, so a small entry that expands enormously stops within one buffer of the
            // limit. An entry of exactly the limit passes.
            if (total > limit) {
                throw because(ReadFailure::kTooLarge,
                              ZipExtractException(
                                  Exception::text("entry inflates to more than " + std::to_string(limit) + " bytes")));
            }
            output.write(buffer, static_cast<std::size_t>(got));
        }
        output.flush();
    }
    // No well-formed XML document is empty, so an empty XML part is an error here, while any other
    // entry may have no bytes.
    if (total == 0 && xmlLike) throw ZeroSizeXMLException(noDetail());

    // Staged only once the whole entry has been read and checked, so a failure above leaves
    // nothing partial for a later extraction to find. The move empties the local pointer, hence
    // the copy from the map.
    stage(name, std::move(content), timeFromStat(stat));
    copyFile(*staged_.at(name).content, destination);
}

// An entry of the archive is renamed inside libzip and takes effect at commit. One that is merely
// staged moves to the new key with its content and time, replacing whatever was staged there.
void LibzipArchive::renameEntry(const std::string& oldName, const std::string& newName) {
    if (std::optional<uint64_t> index = locate(oldName)) {
        makeWritable();
        if (zip_file_rename(archive_.get(), *index, newName.c_str(), ZIP_FL_ENC_UTF_8) != 0) {
            throw ZipWriteException(Exception::text(archiveError(archive_.get())));
        }
        return;
    }
    auto found = staged_.find(oldName);
    if (found == staged_.end()) throw EntryInZipNotFoundException(Exception::text(oldName));
    // Moved out first, because erasing the node destroys what it holds.
    StagedEntry entry = std::move(found->second);
    staged_.erase(found);
    staged_.insert_or_assign(newName, std::move(entry));
}

// A name found nowhere is not an error. The staged copy has to go too: once the archive no longer
// has the name, commit() would take that copy for a new entry and add it again.
void LibzipArchive::deleteEntry(const std::string& name) {
    if (std::optional<uint64_t> index = locate(name)) {
        makeWritable();
        if (zip_delete(archive_.get(), *index) != 0) {
            throw EntryInZipNotDeletedException(Exception::text(archiveError(archive_.get())));
        }
    }
    staged_.erase(name);
}

// The source is copied now, so the caller may change or remove it before the commit. commit()
// skips a name that the archive still has, so new content for an existing entry goes through
// replaceEntry().
void LibzipArchive::addEntry(const std::filesystem::path& source, const std::string& name) {
    staged_.erase(name);
    auto content = std::make_unique<TempFile>();
    copyFile(source, *content);
    stage(name, std::move(content), EntryTime{});
}

void LibzipArchive::replaceEntry(const std::filesystem::path& source, const std::string& name) {
    // Deleting comes before adding, since it also drops whatever is staged under the name. The
    // open() below returns at once if the archive is still open.
    deleteEntry(name);
    afterWrite();
    open();
    addEntry(source, name);
}

void LibzipArchive::listEntries(std::vector<std::string>& names) {
    names.clear();
    // A closed archive gives an empty list, the same as an archive without entries, so open() has
    // to come first.
    if (!open_) return;
    zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* entryName = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), 0);
        // libzip gives no name for an entry deleted since the open.
        if (entryName == nullptr) continue;
        std::string text = entryName;
        // A name ending in a slash is a folder: "word/" is left out, "word/document.xml" is kept.
        if (!text.empty() && text.back() == '/') continue;
        names.push_back(std::move(text));
    }
}

void LibzipArchive::commit(bool setEntryTimes) {
    if (!open_) return;
    for (const auto& [name, entry] : staged_) {
        // The archive still has this entry, so the staged copy is just one that extractEntry()
        // kept. Adding it would fail, as libzip refuses a second entry of the same name.
        if (locate(name)) continue;
        makeWritable();
        // libzip reads the file when the archive is closed, not here, so the staged temporary
        // files must live past zip_close(). The length of -1 means up to the end of the file.
        zip_source_t* source = zip_source_file(archive_.get(), pathText(entry.content->path()).c_str(), 0, -1);
        if (source == nullptr) throw ZipAppendException(Exception::text(archiveError(archive_.get())));
        zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // As with opening, libzip owns the source only after success.
            zip_source_free(source);
            throw ZipAppendException(Exception::text(archiveError(archive_.get())));
        }
        auto at = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive_.get(), at, ZIP_CM_DEFLATE, 0);
        // A regular file readable and writable by its owner, as every temporary file of ours is
        // on POSIX, rather than what the system says of the file the content came from: the
        // package is then the same on every platform.
        constexpr zip_uint32_t kEntryMode = 0100600;
        // Zip keeps a Unix mode in the upper 16 bits of the external attributes: 0100600 is
        // 0x8180, which becomes 0x81800000.
        if (zip_file_set_external_attributes(archive_.get(), at, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0) {
            throw ZipAppendException(Exception::text(archiveError(archive_.get())));
        }
        if (setEntryTimes) {
            const EntryTime& t = entry.time;
            // DOS time packs the hour from bit 11, the minute from bit 5 and the seconds in units
            // of two: 13:45:31 gives 26624 + 1440 + 15 = 28079, and reads back as 13:45:30.
            auto dosTime = static_cast<zip_uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
            // The year is an offset from 1980 in seven bits: 2024-03-15 gives 22528 + 96 + 15 =
            // 22639.
            auto dosDate = static_cast<zip_uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
            if (zip_file_set_dostime(archive_.get(), at, dosTime, dosDate, 0) != 0) {
                throw ZipAppendException(Exception::text(archiveError(archive_.get())));
            }
            zip_file_extra_field_delete_by_id(archive_.get(), at, kExtendedTimestampField, ZIP_EXTRA_FIELD_ALL,
                                              ZIP_FL_CENTRAL | ZIP_FL_LOCAL);
        }
    }

    // The new package is written here. On success zip_close() frees the archive, so the pointer is
    // released below; a reset would hand the freed archive to the closer.
    if (zip_close(archive_.get()) != 0) {
        // libzip keeps the archive usable after a failed close, so it still counts as open. A
        // refusal or a stop says more than libzip's code for it.
        if (std::exception_ptr failure = std::exchange(writeFailure_, nullptr)) {
            // The exchange has already emptied the field, so a second commit cannot report this
            // failure again.
            try {
                std::rethrow_exception(failure);
            } catch (const ReplacementRefusedException&) {
                throw;
            } catch (const StopRequestedException&) {
                throw;
            } catch (...) {
                // A failed step: libzip's text names it.
            }
        }
        throw ZipWriteException(Exception::text(archiveError(archive_.get())));
    }
    (void)archive_.release();
    // The file now at the path is another one; a reopen reads that.
    file_.reset();
    // The staged contents are not cleared. After a reopen the names just written are found in the
    // archive, so another commit does not add them twice.
    open_ = false;
    writable_ = false;
}

// One encrypted entry is enough. A closed archive answers false, and an entry whose details cannot
// be read is passed over.
bool LibzipArchive::isPasswordProtected() {
    if (!open_) return false;
    zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) return true;
    }
    return false;
}

bool LibzipArchive::isEncrypted() { return isPasswordProtected(); }

}  // namespace kq::zip
