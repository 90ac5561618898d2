// Shared by the write-path targets: each input becomes a document in a private folder, a tag is
// written into it, and the target checks that the write either failed and left every byte, or
// succeeded and changed nothing but the tag.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "filetag/IFileTag.h"

// Stops the run when a promise of the write does not hold, saying which, so that a finding
// explains itself.
#define KQ_WRITE_PROMISE(condition, promise)                             \
    do {                                                                 \
        if (!(condition)) {                                              \
            std::fprintf(stderr, "write promise broken: %s\n", promise); \
            __builtin_trap();                                            \
        }                                                                \
    } while (false)

namespace kq::fuzz {

// A folder of its own for each input, removed with everything in it.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kqwfuzzXXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    // Anything but the document left here is a leftover of the write.
    bool holdsOnly(const std::filesystem::path& document) const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
            if (entry.path() != document) return false;
        }
        return !ec;
    }

private:
    std::filesystem::path path_;
};

inline std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeBytes(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

// The tag every target writes: values that each kind's record holds exactly.
inline filetag::IFileTag::VersionInfo fuzzVersion() { return {7, 2, 9, true}; }
inline filetag::IFileTag::LastOptimizedSize fuzzSize() { return {123456}; }
inline filetag::IFileTag::SettingsInfo fuzzSettings() {
    filetag::IFileTag::SettingsInfo s;
    s.allowJPEG = true;
    s.crop = true;
    s.jpegQuality = 7;
    s.dpi = 150;
    s.targetWidth = 1024;
    s.targetHeight = 768;
    return s;
}

}  // namespace kq::fuzz
