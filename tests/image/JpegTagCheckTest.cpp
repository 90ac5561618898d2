#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/JpegVerdicts.h"
#include "support/FileContents.h"
#include "support/HostileFiles.h"

namespace kq::test {
namespace {

namespace hostile = test::hostile;
using fuzz::decoderVerdict;
using fuzz::tagCheckVerdict;

std::string verdictOfCheck(const std::string& file) {
    return tagCheckVerdict(reinterpret_cast<const uint8_t*>(file.data()), file.size());
}
std::string verdictOfDecoder(const std::string& file) {
    return decoderVerdict(reinterpret_cast<const uint8_t*>(file.data()), file.size());
}

using test::slurp;

// Every real JPEG of the test data, whole, cut short at sixteen places, and with an
// end-of-image marker put in at those places: the check and the decoder agree on each.
TEST(JpegTagCheck, AgreesWithTheDecoderOnRealFilesCutAndMarked) {
    const std::filesystem::path folder = std::filesystem::path(KQ_TEST_DATA_DIR) / "jpeg";
    int files = 0;
    int refusedCuts = 0;
    int decodedCuts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string whole = slurp(entry.path());
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        EXPECT_EQ(verdictOfCheck(whole), verdictOfDecoder(whole));
        for (int part = 1; part < 16; ++part) {
            std::size_t at = whole.size() * part / 16;
            SCOPED_TRACE("at byte " + std::to_string(at));
            std::string cut = whole.substr(0, at);
            std::string check = verdictOfCheck(cut);
            EXPECT_EQ(check, verdictOfDecoder(cut));
            ++(check.rfind("failed", 0) == 0 ? refusedCuts : decodedCuts);
            std::string marked = cut + "\xFF\xD9" + whole.substr(at);
            EXPECT_EQ(verdictOfCheck(marked), verdictOfDecoder(marked));
        }
    }
    EXPECT_GE(files, 20);
    // Cut in the image data a file still decodes; cut in its segments it fails: both are compared.
    EXPECT_GT(decodedCuts, 100);
    EXPECT_GT(refusedCuts, 100);
}

// Small versions of the hostile headers, cheap enough to decode whole for the comparison.
TEST(JpegTagCheck, AgreesWithTheDecoderOnHostileHeaders) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty scans", hostile::emptyScansJpeg(2048, 40)},
        {"baseline, data runs out", hostile::shortScanJpeg(8192, false, hostile::ScanEnd::kDataRunsOut)},
        {"baseline, marker", hostile::shortScanJpeg(8192, false, hostile::ScanEnd::kMarker)},
        {"progressive, data runs out", hostile::shortScanJpeg(8192, true, hostile::ScanEnd::kDataRunsOut)},
        {"progressive, marker", hostile::shortScanJpeg(8192, true, hostile::ScanEnd::kMarker)},
        {"oversized", hostile::oversizedJpeg(4096, 4096, 3)},
    };
    for (const auto& [name, file] : files) {
        EXPECT_EQ(verdictOfCheck(file), verdictOfDecoder(file)) << name;
    }
}

// What a header declares costs nothing until data backs it: a file cut short inside its scan
// still counts, whatever size it declares, while scans that decode as zeros past a marker stop
// at the work bound and say the file is beyond the limits.
TEST(JpegTagCheck, DeclaredSizeCostsOnlyWhatTheDataHolds) {
    struct Case {
        const char* name;
        std::string file;
        const char* verdict;
    };
    const std::string tooMuch = "failed: Too much decoding work for the file's size";
    const std::vector<Case> cases = {
        {"32768 square, cut", hostile::shortScanJpeg(32768, false, hostile::ScanEnd::kDataRunsOut), "tag "},
        {"16384 square progressive, cut", hostile::shortScanJpeg(16384, true, hostile::ScanEnd::kDataRunsOut), "tag "},
        {"32768 square, marker", hostile::shortScanJpeg(32768, false, hostile::ScanEnd::kMarker), tooMuch.c_str()},
        {"16384 square progressive, marker", hostile::shortScanJpeg(16384, true, hostile::ScanEnd::kMarker),
         tooMuch.c_str()},
    };
    for (const Case& c : cases) EXPECT_EQ(verdictOfCheck(c.file), c.verdict) << c.name;
}

}  // namespace
}  // namespace kq::test
