#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cfb/Storage.h"
#include "common/HResult.h"
#include "filetag/FileTagOLE.h"
#include "tools/kqtagwrite/TagWriters.h"
#include "zip/LibzipArchive.h"

namespace kq::tagwrite {

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// A package's signatures are parts under _xmlsignatures/ (the OPC digital signature origin and
// its signature parts).
bool packageIsSigned(const std::filesystem::path& file) {
    LibzipArchive archive(file);
    archive.open();
    std::vector<std::string> names;
    archive.listEntries(names);
    for (const std::string& name : names) {
        if (startsWithIgnoringCase(name, "_xmlsignatures/")) return true;
    }
    return false;
}

// A compound-file document keeps its signature in the \005DigitalSignature stream or, as newer
// Office writes it, in the _xmlsignatures or _signatures storage.
bool compoundFileIsSigned(const std::filesystem::path& file) {
    std::unique_ptr<cfb::Storage> root;
    if (hr::failed(cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root)) || !root) return false;
    std::unique_ptr<cfb::Stream> stream;
    if (hr::succeeded(root->openStream("\x05"
                                       "DigitalSignature",
                                       cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream))) {
        return true;
    }
    for (const char* name : {"_xmlsignatures", "_signatures"}) {
        std::unique_ptr<cfb::Storage> storage;
        if (hr::succeeded(root->openStorage(name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, storage))) return true;
    }
    return false;
}

// Every PDF signature dictionary names the bytes it covers with /ByteRange, and stands outside
// object streams so that its contents can be filled in place; a scan of the bytes finds it.
bool pdfIsSigned(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Only a regular file, and no further than its size: a device never ends.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    auto left = static_cast<uint64_t>(info.st_size);
    constexpr std::string_view kKey = "/ByteRange";
    std::vector<char> block(1 << 16);
    std::string carry;
    bool found = false;
    while (left > 0) {
        ssize_t got = ::read(fd, block.data(), static_cast<std::size_t>(std::min<uint64_t>(block.size(), left)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        left -= static_cast<uint64_t>(got);
        std::string window = carry;
        window.append(block.data(), static_cast<std::size_t>(got));
        if (window.find(kKey) != std::string::npos) {
            found = true;
            break;
        }
        carry = window.substr(window.size() > kKey.size() ? window.size() - kKey.size() + 1 : 0);
    }
    ::close(fd);
    return found;
}

}  // namespace

bool isDigitallySigned(const std::filesystem::path& file) {
    try {
        // FIFOs, devices and kernel files are refused by the write itself; nothing here opens them.
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error) || file.string().rfind("/proc/", 0) == 0) return false;
        if (isPdfDocument(file)) return pdfIsSigned(file);
        if (!isOfficeDocument(file)) return false;
        return FileTagOLE::recognises(file) ? compoundFileIsSigned(file) : packageIsSigned(file);
    } catch (...) {
        // A file that does not open is refused by the write itself.
        return false;
    }
}

}  // namespace kq::tagwrite
