// Every failure a user can meet in the programs, one row each, with the whole of standard error
// and the exit status: the one form "program: path: what is wrong (detail)", and nothing of the
// inner layers (class names, codes, brackets) showing through.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/AsUser.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"
#include "support/TemporaryDirectories.h"

namespace kq::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = KQ_BIN_DIR;
const fs::path kData = KQ_TEST_DATA_DIR;
const fs::path kExamples = fs::path(KQ_SOURCE_DIR) / "examples";

// How a row's program is started; run() turns each value into an environment, a redirection or
// another user.
enum class As {
    kCaller,
    kUnprivileged,   // a user that the files' modes keep out
    kFullOutput,     // standard output on /dev/full
    kNoTemporaries,  // TMPDIR names no folder
};

// One failure to provoke. The table's braces fill the fields in this order, and a row that leaves
// out the last one runs as the caller. File arguments are relative names, because run() starts the
// program in the scratch folder, so the expected text holds no temporary path.
struct Row {
    const char* program;
    std::vector<std::string> arguments;
    int status;
    std::string err;
    As as = As::kCaller;
};

// Reads the bytes to the end of the file, newlines included. A file that cannot be opened gives an
// empty string, not an error.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds one folder with the files the rows need and runs a row's program in it. The fixture has a
// single test, so SetUp() runs once and the rows share the folder: a row that altered a file would
// hand it on altered to the rows after it.
class FailureMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // copy_file throws when the source is missing or the target name is taken, so a lost
        // sample stops the set-up and does not turn up later as a wrong message.
        auto copy = [this](const fs::path& from, const char* to) { fs::copy_file(from, dir_ / to); };
        copy(kData / "ooxml/truncated62886.docx", "damaged.docx");
        copy(kData / "ole/ReferencesInvalidSectors.mpp", "damaged.doc");
        copy(kData / "misc/truncated.pdf", "damaged.pdf");
        copy(kData / "misc/truncated-header.jpg", "damaged.jpg");
        // The same text under three names, as the expected message depends on the suffix: not an
        // Office document for .doc, no PNG signature for .png, no tag for this kind of file for
        // .txt.
        copy(kData / "misc/plain.txt", "text.doc");
        copy(kData / "misc/plain.txt", "text.png");
        copy(kData / "misc/plain.txt", "plain.txt");
        copy(kData / "ole/password.xls", "encrypted.xls");
        copy(kData / "ooxml/protected_agile.docx", "encrypted.docx");
        copy(kData / "pdf/libreoffice-writer-password.pdf", "password.pdf");
        copy(kData / "pdf/enc-rc4-40-R2-no-userpw.pdf", "no-copying.pdf");
        copy(kData / "ooxml/ms-office-2010-signed.docx", "signed.docx");
        copy(kData / "jpeg/dcmtk-lossless.jpg", "lossless.jpg");
        copy(kExamples / "letter.docx", "linked.docx");
        // The second name brings the link count to 2, which the linked.docx row reports as 1 other
        // hard link.
        fs::create_hard_link(dir_ / "linked.docx", dir_ / "second-name.docx");
        copy(kExamples / "letter.docx", "unreadable.docx");
        fs::permissions(dir_ / "unreadable.docx", fs::perms::none);
        copy(kExamples / "letter.docx", "read-only.docx");
        fs::permissions(dir_ / "read-only.docx",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // A directory with a document's suffix. It serves as the file to tag, as a part to read
        // and as the output of -o, each with its own message.
        fs::create_directory(dir_ / "folder.docx");
        fs::create_directory(dir_ / "private");
        // A folder of the caller's own, where a cache may be trusted.
        fs::create_directory(dir_ / "own");
        copy(kData / "misc/plain.txt", "own/not-a-cache");
        fs::permissions(dir_ / "private", fs::perms::none);
        // Input of the two rows that run without a temporary directory and expect that no
        // temporary file can be made.
        writeLargeCustomPart(kExamples / "letter.docx", dir_ / "large.docx");
        // A real scan, kept as scan.jsonl, gives the -o rows of kqtagreport a valid part, so that
        // what fails there is the output path and not the input.
        ProgramResult scan = runProgram((kBin / "kqtagscan").string(),
                                        {"--no-progress", "--format", "jsonl", "--meta", "signed.docx"}, dir_.string());
        ASSERT_EQ(scan.exitCode, 0) << scan.err;
        std::ofstream(dir_ / "scan.jsonl", std::ios::binary) << scan.out;
        // The user the unprivileged rows run as owns the folder, not the files.
        ASSERT_TRUE(giveToUnprivileged(dir_.c_str()));
    }
    // Runs one row and returns its exit status and error text. The test may compare only these
    // two, as the unprivileged case fills in nothing else.
    ProgramResult run(const Row& row) {
        const std::string program = (kBin / row.program).string();
        RunOptions options;
        options.workingDirectory = dir_.string();
        options.timeout = std::chrono::seconds(60);
        switch (row.as) {
            case As::kCaller: return runProgram(program, row.arguments, options);
            case As::kNoTemporaries:
                options.environment = {{"TMPDIR", "/nonexistent"}};
                return runProgram(program, row.arguments, options);
            // The shell redirects only standard output and leaves standard error to be captured.
            // The word sh becomes $0 and the program $1, so "$@" expands to the program and its
            // arguments; exec replaces the shell, which makes the exit status the program's own.
            case As::kFullOutput: {
                // The arguments reach the program as arguments, never as shell text.
                std::vector<std::string> arguments = {"-c", "exec \"$@\" >/dev/full", "sh", program};
                arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
                return runProgram("/bin/sh", arguments, options);
            }
            // The callback hands back no more than an exit code, so it leaves the error text in a
            // file that is read here afterwards. The file can be created because the unprivileged
            // user owns the folder.
            case As::kUnprivileged: {
                const fs::path err = dir_ / "unprivileged.err";
                std::optional<int> status = runAsUnprivileged([&] {
                    ProgramResult result = runProgram(program, row.arguments, options);
                    std::ofstream(err, std::ios::binary) << result.err;
                    return result.exitCode;
                });
                ProgramResult result;
                // No row expects -1, so a run that yields no status fails its row.
                result.exitCode = status.value_or(-1);
                result.err = readAll(err);
                // Removed so that a later unprivileged row cannot read this one's text when its
                // own run writes none.
                fs::remove(err);
                return result;
            }
        }
        return {};
    }

    // Others may enter: the unprivileged rows run as another user.
    ScratchDir scratch_{ScratchDir::Tmpdir::kLeave, ScratchDir::Reach::kOthersMayEnter};
    // Initialised from scratch_, so it has to stay declared after it.
    fs::path dir_ = scratch_.path();
};

