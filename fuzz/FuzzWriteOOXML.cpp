// A tag written into a fuzzed OOXML package: either the write fails and the file keeps every
// byte, or the tag reads back as written and every entry but the three tag parts is unchanged.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "filetag/PackageNames.h"
#include "filetag/XmlPlatform.h"
#include "fuzz/OfficeWriteFuzz.h"

namespace {

// Entry name to bytes; nullopt when libzip cannot read the archive or one of its entries.
std::optional<std::map<std::string, std::string>> entriesOf(const std::filesystem::path& path) {
    int error = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(path.c_str(), ZIP_RDONLY, &error), zip_discard);
    if (!archive) return std::nullopt;
    std::map<std::string, std::string> entries;
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::nullopt;
        // Entries that inflate beyond any part a write keeps are not worth comparing.
        if (!(st.valid & ZIP_STAT_SIZE) || st.size > (8u << 20)) return std::nullopt;
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
            zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0), zip_fclose);
        if (!file) return std::nullopt;
        std::string bytes(st.size, '\0');
        if (zip_fread(file.get(), bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) return std::nullopt;
        entries[st.name] = std::move(bytes);
    }
    return entries;
}

bool isTagPart(const std::string& name) {
    return name == kq::filetag::package::kCustomPropertiesPart || name == kq::filetag::package::kRelationshipsPart ||
           name == kq::filetag::package::kContentTypesPart;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kq::fuzz::PrivateFolder folder;
    if (!folder.ok()) return 0;
    const std::filesystem::path document = folder.path() / "fuzz.docx";
    if (!kq::fuzz::writeBytes(document, data, size)) return 0;
    const std::string before = kq::fuzz::fileBytes(document);
    const auto entriesBefore = entriesOf(document);

    kq::filetag::XmlPlatformUse xml;
    const bool written = kq::fuzz::writeOfficeTag(document);
    KQ_WRITE_PROMISE(folder.holdsOnly(document), "nothing but the document is left in its folder");
    if (!written) {
        KQ_WRITE_PROMISE(kq::fuzz::fileBytes(document) == before, "a failed write leaves every byte");
        return 0;
    }

    kq::fuzz::expectOfficeTagReadsBack(document);
    // What libzip could read before must be there after, byte for byte, but for the tag's parts.
    if (entriesBefore) {
        const auto entriesAfter = entriesOf(document);
        KQ_WRITE_PROMISE(entriesAfter.has_value(), "libzip reads what it read before");
        for (const auto& [name, bytes] : *entriesBefore) {
            if (isTagPart(name)) continue;
            auto found = entriesAfter->find(name);
            KQ_WRITE_PROMISE(found != entriesAfter->end() && found->second == bytes, "every other entry is kept");
        }
        for (const auto& [name, bytes] : *entriesAfter) {
            KQ_WRITE_PROMISE(isTagPart(name) || entriesBefore->count(name), "no entry but the tag's parts is added");
        }
    }
    return 0;
}
