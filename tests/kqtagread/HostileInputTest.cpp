// kqtagread among files that are not what their names say, names that look like CSV, and a
// temporary directory that cannot be used: each run is a child with a deadline.

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchDir.h"
#include "support/TemporaryDirectories.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(KQ_BIN_DIR) + "/kqtagread";
const fs::path kExamples = fs::path(KQ_SOURCE_DIR) / "examples";

// Every extension the reader has a branch for.
const std::vector<std::string> kHandledExtensions = {
    "doc",  "docm", "docx", "dot",  "dotm", "dotx", "jfi",  "jfif", "jif", "jpe",  "jpeg", "jpg", "pdf",  "pot",
    "potm", "potx", "pps",  "ppsm", "ppsx", "ppt",  "pptm", "pptx", "xls", "xlsm", "xlsx", "xlt", "xltm", "xltx",
};

std::string nameRow(const std::string& name) { return "\n\"\",\"" + name + "\"" + std::string(13, ','); }

class HostileInputTest : public test::ScratchDirTest {
protected:
    test::ProgramResult run(const std::vector<std::string>& arguments,
                            std::vector<std::pair<std::string, std::string>> environment = {}) {
        test::RunOptions options;
        options.workingDirectory = dir_.string();
        // Long enough for a sanitizer build on a loaded machine; a blocked open still never returns.
        options.timeout = 10s;
        options.environment = std::move(environment);
        return test::runProgram(kProgram, arguments, options);
    }
};

// A FIFO blocks an open, /dev/zero never ends, and the kernel's files block, never end or are
// consumed by reading: none is opened for reading, whatever it is named, and each gets the row of
// a file that is not there.
TEST_F(HostileInputTest, FifosDevicesAndKernelFilesAreNotRead) {
    std::vector<std::pair<std::string, fs::path>> targets = {{"zero", "/dev/zero"},
                                                             {"random", "/dev/urandom"},
                                                             {"proc", "/proc/self/status"},
                                                             {"sys", "/sys/kernel/mm/transparent_hugepage/enabled"},
                                                             {"cpus", "/sys/devices/system/cpu/online"}};
    std::erase_if(targets, [](const auto& target) { return !fs::exists(target.second); });
    ASSERT_GE(targets.size(), 3u);
    for (const std::string& extension : kHandledExtensions) {
        std::vector<std::string> names = {"pipe." + extension};
        ASSERT_EQ(::mkfifo((dir_ / names[0]).c_str(), 0600), 0);
        for (const auto& [label, target] : targets) {
            names.push_back(label + "." + extension);
            fs::create_symlink(target, dir_ / names.back());
        }
        for (const std::string& name : names) {
            auto result = run({name});
            EXPECT_FALSE(result.timedOut) << name;
            EXPECT_EQ(result.out, nameRow(name)) << name;
            EXPECT_EQ(result.err, "") << name;
            EXPECT_EQ(result.exitCode, 0) << name;
        }
    }
}

// Each record as Python's csv module reads it: its field count and its Name field in hexadecimal.
std::string csvRecords(const fs::path& csv) {
    auto result = test::runProgram("/usr/bin/python3",
                                   {"-c",
                                    "import csv, sys\n"
                                    "with open(sys.argv[1], newline='', encoding='latin-1') as f:\n"
                                    "    for r in csv.reader(f):\n"
                                    "        print(len(r), r[1].encode('latin-1').hex() if len(r) > 1 else '')\n",
                                    csv.string()});
    EXPECT_EQ(result.err, "");
    return result.out;
}

std::string hex(const std::string& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// Quotes and line breaks in a name stay inside its field, so that a name cannot end its field
// early and forge columns or a row of its own.
TEST_F(HostileInputTest, NamesWithQuotesOrLineBreaksAreOneRecordEach) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"say \"hi\".docx", "letter.docx"},
        {"two\nlines.pdf", "report-tagged.pdf"},
        {"\"\",\"forged.pdf\",Y,\".doc", "letter.doc"},
        {"cr\r\"\n.jpg", "photo-tagged.jpg"},
    };
    std::string output = run({"-h"}).out;
    std::string expected = "15 " + hex("Name") + "\n";
    for (const auto& [name, sample] : files) {
        fs::copy_file(kExamples / sample, dir_ / name);
        auto result = run({name});
        EXPECT_EQ(result.err, "");
        // The row of the same file under a plain name, with the name's field in CSV form.
        auto plain = run({(kExamples / sample).string()});
        std::string field = "\"";
        for (char c : name) field += c == '"' ? std::string("\"\"") : std::string(1, c);
        field += "\"";
        std::string tail = plain.out.substr(plain.out.find("\",\"" + sample + "\"") + sample.size() + 4);
        EXPECT_EQ(result.out, "\n\"\"," + field + tail) << name;
        EXPECT_NE(tail.find(",Y,"), std::string::npos) << "the sample is tagged";
        output += result.out;
        expected += "15 " + hex(name) + "\n";
    }
    test::writeFile(dir_ / "report.csv", output);
    EXPECT_EQ(csvRecords(dir_ / "report.csv"), expected);
}

// What the reader cannot do for want of a temporary file is said, never passed off as an untagged
// file, whether the file cannot be made or cannot be written (a full file system); small parts and
// images need none at all.
TEST_F(HostileInputTest, UnusableTemporaryDirectory) {
    fs::copy_file(kExamples / "letter.docx", dir_ / "letter.docx");
    fs::copy_file(kExamples / "photo-tagged.jpg", dir_ / "photo.jpg");
    test::writeLargeCustomPart(kExamples / "letter.docx", dir_ / "large.docx");
    test::writeFile(dir_ / "plain-file", "not a folder");
    test::SmallFileSystem full(dir_ / "full");
    std::vector<std::pair<std::string, std::string>> tmpdirs = {{"/nonexistent", "No such file or directory"},
                                                                {(dir_ / "plain-file").string(), "Not a directory"}};
    if (full.mounted()) tmpdirs.emplace_back(full.path().string(), "No space left on device");

    for (const char* name : {"letter.docx", "photo.jpg", "large.docx"}) {
        auto usable = run({name});
        ASSERT_NE(usable.out.find(",Y,"), std::string::npos) << name;
        EXPECT_EQ(usable.err, "") << name;
        for (const auto& [tmpdir, reason] : tmpdirs) {
            auto result = run({name}, {{"TMPDIR", tmpdir}});
            EXPECT_EQ(result.exitCode, 0);
            if (std::string(name) == "large.docx") {
                EXPECT_EQ(result.out, nameRow(name)) << tmpdir;
                EXPECT_EQ(result.err, "kqtagread: large.docx: cannot make a temporary file (" + reason + ")\n")
                    << tmpdir;
            } else {
                EXPECT_EQ(result.out, usable.out) << name << " " << tmpdir;
                EXPECT_EQ(result.err, "") << name << " " << tmpdir;
            }
        }
    }
    if (!full.mounted()) GTEST_SKIP() << "the full file system needs root to mount a small tmpfs";
}

}  // namespace
}  // namespace kq
