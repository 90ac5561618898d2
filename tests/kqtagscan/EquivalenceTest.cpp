// The scanner's default output must be exactly what the kqtagread shell loop prints over the same
// files in walk order. Expected rows always come from running kqtagread itself.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "kinds/FileKinds.h"
#include "report/FileTagReader.h"
#include "support/ScanTree.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using test::kqtagreadLoop;
using test::ownDiagnostics;
using test::runScanner;
using test::ScanTree;

const fs::path kData = KQ_TEST_DATA_DIR;

// A file that cannot be opened gives an empty string, not a failure.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture tree under "top", and the files a walk must produce, in order.
struct Fixture {
    std::vector<std::string> plain;     // without -L
    std::vector<std::string> followed;  // with -L
};

// Writes the tree and returns the rows expected from it. The lists are kept by hand in walk order,
// so a new file that gets a row must be added below at its sorted place.
Fixture buildTree(ScanTree& tree) {
    tree.write("top/B.pdf", "not a PDF at all");
    tree.write("top/a/x.pdf");
    // The upper-case extension still gets a row, so the file stands in both lists.
    tree.write("top/a/deep/deeper/y.DOCX", "PK\x03\x04 but nothing after");
    tree.copy(kData / "pdf/minimal.pdf", "top/a-b.pdf");
    tree.copy(kData / "ole/lo-custom-props.xls", "top/comma,name.xls");
    tree.copy(kData / "ole/lo-custom-props.doc", "top/quote\"name\".doc");
    tree.copy(kData / "ooxml/lo-custom-props.docx", "top/new\nline.docx");
    tree.copy(kData / "jpeg/testorig.jpg", "top/bad\xff\xfe.jpg");
    tree.write("top/z/truncated.jpg", readAll(kData / "jpeg/testorig.jpg").substr(0, 100));
    // The explicit length keeps the zero byte: without it the string would end after four of the
    // six bytes.
    tree.write("top/\xc3\xa9t\xc3\xa9.jpeg", std::string("\xff\xd8\xff\xe0\x00\x02", 6));
    // std::filesystem sees no extension in a name like this one, yet a row is expected for it.
    tree.write("top/.docx");
    tree.write("top/notes.txt", "no row for this");
    tree.write("top/archive.zip", "PK");
    tree.write("top/scan.tif", "II*");
    tree.mkdir("top/z/empty");
    tree.symlink("a-b.pdf", "top/link.pdf");
    // Leads from top/z back to top, so following it would never end.
    tree.symlink("..", "top/z/loop");
    // Leads to top/a, which is not above top/z, so it is no cycle: with -L the files of top/a get
    // rows under both paths.
    tree.symlink("../a", "top/z/alias");
    // Has a PDF's extension but is no regular file, and is in neither list. Opening a pipe to read
    // it would block until someone writes.
    EXPECT_EQ(::mkfifo((tree.root() / "top/pipe.pdf").c_str(), 0600), 0);

    // Whatever tagged samples the repository has, so that rows carry values and not just names.
    std::vector<std::string> examples;
    if (fs::is_directory(KQ_EXAMPLES_DIR)) {
        for (const auto& entry : fs::directory_iterator(KQ_EXAMPLES_DIR)) {
            std::string name = entry.path().filename().native();
            kinds::ExtensionKind kind = report::extensionKind(entry.path());
            if (!entry.is_regular_file() || !kinds::hasRow(kind)) continue;
            tree.copy(entry.path(), "top/examples/" + name);
            examples.push_back("top/examples/" + name);
        }
    }
    // A directory iterator gives entries in no set order. Sorting full paths matches the walk here
    // because the examples lie in one flat folder.
    std::sort(examples.begin(), examples.end());

    Fixture fixture;
    auto add = [](std::vector<std::string>& list, std::initializer_list<std::string> paths) {
        list.insert(list.end(), paths.begin(), paths.end());
    };
    for (auto* list : {&fixture.plain, &fixture.followed}) {
        // "a" sorts before "a-b.pdf", so its contents come first, unlike in a sorted list of paths.
        add(*list, {"top/.docx", "top/B.pdf", "top/a/deep/deeper/y.DOCX", "top/a/x.pdf", "top/a-b.pdf",
                    "top/bad\xff\xfe.jpg", "top/comma,name.xls"});
        // The examples' folder sorts after "comma,name.xls" and before "link.pdf". Without
        // examples this adds nothing.
        list->insert(list->end(), examples.begin(), examples.end());
    }
    add(fixture.followed, {"top/link.pdf"});
    for (auto* list : {&fixture.plain, &fixture.followed}) add(*list, {"top/new\nline.docx", "top/quote\"name\".doc"});
    add(fixture.followed, {"top/z/alias/deep/deeper/y.DOCX", "top/z/alias/x.pdf"});
    // The accented name comes last because names compare as unsigned bytes: its first byte, 0xC3,
    // is above 'z', 0x7A.
    for (auto* list : {&fixture.plain, &fixture.followed}) {
        add(*list, {"top/z/truncated.jpg", "top/\xc3\xa9t\xc3\xa9.jpeg"});
    }
    return fixture;
}

// Every regular file's bytes and modification time, to show that a scan writes nothing.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& root) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file looks through a link, so links need their own test. The check also keeps
        // readAll from blocking on the pipe.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            files[entry.path().native()] = {readAll(entry.path()), entry.last_write_time()};
        }
    }
    return files;
}

