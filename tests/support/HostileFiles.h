#pragma once

// Small files that once cost far more than their size to read: each is made here, so that the
// tests, the fuzz seeds and the cost benchmark all use the same bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace kq::test::hostile {

// A Word package whose custom properties part holds count user-defined properties.
std::string manyProperties(std::size_t count);
// A Word package whose custom properties part nests depth elements.
std::string deepNesting(std::size_t depth);
// A Word package with one property whose name attribute (or, with inText, value text) has
// length characters; deflate makes either a few kilobytes per 10 MiB.
std::string longAttribute(std::size_t length);
std::string longText(std::size_t length);

// A progressive grey JPEG of side x side pixels and `scans` scans that carry no data at all.
std::string emptyScansJpeg(uint16_t side, int scans);
// A baseline JPEG whose header declares width x height pixels of `components` components
// (1 grey, 3 YCbCr) and whose scan stops after a few bytes.
std::string oversizedJpeg(uint16_t width, uint16_t height, int components);
// How a scan of a few bytes ends: the data runs out, or an end-of-image marker follows it, after
// which the rest of the scan decodes as zeros while the data has not run out.
enum class ScanEnd { kDataRunsOut, kMarker };
// A grey JPEG of side x side pixels, baseline or progressive (one scan of the DC coefficients),
// whose one scan holds a few bytes.
std::string shortScanJpeg(uint16_t side, bool progressive, ScanEnd end);
// A progressive grey JPEG of side x side pixels whose one scan of DC coefficients holds data for
// every block (a bit each), so that decoding it fills the library's whole coefficient buffer.
std::string fullScanJpeg(uint16_t side);

// A one-page PDF of at least `bytes` bytes whose startxref points past its cross-reference
// table, so that opening it means rebuilding the table from the objects.
std::string damagedPdf(std::size_t bytes);

struct NamedFile {
    std::string name;  // with the extension that picks the reader
    std::string bytes;
};

// One of each kind, small enough to seed the fuzzers (tests/data/hostile holds them).
std::vector<NamedFile> seedFiles();
// The sizes that reproduced the costs, some too large for a seed.
std::vector<NamedFile> costFiles();

}  // namespace kq::test::hostile
