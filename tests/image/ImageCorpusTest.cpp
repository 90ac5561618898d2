/*
 * Pins down what the sample files give when a RasterImage is built from them: a short text with
 * pixel format, size and bits, or the text of the exception. outcome() makes that text, kCorpus
 * holds the expected one per file and decode mode, and the first test compares the two row by row.
 * The second test goes the other way, from the folders back to the table, so that a new sample
 * can't go unnoticed. The last one hands two cut-short PNGs straight to the decoder, without a
 * RasterImage, and expects a different error there.
 */
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "CodecFixtures.h"
#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "image/RasterImage.h"
#include "image/all/AllDecoders.h"

namespace kq::test {
namespace {

// The names are the ones the kCorpus rows are spelled with, so changing one here means changing
// the rows that use it.
std::string formatName(image::PixelFormat format) {
    // No default label, so a compiler that checks enum switches can point at a format added to
    // PixelFormat and not named here.
    switch (format) {
        case image::PixelFormat::Grey: return "Grey";
        case image::PixelFormat::RGB: return "RGB";
        case image::PixelFormat::Indexed: return "Indexed";
        case image::PixelFormat::GreyAlpha: return "GreyAlpha";
        case image::PixelFormat::RGBAlpha: return "RGBAlpha";
        case image::PixelFormat::CMYK: return "CMYK";
    }
    // Reached by a value that none of the cases name. No row starts with a question mark, so such
    // a format shows up as a mismatch.
    return "?";
}

// What building a RasterImage from the file gives: the image's shape, or the failure's text.
std::string outcome(const std::filesystem::path& file, int32_t mode) {
    // Opening the stream sits inside the try too, so an Exception thrown there also comes back as
    // text and is compared like a decoder's failure, while the loop goes on with the other rows.
    try {
        FileInputStream stream(file);
        image::RasterImage image(stream, mode, image::decoders::kAll, false);
        const image::FastImage& decoded = image.image();
        // The bits are those of the decoded image, not of the file: png/basn0g16.png and
        // png/basn2c16.png hold 16-bit samples and give /8, while the 1, 2 and 4-bit grey PNGs
        // keep their depth, as in "Grey 32x32/4" for png/basn0g04.png.
        return formatName(decoded.pixelFormat()) + " " + std::to_string(decoded.width()) + "x" +
               std::to_string(decoded.height()) + "/" + std::to_string(decoded.bitsPerComponent());
    } catch (const Exception& failure) {
        // For the decoders' failures fullText() carries the prefix "Raster image processing
        // exception: ", and the rows spell it out. The two rows that read "Unexpected end of
        // stream" have no prefix: there the failure is of another kind, raised before the decoder
        // runs.
        return failure.fullText();
    }
}

// One row is a file together with a mode, so a file may appear more than once. The BMP files are
// listed under DecodeBMP and again under DecodeBMPWithAlpha; the answers agree except for
// bmp/rgb32.bmp, which is RGB in the first mode and RGBAlpha in the second.
struct CorpusCase {
    // Relative to KQ_TEST_DATA_DIR, with a forward slash between folder and name. The coverage
    // test builds its names in the same form and compares them as text.
    const char* file;
    int32_t mode;
    const char* expected;  // "format widthxheight/bits", or the failure's full text
};

// Files written by other programs. Shapes were checked against each file's manifest notes;
// the failures are the clean refusals the loaders promise for what they do not take.
const CorpusCase kCorpus[] = {
    {"png/F-exif-chunk-early.png", image::DecodePNG, "RGB 400x400/8"},
    {"png/apng-basic_f20.png", image::DecodePNG, "RGBAlpha 100x100/8"},
    {"png/basi6a16.png", image::DecodePNG, "RGBAlpha 32x32/8"},
    {"png/basn0g01.png", image::DecodePNG, "Grey 32x32/1"},
    {"png/basn0g02.png", image::DecodePNG, "Grey 32x32/2"},
    {"png/basn0g04.png", image::DecodePNG, "Grey 32x32/4"},
    {"png/basn0g16.png", image::DecodePNG, "Grey 32x32/8"},
    {"png/basn2c16.png", image::DecodePNG, "RGB 32x32/8"},
    {"png/basn3p08.png", image::DecodePNG, "Indexed 32x32/8"},
    {"png/ct1n0g04.png", image::DecodePNG, "Grey 32x32/4"},
    {"png/cten0g04.png", image::DecodePNG, "Grey 32x32/4"},
    {"png/ctjn0g04.png", image::DecodePNG, "Grey 32x32/4"},
    {"png/ctzn0g04.png", image::DecodePNG, "Grey 32x32/4"},
    {"png/empty_ancillary_chunks.png", image::DecodePNG, "Indexed 1x1/1"},
    {"png/huge_iTXt_chunk.png", image::DecodePNG, "Unexpected end of stream"},
    {"png/large-text-chunks.png", image::DecodePNG, "Grey 32x32/1"},
    {"png/monkey16.png", image::DecodePNG, "RGB 149x227/8"},
    {"png/pngtest.png", image::DecodePNG, "RGBAlpha 91x69/8"},
    {"png/tbbn3p08.png", image::DecodePNG, "Indexed 32x32/8"},
    {"png/truncated_end_chunk.png", image::DecodePNG, "Unexpected end of stream"},
    {"png/xcrn0g04.png", image::DecodePNG, "Raster image processing exception: Not a PNG file"},
    {"png/xcsn0g01.png", image::DecodePNG, "Raster image processing exception: PNG read error"},
    {"png/xdtn0g01.png", image::DecodePNG, "Raster image processing exception: PNG read error"},
    {"png/xhdn0g08.png", image::DecodePNG, "Raster image processing exception: PNG read error"},
    {"png/xmp_tags_orientation.png", image::DecodePNG, "RGB 326x268/8"},
    {"bmp/badfilesize.bmp", image::DecodeBMP, "Indexed 127x64/1"},
    {"bmp/badrle.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/pal1.bmp", image::DecodeBMP, "Indexed 127x64/1"},
    {"bmp/pal4.bmp", image::DecodeBMP, "Indexed 127x64/4"},
    {"bmp/pal4rle.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/pal8.bmp", image::DecodeBMP, "Indexed 127x64/8"},
    {"bmp/pal8os2.bmp", image::DecodeBMP, "Indexed 127x64/8"},
    {"bmp/pal8rle.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/pal8topdown.bmp", image::DecodeBMP, "Indexed 127x64/8"},
    {"bmp/pal8v4.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/pal8v5.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/reallybig.bmp", image::DecodeBMP, "Raster image processing exception: Out of memory"},
    {"bmp/rgb16-565.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/rgb24.bmp", image::DecodeBMP, "RGB 127x64/8"},
    {"bmp/rgb24jpeg.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/rgb24lprof.bmp", image::DecodeBMP, "RGB 127x64/8"},
    {"bmp/rgb24png.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/rgb24prof.bmp", image::DecodeBMP, "RGB 127x64/8"},
    {"bmp/rgb32.bmp", image::DecodeBMP, "RGB 127x64/8"},
    {"bmp/rgb32bf.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/rgba32.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/rletopdown.bmp", image::DecodeBMP, "Raster image processing exception: Not a BMP file"},
    {"bmp/shira_bird8.bmp", image::DecodeBMP, "RGB 192x144/8"},
    {"bmp/shortfile.bmp", image::DecodeBMP, "Indexed 127x64/1"},
    {"bmp/badfilesize.bmp", image::DecodeBMPWithAlpha, "Indexed 127x64/1"},
    {"bmp/badrle.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/pal1.bmp", image::DecodeBMPWithAlpha, "Indexed 127x64/1"},
    {"bmp/pal4.bmp", image::DecodeBMPWithAlpha, "Indexed 127x64/4"},
    {"bmp/pal4rle.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/pal8.bmp", image::DecodeBMPWithAlpha, "Indexed 127x64/8"},
    {"bmp/pal8os2.bmp", image::DecodeBMPWithAlpha, "Indexed 127x64/8"},
    {"bmp/pal8rle.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/pal8topdown.bmp", image::DecodeBMPWithAlpha, "Indexed 127x64/8"},
    {"bmp/pal8v4.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/pal8v5.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/reallybig.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Out of memory"},
    {"bmp/rgb16-565.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/rgb24.bmp", image::DecodeBMPWithAlpha, "RGB 127x64/8"},
    {"bmp/rgb24jpeg.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/rgb24lprof.bmp", image::DecodeBMPWithAlpha, "RGB 127x64/8"},
    {"bmp/rgb24png.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/rgb24prof.bmp", image::DecodeBMPWithAlpha, "RGB 127x64/8"},
    {"bmp/rgb32.bmp", image::DecodeBMPWithAlpha, "RGBAlpha 127x64/8"},
    {"bmp/rgb32bf.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/rgba32.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/rletopdown.bmp", image::DecodeBMPWithAlpha, "Raster image processing exception: Not a BMP file"},
    {"bmp/shira_bird8.bmp", image::DecodeBMPWithAlpha, "RGB 192x144/8"},
    {"bmp/shortfile.bmp", image::DecodeBMPWithAlpha, "Indexed 127x64/1"},
    {"tiff/BigTIFF.tif", image::DecodeTIFF, "RGB 64x64/8"},
    {"tiff/BigTIFFMotorola.tif", image::DecodeTIFF, "RGB 64x64/8"},
    {"tiff/cmyk-4c-8b.tiff", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/custom_dir_EXIF_GPS.tiff", image::DecodeTIFF, "RGB 1x1/8"},
    {"tiff/g4-multi.tiff", image::DecodeTIFF, "Grey 3307x4677/8"},
    {"tiff/hopper_bigtiff.tif", image::DecodeTIFF, "RGB 128x128/8"},
    {"tiff/ifd_tag_type.tiff", image::DecodeTIFF, "Grey 640x512/8"},
    {"tiff/lab.tif", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/minisblack-1c-16b.tiff", image::DecodeTIFF, "Grey 157x151/8"},
    {"tiff/minisblack-2c-8b-alpha.tiff", image::DecodeTIFF, "GreyAlpha 64x64/8"},
    {"tiff/miniswhite-1c-1b.tiff", image::DecodeTIFF, "Grey 157x151/8"},
    {"tiff/multipage.tiff", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/ojpeg_zackthecat_subsamp22_single_strip.tiff", image::DecodeTIFF,
     "Raster image processing exception: TIFF read failed"},
    {"tiff/oom-fuzz.tif", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/palette-1c-8b.tiff", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/quad-tile.jpg.tiff", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/rdf.tif", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/rgb-3c-16b.tiff", image::DecodeTIFF, "RGB 157x151/8"},
    {"tiff/seek_too_large.tif", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/test_ifd_loop_subifd.tif", image::DecodeTIFF, "RGB 1x1/8"},
    {"tiff/test_ifd_loop_to_self.tif", image::DecodeTIFF, "Grey 20x20/8"},
    {"tiff/tiff_adobe_deflate.tif", image::DecodeTIFF, "RGB 278x374/8"},
    {"tiff/tiff_strip_cmyk_jpeg.tif", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/tiff_tiled_cmyk_jpeg.tif", image::DecodeTIFF, "Raster image processing exception: TIFF read failed"},
    {"tiff/tiff_with_subifd_chain.tif", image::DecodeTIFF, "Grey 1024x512/8"},
};

// A refusal counts as a pass as long as its text is the listed one. An exception of a type not
// derived from Exception isn't caught by outcome() and fails the test.
TEST(ImageCorpusTest, EveryFileDecodesOrFailsCleanly) {
    for (const CorpusCase& c : kCorpus) {
        // outcome() gives a std::string, so the comparison with the const char* looks at the
        // characters and not at the pointers. EXPECT rather than ASSERT lets one run report all
        // the rows that differ.
        EXPECT_EQ(outcome(std::filesystem::path(KQ_TEST_DATA_DIR) / c.file, c.mode), c.expected) << c.file;
    }
}

// Works on names alone and decodes nothing. It covers the png, bmp and tiff folders; JPEG files
// have no rows in kCorpus.
TEST(ImageCorpusTest, TableCoversEveryFileOfTheFolders) {
    std::set<std::string> listed;
    // A set, so the BMP files that have two rows count once.
    for (const CorpusCase& c : kCorpus) listed.insert(c.file);
    for (const char* folder : {"png", "bmp", "tiff"}) {
        // The walk does not go down into subfolders, and whatever lies directly in a folder needs
        // a row, whatever its extension.
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(KQ_TEST_DATA_DIR) / folder)) {
            std::string name = std::string(folder) + "/" + entry.path().filename().string();
            EXPECT_TRUE(listed.count(name)) << name << " has no row";
        }
    }
}

// The two PNGs whose chunk list runs past the end stop in the chunk scan before decoding;
// the decoder on its own reports them as libpng errors.
TEST(ImageCorpusTest, ChunkListsCutShortAreReadErrorsToTheDecoder) {
    // Both files have kCorpus rows that expect "Unexpected end of stream" from the RasterImage.
    // Here the same bytes must fail with a different message, so the rows and this test have to be
    // kept in step.
    for (const char* name : {"huge_iTXt_chunk.png", "truncated_end_chunk.png"}) {
        Bytes png = readFile(std::string(KQ_TEST_DATA_DIR) + "/png/" + name);
        // error holds the bare message, without the prefix that fullText() puts before it in the
        // rows above.
        EXPECT_EQ(decode(png, image::DecodePNG).error, "PNG read error") << name;
    }
}

}  // namespace
}  // namespace kq::test
