#pragma once

// Helpers for tests that build small ZIP packages on disk and look inside them, written
// directly with libzip so that they do not depend on the code under test.

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kq::test {

struct ArchiveEntry {
    std::string name;
    std::string content;
    bool stored = false;
};

inline void writeArchive(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
    std::filesystem::remove(path);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
    for (const ArchiveEntry& entry : entries) {
        // libzip reads the buffer at zip_close, while the caller's entries are still alive.
        zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("cannot add " + entry.name);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), 0x6000, 0x5821, 0);  // 2024-01-01 12:00
    }
    if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path.string());
}

// Entry name to uncompressed bytes, in archive order of names.
struct ArchiveContent {
    std::vector<std::string> order;
    std::map<std::string, std::string> bytes;
    std::map<std::string, std::pair<uint16_t, uint16_t>> dosTimes;  // name -> (time, date)
};

inline ArchiveContent readArchive(const std::filesystem::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) throw std::runtime_error("cannot open " + path.string());
    ArchiveContent result;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        std::string name = zip_get_name(archive, index, 0);
        zip_stat_t stat;
        zip_stat_index(archive, index, 0, &stat);
        std::string data(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        if (file == nullptr) throw std::runtime_error("cannot read " + name);
        if (stat.size > 0) zip_fread(file, data.data(), stat.size);
        zip_fclose(file);
        result.order.push_back(name);
        result.bytes[name] = data;
        // The DOS time sits in the central directory record; zip_stat gives it converted.
        std::tm local{};
        localtime_r(&stat.mtime, &local);
        result.dosTimes[name] = {
            static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2)),
            static_cast<uint16_t>(((local.tm_year + 1900 - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday)};
    }
    zip_discard(archive);
    return result;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace kq::test