TEST_F(FailureMessagesTest, EveryFailureSaysWhatIsWrongInOneForm) {
    const std::vector<std::string> crop = {"--crop", "on"};
    // Builds kqtagwrite's arguments with the file last: write("signed.docx") gives --crop on
    // signed.docx, while the PDF and image rows pass an option of their own in place of --crop.
    // The options are taken by value, so appending the file changes no other row.
    auto write = [&](const std::string& file, std::vector<std::string> options = {"--crop", "on"}) {
        options.push_back(file);
        return options;
    };
    // Status and text are both given per row, since a message does not imply a failing status:
    // kqtagread reports the missing temporary folder yet exits with 0, and kqtagscan exits with 1
    // for a path it could not check but with 2 for its cache or its output.
    const Row rows[] = {
        // kqtagwrite: what is wrong with the file, or with its write.
        {"kqtagwrite", write("missing.docx"), 1, "kqtagwrite: missing.docx: no such file\n"},
        {"kqtagwrite", write("no-folder/a.docx"), 1, "kqtagwrite: no-folder/a.docx: no such file\n"},
        {"kqtagwrite", write("folder.docx"), 1,
         "kqtagwrite: folder.docx: the tag was not written (a folder, not a file)\n"},
        {"kqtagwrite", write("unreadable.docx"), 1, "kqtagwrite: unreadable.docx: permission denied\n",
         As::kUnprivileged},
        {"kqtagwrite", write("read-only.docx"), 1,
         "kqtagwrite: read-only.docx: the file was not replaced: the file is not writable by this user\n",
         As::kUnprivileged},
        {"kqtagwrite", write("linked.docx"), 1,
         "kqtagwrite: linked.docx: the file was not replaced: the file has 1 other hard link(s), which a rewrite "
         "would separate from it\n"},
        {"kqtagwrite", write("damaged.docx"), 1, "kqtagwrite: damaged.docx: the file is damaged\n"},
        {"kqtagwrite", write("damaged.doc"), 1, "kqtagwrite: damaged.doc: the file is damaged (opening storage)\n"},
        {"kqtagwrite", write("damaged.pdf", {"--allow-jpeg", "on"}), 1,
         "kqtagwrite: damaged.pdf: the PDF is damaged beyond repair (qpdf: can't find startxref)\n"},
        {"kqtagwrite", write("damaged.jpg", {"--optimized", "on"}), 1,
         "kqtagwrite: damaged.jpg: the file is damaged (a header segment runs past the end of the file)\n"},
        {"kqtagwrite", write("text.doc"), 1,
         "kqtagwrite: text.doc: not an Office document: neither a compound file nor an OOXML package\n"},
        {"kqtagwrite", write("text.png", {"--optimized", "on"}), 1,
         "kqtagwrite: text.png: not a PNG image (no PNG signature)\n"},
        {"kqtagwrite", write("encrypted.xls"), 1,
         "kqtagwrite: encrypted.xls: the file is encrypted or password-protected (the document is encrypted)\n"},
        {"kqtagwrite", write("encrypted.docx"), 1,
         "kqtagwrite: encrypted.docx: the file is encrypted or password-protected (the document is encrypted)\n"},
        {"kqtagwrite", write("password.pdf", {"--allow-jpeg", "on"}), 1,
         "kqtagwrite: password.pdf: the PDF needs a password to open\n"},
        {"kqtagwrite", write("no-copying.pdf", {"--allow-jpeg", "on"}), 1,
         "kqtagwrite: no-copying.pdf: the PDF's permissions deny content copying\n"},
        {"kqtagwrite", write("signed.docx"), 1,
         "kqtagwrite: signed.docx: the file is digitally signed; writing the tag would break its signature "
         "(--break-signatures writes it anyway)\n"},
        {"kqtagwrite", write("lossless.jpg", {"--optimized", "on"}), 1,
         "kqtagwrite: lossless.jpg: the file is of a form this program does not support (the image's coding is not "
         "supported: 12-bit samples, lossless or hierarchical JPEG)\n"},
        {"kqtagwrite", write("plain.txt"), 1, "kqtagwrite: plain.txt: no tag can be written into this kind of file\n"},
        // kqtagscan: each path it could not check, in the system's words.
        {"kqtagscan", {"--no-progress", "missing"}, 1, "kqtagscan: missing: No such file or directory\n"},
        {"kqtagscan", {"--no-progress", "private"}, 1, "kqtagscan: private: Permission denied\n", As::kUnprivileged},
        {"kqtagscan",
         {"--no-progress", "unreadable.docx"},
         1,
         "kqtagscan: unreadable.docx: Permission denied\n",
         As::kUnprivileged},
        {"kqtagscan",
         {"--no-progress", "large.docx"},
         1,
         "kqtagscan: large.docx: cannot make a temporary file (No such file or directory)\n",
         As::kNoTemporaries},
        {"kqtagscan",
         {"--no-progress", "--cache", "own/not-a-cache", "signed.docx"},
         2,
         "kqtagscan: own/not-a-cache: not a kqtagscan cache\n"},
        {"kqtagscan",
         {"--no-progress", "signed.docx"},
         2,
         "kqtagscan: standard output: No space left on device\n",
         As::kFullOutput},
        // kqtagread: only what keeps a row short for a reason outside the file.
        {"kqtagread",
         {"large.docx"},
         0,
         "kqtagread: large.docx: cannot make a temporary file (No such file or directory)\n",
         As::kNoTemporaries},
        // kqtagreport: the part or the output at fault, a part's line where it is one.
        {"kqtagreport", {"missing.jsonl"}, 1, "kqtagreport: missing.jsonl: No such file or directory\n"},
        {"kqtagreport", {"unreadable.docx"}, 1, "kqtagreport: unreadable.docx: Permission denied\n", As::kUnprivileged},
        {"kqtagreport",
         {"folder.docx"},
         1,
         "kqtagreport: folder.docx: a directory, not a part: name the files that kqtagscan --meta wrote\n"},
        {"kqtagreport",
         {"plain.txt"},
         1,
         "kqtagreport: plain.txt:1: not written by kqtagscan --meta (its first line is no kqtagscan_scan record)\n"},
        {"kqtagreport",
         {"-o", "folder.docx", "scan.jsonl"},
         2,
         "kqtagreport: folder.docx: a folder: the output is written to a regular file, a FIFO or a character "
         "device\n"},
        {"kqtagreport",
         {"-o", "no-folder/page.html", "scan.jsonl"},
         2,
         "kqtagreport: no-folder/page.html: No such file or directory\n"},
    };
    for (const Row& row : rows) {
        std::string command = row.program;
        for (const std::string& argument : row.arguments) command += " " + argument;
        SCOPED_TRACE(command);
        ProgramResult result = run(row);
        // Non-fatal checks let the remaining rows run. The error text is compared whole, so an
        // additional line fails too.
        EXPECT_EQ(result.exitCode, row.status);
        EXPECT_EQ(result.err, row.err);
    }
}

}  // namespace
}  // namespace kq::test
