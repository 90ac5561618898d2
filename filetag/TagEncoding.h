#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filetag/IFileTag.h"

// The stored forms of the tag records: byte forms inside the OLE tag blob, text forms in
// OOXML custom properties. Malformed input never throws: it yields no record.
namespace kq::filetag::tagcodec {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

std::array<uint8_t, 7> encodeSettings(const IFileTag::SettingsInfo& settings);
std::optional<IFileTag::SettingsInfo> decodeSettings(ByteView bytes);

std::array<uint8_t, 2> encodeVersion(const IFileTag::VersionInfo& version);
std::optional<IFileTag::VersionInfo> decodeVersion(ByteView bytes);

std::array<uint8_t, 8> encodeSize(const IFileTag::LastOptimizedSize& size);
std::optional<IFileTag::LastOptimizedSize> decodeSize(ByteView bytes);

// A record of a type this system does not interpret, carried over byte for byte.
struct KeptRecord {
    uint8_t type = 0;
    Bytes value;
    friend bool operator==(const KeptRecord&, const KeptRecord&) = default;
};

// The records of one tag blob.
struct TagBlob {
    std::optional<IFileTag::LastOptimizedSize> size;
    std::optional<IFileTag::VersionInfo> version;
    std::optional<IFileTag::SettingsInfo> settings;
    std::vector<KeptRecord> kept;
};

TagBlob readTagBlob(ByteView blob);
// Size, version, settings, then the kept records; empty when there is nothing to store.
Bytes writeTagBlob(const TagBlob& blob);

// Lower-case hexadecimal text of a blob; reading yields an empty blob for any malformed text.
std::string blobToHex(ByteView blob);
Bytes blobFromHex(std::string_view text);

// Upper-case hexadecimal text of the settings bytes (14 characters).
std::string settingsToHex(const IFileTag::SettingsInfo& settings);
std::optional<IFileTag::SettingsInfo> settingsFromHex(std::string_view text);

// "D7.0.5" or "S7.0.5".
std::string versionToText(const IFileTag::VersionInfo& version);
std::optional<IFileTag::VersionInfo> versionFromText(std::string_view text);

std::string sizeToText(const IFileTag::LastOptimizedSize& size);
std::optional<IFileTag::LastOptimizedSize> sizeFromText(std::string_view text);

}  // namespace kq::filetag::tagcodec
