// Documents tagged here must still read in independent readers: libgsf shows the text
// property, exiftool both properties by name, olefile sees every other stream unchanged, and the
// user-defined set's dictionary, read from olefile's stream, names both in the set's code page.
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

// The status starts at -1 so that a command that could not be started does not pass for a success.
struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a shell command and collects its standard output; error output is dropped. The status is
// the raw value from pclose, so compare it with 0 only: a program that exits with 1 does not give
// 1 here.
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

// Protects spaces and other special characters from the shell; the path itself must not contain a
// single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Imports the module with the same interpreter that the helpers below call, so a pass here means
// that they can load it as well.
bool haveOlefile() { return run("/usr/bin/python3 -c 'import olefile'").status == 0; }
bool haveGsf() { return run("command -v gsf").status == 0; }

bool haveExiftool() { return run("command -v exiftool").status == 0; }

// The user-defined set of the document summary stream, which olefile gives whole: its code page
// and its dictionary's names (a set may have none), one a line ("codepage N", then "id name"); "none" without a set.
// Parsed here after the property-set layout, independently of the library under test.
std::string userSetDictionary(const fs::path& file) {
    // The script sits between the shell's single quotes and therefore uses only double quotes
    // itself. It finds the set by its format id, takes the code page from property 1 and the names
    // from property 0. In code page 1200 a name's length counts characters and its entry is padded
    // to four bytes: "KQTAG2" with its terminator is 7 characters, 14 bytes, plus 2 of padding. In
    // other code pages the length counts bytes and there is no padding.
    Outcome listing = run(
        "/usr/bin/python3 -c 'import olefile, struct, sys\n"
        "d = olefile.OleFileIO(sys.argv[1]).openstream(\"\\x05DocumentSummaryInformation\").read()\n"
        "user = bytes.fromhex(\"05d5cdd59c2e1b10939708002b2cf9ae\")\n"
        "found = [struct.unpack_from(\"<I\", d, 44 + 20 * i)[0] for i in range(struct.unpack_from(\"<I\", d, 24)[0])\n"
        "         if d[28 + 20 * i:44 + 20 * i] == user]\n"
        "if not found: print(\"none\"); sys.exit()\n"
        "at = found[0]\n"
        "count = struct.unpack_from(\"<I\", d, at + 4)[0]\n"
        "offsets = dict(struct.unpack_from(\"<II\", d, at + 8 + 8 * k) for k in range(count))\n"
        "page = struct.unpack_from(\"<H\", d, at + offsets[1] + 4)[0]\n"
        "print(\"codepage\", page)\n"
        "pos = at + offsets[0] + 4 if 0 in offsets else 0\n"
        "for _ in range(struct.unpack_from(\"<I\", d, pos - 4)[0] if pos else 0):\n"
        "    pid, length = struct.unpack_from(\"<II\", d, pos)\n"
        "    pos += 8\n"
        "    if page == 1200:\n"
        "        name = d[pos:pos + 2 * length].decode(\"utf-16-le\")\n"
        "        pos += 2 * length + (-2 * length) % 4\n"
        "    else:\n"
        "        name = d[pos:pos + length].decode(\"cp%d\" % page)\n"
        "        pos += length\n"
        "    print(pid, name.rstrip(chr(0)))' " +
        quoted(file));
    // EXPECT and not ASSERT, because this function returns a value. A document without the summary
    // stream makes the script fail here, so a sample added to the corpus must have one.
    EXPECT_EQ(listing.status, 0) << file;
    return listing.output;
}

