// kqtagread's PDF rows, compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "support/RunProgram.h"

namespace {

using kq::test::ProgramResult;
using kq::test::runProgram;

struct RowCase {
    const char* file;
    const char* row;
};

class ReportRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(ReportRowTest, PrintsTheGoldenRowAndNothingOnStandardError) {
    ProgramResult r = runProgram(KQ_BIN_DIR "/kqtagread", {GetParam().file}, KQ_TEST_DATA_DIR);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, GetParam().row);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Pdf, ReportRowTest,
    ::testing::Values(
        // Written by this library (desktop 7.9.9 is shown as 7.0.5).
        RowCase{"pdf/tagged-desktop.pdf",
                "\n\"pdf\",\"tagged-desktop.pdf\",Y,7.0.5  desktop,4408,4409,on,,,off,on,,,,"},
        // Written by another program into the Info dictionary, as UTF-16 with its mark.
        RowCase{"pdf/tagged-info-utf16.pdf",
                "\n\"pdf\",\"tagged-info-utf16.pdf\",Y,5.1.2 (Unknown product),98765,586,off,,,on,off,,,,"},
        RowCase{"pdf/minimal.pdf", "\n\"pdf\",\"minimal.pdf\",,,,,,,,,,,,,"},
        RowCase{"pdf/bad-xref.pdf", "\n\"pdf\",\"bad-xref.pdf\",,,,,,,,,,,,,"},
        RowCase{"pdf/damaged-xmp.pdf", "\n\"pdf\",\"damaged-xmp.pdf\",,,,,,,,,,,,,"},
        RowCase{"pdf/objstm-self-reference.pdf", "\n\"pdf\",\"objstm-self-reference.pdf\",,,,,,,,,,,,,"},
        RowCase{"misc/truncated.pdf", "\n\"misc\",\"truncated.pdf\",,,,,,,,,,,,,"}));

}  // namespace
