// Documents tagged here must still read in independent readers: libgsf shows the text
// property, and olefile sees every other stream unchanged.
#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "filetag/CreateFileTag.h"
#include "filetag/FileTagOLE.h"
#include "filetag/OleFixtures.h"

namespace kq::oletest {
namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome run(const std::string& command) {
    Outcome result;
    std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    result.status = ::pclose(pipe);
    return result;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool haveOlefile() { return run("/usr/bin/python3 -c 'import olefile'").status == 0; }
bool haveGsf() { return run("command -v gsf").status == 0; }

// Each stream's path and the SHA-256 of its bytes, as olefile reads them.
std::map<std::string, std::string> olefileStreams(const fs::path& file) {
    Outcome listing =
        run("/usr/bin/python3 -c 'import olefile, sys, hashlib\n"
            "o = olefile.OleFileIO(sys.argv[1])\n"
            "for e in o.listdir():\n"
            "    print(\"/\".join(e).encode(\"unicode_escape\").decode(), "
            "hashlib.sha256(o.openstream(e).read()).hexdigest())' " +
            quoted(file));
    EXPECT_EQ(listing.status, 0) << file;
    std::map<std::string, std::string> streams;
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        auto space = line.rfind(' ');
        if (space != std::string::npos) streams[line.substr(0, space)] = line.substr(space + 1);
    }
    return streams;
}

class OleInteropTest : public OleTempDir, public ::testing::WithParamInterface<const char*> {};

TEST_P(OleInteropTest, TaggedDocumentReadsInOtherReaders) {
    if (!haveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
    if (!haveGsf()) GTEST_SKIP() << "libgsf-bin is not installed";
    fs::path file = copyOfSample(GetParam());
    auto before = olefileStreams(file);
    ASSERT_FALSE(before.empty());
    {
        std::shared_ptr<IFileTag> tag = CreateFileTag(file);
        ASSERT_NE(std::dynamic_pointer_cast<FileTagOLE>(tag), nullptr);
        tag->SetVersion({7, 0, 5, false});
        tag->SetLastOptimizedSize({4242});
        tag->Write();
    }
    auto after = olefileStreams(file);
    const std::string summary = "\\x05DocumentSummaryInformation";
    ASSERT_EQ(after.count(summary), 1u);
    before.erase(summary);
    after.erase(summary);
    EXPECT_EQ(after, before);

    Outcome props = run("gsf props " + quoted(file) + " KQTAG2");
    EXPECT_EQ(props.status, 0);
    EXPECT_NE(props.output.find("\"00089210000000000000"
                                "01027050\""),
              std::string::npos)
        << props.output;
}

INSTANTIATE_TEST_SUITE_P(Corpus, OleInteropTest,
                         ::testing::Values("lo-custom-props.doc", "lo-custom-props.xls", "SimpleMacro.doc",
                                           "TestSectionDictionary.doc", "Word6.doc", "TestNon4ByteBoundary.doc"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

class OleToolsTest : public OleTempDir {};

TEST_F(OleToolsTest, ToolsWriteAndReportTheTag) {
    const fs::path bin = KQ_BIN_DIR;
    if (!fs::exists(bin / "kqtagwrite") || !fs::exists(bin / "kqtagread")) GTEST_SKIP() << "tools not built";
    fs::path file = copyOfSample("lo-custom-props.xls");
    Outcome write = run(quoted(bin / "kqtagwrite") +
                        " --tag-version S7.1.3 --last-optimized-size 5000 --crop on --dpi 96 " + quoted(file));
    ASSERT_EQ(write.status, 0);
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Outcome read = run(quoted(bin / "kqtagread") + " " + quoted(file));
    EXPECT_EQ(read.output, "\n\"" + dir_.string() + "\",\"lo-custom-props.xls\",Y,7.1.3  server,5000," +
                               std::to_string(fs::file_size(file)) + ",off,on,off,off,,96,0,0,0")
        << "a read-only document reads";

    // Another program wrote only the text property, as code-page text: version S7.1.1, size 5000.
    fs::path other = dir_ / "other.ppt";
    Properties properties = {{"KQTAG2", cfb::PropValue::lpstr("000888130000000000000102711"
                                                              "3")}};
    makeDocument(other, &properties, true);
    read = run(quoted(bin / "kqtagread") + " " + quoted(other));
    EXPECT_EQ(read.output, "\n\"" + dir_.string() + "\",\"other.ppt\",Y,7.1.1  server,5000," +
                               std::to_string(fs::file_size(other)) + ",,,,,,,,,");
}

}  // namespace
}  // namespace kq::oletest
