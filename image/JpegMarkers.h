#pragma once

namespace kq::image::jpeg {

// The JPEG marker codes our walks over a file's markers meet: the byte after a marker's 0xFF.

// Marker codes with no length after them: a stuffed zero in entropy-coded data, TEM, RST0 to RST7.
inline constexpr int kStuffedZero = 0x00;
inline constexpr int kTem = 0x01;
inline constexpr int kRst0 = 0xD0;
inline constexpr int kRst7 = 0xD7;

constexpr bool isRestart(int code) { return code >= kRst0 && code <= kRst7; }

// clang-format off
// Start-of-frame markers and what they code:
//   C0 baseline   C1 extended   C2 progressive   C3 lossless          (Huffman)
//   C9 extended   CA progressive                 CB lossless          (arithmetic)
//   C5 to C7, CD to CF: the same processes as differential frames of a hierarchical image
// C4, C8 and CC lie in that range but are no frames.
// clang-format on
inline constexpr int kSof0 = 0xC0;
inline constexpr int kDht = 0xC4;
inline constexpr int kJpg = 0xC8;
inline constexpr int kDac = 0xCC;
inline constexpr int kSof15 = 0xCF;

// Start and end of the image, start of a scan, a hierarchical image's frame, the first
// application segment (where the tag lives).
inline constexpr int kSoi = 0xD8;
inline constexpr int kEoi = 0xD9;
inline constexpr int kSos = 0xDA;
inline constexpr int kDhp = 0xDE;
inline constexpr int kApp0 = 0xE0;

}  // namespace kq::image::jpeg
