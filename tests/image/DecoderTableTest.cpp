/*
 * Runs five sample files, one per decode mode, through three decoder tables and checks that a
 * table's contents alone decide whether a file decodes. The expected answer comes from the modes
 * written next to each table, not from the table itself. That makes 15 pairs: six must give an
 * image and nine must be refused.
 */
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "image/DecoderTable.h"
#include "image/all/AllDecoders.h"

namespace kq::test {
namespace {

// A decode runs the loader of its caller's table and no other: the programs' table decodes PNG
// alone, and a format a table lacks fails as "Not implemented", whatever the file holds.
TEST(DecoderTableTest, EachTableDecodesItsFormatsAndRefusesTheRest) {
    struct Sample {
        const char* file;
        int32_t mode;
    };
    const Sample samples[] = {
        {"png/basn2c16.png", image::DecodePNG},       {"jpeg/testorig.jpg", image::DecodeJPEG},
        {"tiff/rgb-3c-16b.tiff", image::DecodeTIFF},  {"bmp/rgb24.bmp", image::DecodeBMP},
        {"bmp/rgb32.bmp", image::DecodeBMPWithAlpha},
    };
    struct Table {
        const char* name;
        // A reference, so the table is used in place and not copied.
        const image::DecoderTable& decoders;
        std::vector<int32_t> modes;
    };
    const Table tables[] = {
        {"kNone", image::decoders::kNone, {}},
        {"kPng", image::decoders::kPng, {image::DecodePNG}},
        {"kAll",
         image::decoders::kAll,
         {image::DecodePNG, image::DecodeJPEG, image::DecodeTIFF, image::DecodeBMP, image::DecodeBMPWithAlpha}},
    };
    for (const Table& table : tables) {
        for (const Sample& sample : samples) {
            Bytes bytes = readFile((std::filesystem::path(KQ_TEST_DATA_DIR) / sample.file).string());
            Decoded decoded = decode(bytes, sample.mode, table.decoders);
            // DecodeBMP and DecodeBMPWithAlpha count as separate modes, so both have to be listed
            // for both to be expected to decode.
            bool has = std::find(table.modes.begin(), table.modes.end(), sample.mode) != table.modes.end();
            if (has) {
                // ASSERT, because the width check below dereferences the image; a null one ends
                // the test here, with the decoder's message printed.
                ASSERT_NE(decoded.image, nullptr) << table.name << " " << sample.file << ": " << decoded.error;
                EXPECT_GT(decoded.image->width(), 0) << table.name << " " << sample.file;
            } else {
                EXPECT_EQ(decoded.image, nullptr) << table.name << " " << sample.file;
                EXPECT_EQ(decoded.error, "Not implemented") << table.name << " " << sample.file;
            }
        }
    }
}

}  // namespace
}  // namespace kq::test