class EquivalenceTest : public ::testing::TestWithParam<int> {
protected:
    std::string jobs() const { return std::to_string(GetParam()); }
};

// The second snapshot is taken after both programs ran, so a changed byte, a new file or a touched
// time from either one fails the test.
TEST_P(EquivalenceTest, TreeEqualsKqtagreadLoop) {
    ScanTree tree;
    Fixture fixture = buildTree(tree);
    auto before = snapshot(tree.root());

    auto result = runScanner({"-j", jobs(), "top"}, tree.root());
    auto loop = kqtagreadLoop(fixture.plain, tree.root());
    EXPECT_EQ(result.out, loop.out);
    EXPECT_EQ(ownDiagnostics(result.err, loop.err), "");
    EXPECT_EQ(result.exitCode, 1);  // B.pdf and others cannot be checked: the rows say so in csv
    EXPECT_EQ(snapshot(tree.root()), before);
}

// The cycle costs one message and no rows, while top/z/alias is entered although top/a was walked
// before it.
TEST_P(EquivalenceTest, FollowedLinksEnterDirectoriesAndSkipTheCycle) {
    ScanTree tree;
    Fixture fixture = buildTree(tree);

    auto result = runScanner({"-L", "-j", jobs(), "top"}, tree.root());
    auto loop = kqtagreadLoop(fixture.followed, tree.root());
    EXPECT_EQ(result.out, loop.out);
    EXPECT_EQ(ownDiagnostics(result.err, loop.err), "kqtagscan: top/z/loop: directory cycle, not entered\n");
    EXPECT_EQ(result.exitCode, 1);
}

// Each file once, where its first operand put it: x.pdf under its absolute name, not again in
// top/a/, and top/z/loop/a is top/a again.
TEST_P(EquivalenceTest, OperandsKeepTheirOrderAndSpelling) {
    ScanTree tree;
    buildTree(tree);
    std::string absolute = (tree.root() / "top/a/x.pdf").native();

    // Without -L a link named as an operand is still read, though the walk of a folder skips it.
    // The last operand reaches top/a through the loop link and is recognized in spite of its other
    // spelling.
    auto result = runScanner({"-j", jobs(), absolute, "top/a/", "./top/link.pdf", "top/z/loop/a"}, tree.root());
    auto loop = kqtagreadLoop({absolute, "top/a/deep/deeper/y.DOCX", "./top/link.pdf"}, tree.root());
    EXPECT_EQ(result.out, loop.out);
    EXPECT_EQ(ownDiagnostics(result.err, loop.err), "kqtagscan: top/z/loop/a: already scanned as part of top/a/\n");
    EXPECT_EQ(result.exitCode, 1);
}

TEST_P(EquivalenceTest, FilesFromListInListOrder) {
    ScanTree tree;
    buildTree(tree);
    std::string list;
    // A folder in the list gives neither rows nor a message, and the same holds for the pipe, the
    // empty entry and notes.txt. The missing file alone is reported.
    for (const char* entry : {"top/z/truncated.jpg", "top/a", "top/new\nline.docx", "top/missing.pdf", "top/pipe.pdf",
                              "", "top/link.pdf", "top/notes.txt"}) {
        list += entry;
        // Appends a real zero byte; the string literal "\0" would append nothing. It lets the name
        // with a line break stay one entry.
        list += '\0';
    }
    tree.write("list", list);

    auto result = runScanner({"-j", jobs(), "--files-from", "list", "-0"}, tree.root());
    auto loop = kqtagreadLoop({"top/z/truncated.jpg", "top/new\nline.docx", "top/link.pdf"}, tree.root());
    EXPECT_EQ(result.out, loop.out);
    EXPECT_EQ(ownDiagnostics(result.err, loop.err), "kqtagscan: top/missing.pdf: No such file or directory\n");
    EXPECT_EQ(result.exitCode, 1);
}

// Each test runs with one job and with eight against the same expected text, so output order may
// not depend on which job ends first.
INSTANTIATE_TEST_SUITE_P(Jobs, EquivalenceTest, ::testing::Values(1, 8),
                         [](const auto& info) { return "j" + std::to_string(info.param); });

TEST(FilesFromTest, NewlineSeparatedFromStandardInput) {
    ScanTree tree;
    buildTree(tree);
    // The empty line between the first two names must be passed over, not taken as a path.
    tree.write("list", "top/B.pdf\n\ntop/a/x.pdf\ntop/comma,name.xls\n");

    // Standard input needs a shell to redirect it. The argument after the script becomes $0, so
    // the scanner's path needs no quoting inside the script, and exec makes the exit code the
    // scanner's own.
    auto result =
        test::runProgram("/bin/sh", {"-c", "exec \"$0\" --files-from - < list", std::string(KQ_BIN_DIR) + "/kqtagscan"},
                         tree.root().string());
    auto loop = kqtagreadLoop({"top/B.pdf", "top/a/x.pdf", "top/comma,name.xls"}, tree.root());
    EXPECT_EQ(result.out, loop.out);
    EXPECT_EQ(ownDiagnostics(result.err, loop.err), "");
    EXPECT_EQ(result.exitCode, 1);  // B.pdf is no PDF
}

}  // namespace
}  // namespace kq