// Each stream's path and the SHA-256 of its bytes, as olefile reads them.
std::map<std::string, std::string> olefileStreams(const fs::path& file) {
    // unicode_escape turns control characters in stream names into visible text, so a leading byte
    // 5 appears as the four characters \x05, and each stream stays on one line.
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
        // Splits at the last space, since stream names may contain spaces but the digest does not.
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
    std::string dictionaryBefore = userSetDictionary(file);
    {
        std::shared_ptr<filetag::IFileTag> tag = filetag::createFileTag(file);
        ASSERT_NE(std::dynamic_pointer_cast<filetag::FileTagOLE>(tag), nullptr);
        tag->setVersion({7, 0, 5, false});
        tag->setLastOptimizedSize({4242});
        tag->write();
    }
    auto after = olefileStreams(file);
    const std::string summary = "\\x05DocumentSummaryInformation";
    ASSERT_EQ(after.count(summary), 1u);
    // The tag lives in this stream, so its digest is expected to change. It is taken out of both
    // maps, and the streams that remain must agree in name and content.
    before.erase(summary);
    after.erase(summary);
    EXPECT_EQ(after, before);

    Outcome props = run("gsf props " + quoted(file) + " KQTAG2");
    EXPECT_EQ(props.status, 0);
    // The size record comes first: 4242 is 0x1092, stored as 92 10 and six zero bytes after type
    // 00 and length 08. The version record 0102 7050 follows.
    EXPECT_NE(props.output.find("\"00089210000000000000"
                                "01027050\""),
              std::string::npos)
        << props.output;

    // A new set is in the ANSI code page, as office suites write it; a set that was there keeps its own.
    std::string dictionary = userSetDictionary(file);
    // Compares only the first line, the code page: 1252 if the sample had no user-defined set,
    // otherwise whatever line it had before the write.
    std::string page =
        dictionaryBefore == "none\n" ? "codepage 1252\n" : dictionaryBefore.substr(0, dictionaryBefore.find('\n') + 1);
    EXPECT_EQ(dictionary.substr(0, dictionary.find('\n') + 1), page) << dictionary;
    EXPECT_NE(dictionary.find(" KQTAG\n"), std::string::npos) << dictionary;
    EXPECT_NE(dictionary.find(" KQTAG2\n"), std::string::npos) << dictionary;

    // Comes this late so that the checks with olefile and gsf have already run when exiftool is
    // missing.
    if (!haveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    Outcome shown = run("exiftool -s -G1 -b -j " + quoted(file));
    EXPECT_NE(shown.output.find("\"FlashPix:KQTAG2\": \"0008921000000000000001027050\""), std::string::npos)
        << shown.output;
    // With -b, exiftool gives binary values as base64. This one decodes to the same 14 bytes that
    // KQTAG2 spells out as text above.
    EXPECT_NE(shown.output.find("\"FlashPix:KQTAG\": \"base64:AAiSEAAAAAAAAAECcFA=\""), std::string::npos)
        << shown.output;
}

INSTANTIATE_TEST_SUITE_P(Corpus, OleInteropTest,
                         ::testing::Values("lo-custom-props.doc", "lo-custom-props.xls", "SimpleMacro.doc",
                                           "TestSectionDictionary.doc", "Word6.doc", "TestNon4ByteBoundary.doc",
                                           "lo-no-user-set.xls"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "lo-custom-props.doc" becomes "lo_custom_props_doc". The
                             // extension stays in, which keeps the .doc and .xls samples of the
                             // same name apart.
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
    // Takes away write permission after the tag is written, so that the reading tool has to manage
    // with read access alone.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Outcome read = run(quoted(bin / "kqtagread") + " " + quoted(file));
    // The row starts with a line break and has none at its end. The file size is asked for after
    // the write, so it is that of the tagged document. Switches not given on the command line show
    // as off, because the settings were stored as a whole.
    EXPECT_EQ(read.output, "\n\"" + dir_.string() + "\",\"lo-custom-props.xls\",Y,7.1.3  server,5000," +
                               std::to_string(fs::file_size(file)) + ",off,on,off,off,,96,0,0,0")
        << "a read-only document reads";

    // Another program wrote only the text property, as code-page text: version S7.1.1, size 5000.
    fs::path other = dir_ / "other.ppt";
    // 5000 is 0x1388, stored as 88 13. In the version bytes 71 13 the last half-byte is 3 rather
    // than 1, and it still reads as a server version.
    Properties properties = {{"KQTAG2", cfb::PropValue::lpstr("000888130000000000000102711"
                                                              "3")}};
    makeDocument(other, &properties, true);
    read = run(quoted(bin / "kqtagread") + " " + quoted(other));
    // This tag has no settings record, so the settings columns stay empty instead of showing off
    // or 0.
    EXPECT_EQ(read.output, "\n\"" + dir_.string() + "\",\"other.ppt\",Y,7.1.1  server,5000," +
                               std::to_string(fs::file_size(other)) + ",,,,,,,,,");
}

}  // namespace
}  // namespace kq::oletest
