// Tags written into packages made by office suites: the package stays whole and other
// readers see the properties.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>

#include "filetag/CreateFileTag.h"
#include "filetag/CustomProperties.h"
#include "filetag/FileTagOOXML.h"
#include "filetag/PackageFixtures.h"
#include "filetag/XmlAccess.h"
#include "support/ScratchDir.h"
#include "zip/LibzipArchive.h"

namespace kq::filetag {
namespace {

using namespace kq::test;

// The command goes through the shell, so redirections and quoting in it work. The result is what
// the command wrote to standard output; its exit status is dropped, and a pipe that can't be
// opened gives an empty string.
std::string run(const std::string& command) {
    std::string output;
    // unique_ptr calls its deleter only for a non-null pointer, so pclose runs on each path where
    // popen succeeded and on no other.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), got);
    return output;
}

// The names of the user-defined properties in a package's custom part.
std::vector<std::string> propertyNames(const ArchiveContent& content) {
    // A package without the custom part gives an empty list, which turns the property loop in the
    // test below into no checks at all.
    std::vector<std::string> names;
    auto found = content.bytes.find("docProps/custom.xml");
    if (found == content.bytes.end()) return names;
    const std::string& xml = found->second;
    // This is a plain text scan, not a parse. It expects a space before the attribute and double
    // quotes around the value, and it returns the value as written, with entities still escaped.
    for (std::size_t at = xml.find(" name=\""); at != std::string::npos; at = xml.find(" name=\"", at + 1)) {
        // The searched text is 7 characters long, so at + 7 is the first character of the value.
        std::size_t start = at + 7;
        names.push_back(xml.substr(start, xml.find('"', start) - start));
    }
    return names;
}

// A command that isn't found makes the shell return a non-zero status, so a machine without the
// tool gives false here.
bool haveExiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

class OoxmlInteropTest : public ::testing::TestWithParam<const char*> {
protected:
    ScratchDir scratch_{ScratchDir::Tmpdir::kInside};
    XmlPlatformUse xml_;
};

TEST_P(OoxmlInteropTest, TagWriteKeepsThePackageWhole) {
    auto package = scratch_ / GetParam();
    // The test works on a copy, because the sample in the data directory is opened again further
    // down as the original to compare with.
    std::filesystem::copy_file(std::filesystem::path(KQ_TEST_DATA_DIR) / "ooxml" / GetParam(), package);
    ArchiveContent before = readArchive(package);
    {
        // The inner scope destroys the tag before the package is read back, so nothing the tag
        // holds is still open at that point.
        auto tag = createFileTag(package);
        tag->setVersion({7, 2, 31, false});
        tag->setLastOptimizedSize({31337});
        // These values are packed into the hex text checked at the end: the four flags 1, 1, 0, 1
        // give D, and quality 12 gives C.
        tag->setSettings({true, true, false, true, 12, 800, 600, 96});
        tag->write();
    }
    ArchiveContent after = readArchive(package);

    // Writing a tag may touch these parts: the properties themselves, their content type and the
    // relationship that leads to them. For the other entries both the bytes and the stored time
    // must stay the same.
    const std::set<std::string> tagParts = {"docProps/custom.xml", "[Content_Types].xml", "_rels/.rels"};
    for (const std::string& name : before.order) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.bytes.contains(name));
        if (!tagParts.contains(name)) {
            EXPECT_EQ(after.bytes.at(name), before.bytes.at(name));
            EXPECT_EQ(after.dosTimes.at(name), before.dosTimes.at(name));
        }
    }
    // The loop above shows that no entry was lost; the count shows that none was added except the
    // custom part, and that one only where the package had none.
    EXPECT_EQ(after.order.size(), before.order.size() + (before.bytes.contains("docProps/custom.xml") ? 0 : 1));
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "docProps/custom.xml"}) {
        SCOPED_TRACE(part);
        auto path = scratch_ / "part.xml";
        writeFile(path, after.bytes.at(part));
        XmlParser parser;
        EXPECT_NO_THROW(parseXmlFile(parser, path));
    }
    // Every property that was there before keeps its type and value.
    {
        // The unmodified sample is opened here because the copy has already been rewritten.
        zip::LibzipArchive original(std::filesystem::path(KQ_TEST_DATA_DIR) / "ooxml" / GetParam());
        zip::LibzipArchive rewritten(package);
        CustomProperties was(original);
        CustomProperties is(rewritten);
        for (const std::string& name : propertyNames(before)) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(is.hasProperty(name));
            EXPECT_EQ(is.getProperty(name)->type, was.getProperty(name)->type);
            EXPECT_EQ(is.getProperty(name)->value, was.getProperty(name)->value);
        }
    }

    FileTagOOXML reread(package);
    IFileTag::VersionInfo version;
    ASSERT_TRUE(reread.getVersion(version));
    EXPECT_EQ(version, (IFileTag::VersionInfo{7, 2, 31, false}));
    IFileTag::SettingsInfo settings;
    ASSERT_TRUE(reread.getSettings(settings));
    EXPECT_EQ(settings, (IFileTag::SettingsInfo{true, true, false, true, 12, 800, 600, 96}));

    // Skipping leaves the test at this point, so the checks above still count on machines without
    // the tool.
    if (!haveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    // The options keep duplicate tags, show the group and print tag names instead of descriptions.
    // Error output is merged in so that the search for warnings below sees it.
    std::string report = run("exiftool -a -G1 -s '" + package.string() + "' 2>&1");
    EXPECT_NE(report.find("TrimoraVersion                  : D7.2.31"), std::string::npos) << report;
    EXPECT_NE(report.find("TrimoraLastOptimized            : 31337"), std::string::npos) << report;
    // After DC come three little-endian 16-bit numbers: 800 is 0x0320 and gives 2003, 600 is
    // 0x0258 and gives 5802, 96 is 0x0060 and gives 6000.
    EXPECT_NE(report.find("TrimoraSettings                 : DC200358026000"), std::string::npos) << report;
    EXPECT_EQ(report.find("Warning"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Corpus, OoxmlInteropTest,
                         ::testing::Values("lo-custom-props.docx", "word-mac2011-default.docx", "47737.xlsx",
                                           "bug65551.pptx", "Bug66988.docx"),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them to be unique, so 47737.xlsx becomes
                             // 47737_xlsx. Two samples that differ only in punctuation would
                             // clash.
                             std::string label;
                             for (char c : std::string(info.param))
                                 label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return label;
                         });

}  // namespace
}  // namespace kq::filetag
