// Program tests: kqtagwrite writes a tag, kqtagread reports it, both compared byte for byte.

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cfb/Storage.h"
#include "common/HResult.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"
#include "support/TestArchive.h"

namespace {

using namespace kq::test;

// The build bakes both directories in as macros, so the tests run the programs of this build tree
// and read its sample files whatever the current directory is.
const std::filesystem::path kBin = KQ_BIN_DIR;
const std::filesystem::path kData = std::filesystem::path(KQ_TEST_DATA_DIR) / "ooxml";

// What one finished program run left behind. A status of -1 means that there was no normal exit to
// take a code from, so it can't be mistaken for an exit code, which is 0 to 255.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Makes one shell word of any text. Inside single quotes the shell treats everything but the quote
// itself literally, so an embedded quote closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'. Empty text becomes '', which still reaches the program as an
// argument.
std::string shellQuoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// Runs the built programs as separate processes and judges them by exit status, by the two output
// streams and by the bytes of the files. GoogleTest builds a new fixture object for each test, so
// scratch_ starts afresh and file names may repeat between tests, though not within one.
class ProgramTest : public ::testing::Test {
protected:
    // Goes through the shell for its redirections: both streams land in files in scratch_ and are
    // read back once the program has ended. The call blocks with no time limit, so a test that
    // might hang has to use runProgram() with a timeout instead.
    Outcome run(const std::string& program, const std::vector<std::string>& arguments) {
        std::string command = shellQuoted((kBin / program).string());
        for (const std::string& argument : arguments) command += " " + shellQuoted(argument);
        auto out = scratch_ / "stdout";
        auto err = scratch_ / "stderr";
        command += " >" + shellQuoted(out.string()) + " 2>" + shellQuoted(err.string());
        int raw = std::system(command.c_str());
        Outcome result;
        // std::system returns a wait status, not the exit code. On Linux, for instance, exit code
        // 2 arrives as 512, and WEXITSTATUS gets the 2 back.
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = readFile(out);
        result.err = readFile(err);
        // The capture files must go before the tests look for stray files in the scratch
        // directory, or they would count as something that the program left there.
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        return result;
    }
    // Only standard output is kept. A kqtagread that fails shows up as a row that differs from the
    // expected one, not as a status.
    std::string row(const std::filesystem::path& file) { return run("kqtagread", {file.string()}).out; }
    // copy_file throws when the target exists, so a test can ask for each sample name only once.
    std::filesystem::path copyOf(const std::string& name) {
        auto path = scratch_ / name;
        std::filesystem::copy_file(kData / name, path);
        return path;
    }
    // The start of an expected row. The line break comes before the row, not after it, so expected
    // texts begin with one and have none at the end. Quotes inside a path are not doubled, which
    // is enough for the names used here.
    std::string nameColumns(const std::filesystem::path& file) {
        return "\n\"" + file.parent_path().string() + "\",\"" + file.filename().string() + "\"";
    }

    ScratchDir scratch_{ScratchDir::Tmpdir::kInside};
};

// Option and value pairs without the file, which each test appends to its own copy. The on and off
// values are mixed and the numbers all differ, so that two swapped number columns would show in
// the row.
const std::vector<std::string> kFullTag = {
    "--tag-version",    "D7.9.9", "--last-optimized-size", "12345", "--crop",         "on", "--flatten", "off",
    "--allow-resizing", "on",     "--allow-jpeg",          "on",    "--jpeg-quality", "9",  "--dpi",     "150",
    "--target-width",   "1024",   "--target-height",       "768"};

TEST_F(ProgramTest, TaggedPackagesReportTheFullRow) {
    for (const char* name : {"word-mac2011-default.docx", "47737.xlsx", "bug65551.pptx"}) {
        SCOPED_TRACE(name);
        auto file = copyOf(name);
        // The sample has to start without a tag: its row has the two name columns and then only
        // empty ones. Without this check, a tag already in the sample could pass for the one
        // written below.
        EXPECT_EQ(row(file), nameColumns(file) + ",,,,,,,,,,,,,");
        std::vector<std::string> arguments = kFullTag;
        arguments.push_back(file.string());
        Outcome written = run("kqtagwrite", arguments);
        EXPECT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(written.out, "");
        EXPECT_EQ(written.err, "");
        // 12345 is the stored last optimized size, given on the command line and unrelated to the
        // real one. The column after it is the size of the file as it is now, so it is taken after
        // the write, which changes the file.
        EXPECT_EQ(row(file), nameColumns(file) + ",Y,7.0.5  desktop,12345," +
                                 std::to_string(std::filesystem::file_size(file)) + ",on,on,off,on,,150,1024,768,9");
        EXPECT_TRUE(scratch_.leftovers().empty());
    }
}

TEST_F(ProgramTest, PackageTaggedByAnotherProgram) {
    // As an office suite stores text properties: its own layout, pids and letter case.
    auto file = scratch_ / "suite.pptx";
    // The namespace of the value elements, bound below to the prefix t. The property elements use
    // op, so a reader that looked for fixed prefixes instead of namespaces would find nothing
    // here.
    const std::string vt = "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes";
    // The tag's three properties are out of order, with a foreign one, Client, among them, and the
    // first fmtid is in lower case. The expected row therefore needs properties found by name, not
    // by position or pid.
    const std::string custom =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<op:Properties xmlns:op=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\" "
        "xmlns:t=\"" +
        vt +
        "\">\r\n"
        "  <op:property fmtid=\"{d5cdd505-2e9c-101b-9397-08002b2cf9ae}\" pid=\"7\" name=\"TrimoraSettings\">"
        "<t:lpwstr>b820005a00c800</t:lpwstr></op:property>\r\n"
        "  <op:property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"3\" name=\"Client\">"
        "<t:lpwstr>ACME</t:lpwstr></op:property>\r\n"
        "  <op:property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"2\" name=\"TrimoraVersion\">"
        "<t:lpwstr>S8.1.250</t:lpwstr></op:property>\r\n"
        "  <op:property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"9\" name=\"TrimoraLastOptimized\">"
        "<t:lpwstr>4294967296</t:lpwstr></op:property>\r\n"
        "</op:Properties>\r\n";
    // The relationships part is there but lists nothing, so only the content type override and the
    // part's usual path lead to custom.xml.
    writeArchive(
        file,
        {{"[Content_Types].xml",
          "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Override PartName=\"/docProps/custom.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.custom-properties+xml\"/></Types>"},
         {"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"},
         {"ppt/presentation.xml", "<p:presentation xmlns:p=\"urn:p\"/>"},
         {"docProps/custom.xml", custom}});
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit integer holds. A reader
    // that kept the size in 32 bits would report 0.
    EXPECT_EQ(row(file), nameColumns(file) + ",Y,8.1.250  server,4294967296," +
                             std::to_string(std::filesystem::file_size(file)) + ",on,on,on,off,,200,32,90,8");
}

TEST_F(ProgramTest, SettingsOptionsStartFromTheStoredSettings) {
    auto file = copyOf("word-mac2011-default.docx");
    std::vector<std::string> arguments = kFullTag;
    arguments.push_back(file.string());
    ASSERT_EQ(run("kqtagwrite", arguments).status, 0);
    // One option is joined to its value by an equals sign and the other is followed by it, so both
    // spellings are covered. Only two settings are named: in the row below, dpi goes from 150 to
    // 300 and crop from on to off, while 1024, 768 and 9 stay from the first write.
    ASSERT_EQ(run("kqtagwrite", {"--dpi=300", "--crop", "off", file.string()}).status, 0);
    EXPECT_EQ(row(file), nameColumns(file) + ",Y,7.0.5  desktop,12345," +
                             std::to_string(std::filesystem::file_size(file)) + ",on,off,off,on,,300,1024,768,9");

    // Without stored settings, the unnamed fields start at zero.
    auto fresh = copyOf("Bug66988.docx");
    ASSERT_EQ(run("kqtagwrite", {"--jpeg-quality", "4", fresh.string()}).status, 0);
    // Writing settings alone makes no version and no last optimized size. The first four columns
    // after the name stay empty, even the current file size, while the settings columns are filled
    // in.
    EXPECT_EQ(row(fresh), nameColumns(fresh) + ",,,,,off,off,off,off,,0,0,0,4");
}

// A command line that can't be carried out ends with status 2, while a valid request that fails on
// its file ends with 1. Scripts can tell the two apart, so keep the codes distinct.
TEST_F(ProgramTest, UsageErrorsPrintHelpAndChangeNothing) {
    auto file = copyOf("word-mac2011-default.docx");
    std::string before = readFile(file);
    // In order: no file, two files, nothing to write, unknown options, then values just or far
    // outside what is allowed, and last an option without its value. 16 is one more than the
    // largest JPEG quality, 15, and 99999999999999999999 is more than an unsigned 64-bit integer
    // holds, so it must not overflow into a valid size.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--dpi", "5"},
        {"--dpi", "5", file.string(), file.string()},
        {file.string()},
        {"--colour", "red", file.string()},
        {"-x", file.string()},
        {"--dpi", "70000", file.string()},
        {"--dpi", "-1", file.string()},
        {"--jpeg-quality", "16", file.string()},
        {"--crop", "yes", file.string()},
        {"--tag-version", "7.0.5", file.string()},
        {"--tag-version", "D7.0", file.string()},
        {"--tag-version", "D7.0.5x", file.string()},
        {"--last-optimized-size", "-5", file.string()},
        {"--last-optimized-size", "99999999999999999999", file.string()},
        {file.string(), "--dpi"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        Outcome result = run("kqtagwrite", arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // One line that names the fault, and where to look for more.
        EXPECT_EQ(result.err.rfind("kqtagwrite: ", 0), 0u) << result.err;
        // Exactly two line breaks: one ends the message and one ends the hint. A message that ran
        // over several lines would fail here.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
        EXPECT_TRUE(result.err.ends_with("\nTry 'kqtagwrite --help'\n")) << result.err;
        EXPECT_EQ(readFile(file), before);
    }
    Outcome help = run("kqtagwrite", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kqtagwrite", 0), 0u);
    EXPECT_NE(help.out.find("--tag-version D|SMAJOR.MINOR.BUILD"), std::string::npos);
    EXPECT_EQ(help.err, "");
    Outcome version = run("kqtagwrite", {"--version"});
    EXPECT_EQ(version.status, 0);
    // KQ_VERSION is a string literal that the compiler joins to its neighbours, so the test
    // follows the version of the build.
    EXPECT_EQ(version.out, "kqtagwrite " KQ_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

// A value that the file's tag record cannot hold is refused, naming the range, not wrapped.
TEST_F(ProgramTest, ValuesOutOfTheKindsRangeAreUsageErrors) {
    auto compound = scratch_ / "letter.doc";
    std::filesystem::copy_file(std::filesystem::path(KQ_SOURCE_DIR) / "examples/letter.doc", compound);
    auto package = copyOf("word-mac2011-default.docx");
    auto pdf = scratch_ / "report.pdf";
    std::filesystem::copy_file(std::filesystem::path(KQ_SOURCE_DIR) / "examples/report-untagged.pdf", pdf);
    // The range is a piece of text that the error must contain. The limits depend on the kind of
    // file: 20 is too large for a version part in a compound file but fine in a package. Cut to 16
    // bits, 65536 would turn into 0 and 70000 into 4464, both of which would look like valid
    // settings.
    struct Case {
        std::filesystem::path file;
        std::vector<std::string> options;
        std::string range;
    } cases[] = {
        {compound, {"--tag-version", "D7.0.20"}, "0-15 each"},
        {compound, {"--tag-version", "S16.0.1"}, "0-15 each"},
        {compound, {"--jpeg-quality", "16"}, "(0-15)"},
        {package, {"--dpi", "65536"}, "(0-65535)"},
        {package, {"--target-width", "70000"}, "(0-65535)"},
        {package, {"--tag-version", "D7.0.4294967296"}, "D|SMAJOR.MINOR.BUILD"},
        {pdf, {"--level", "16"}, "(0-15)"},
        {pdf, {"--amount", "65536"}, "(0-65535)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string() + " " + ::testing::PrintToString(c.options));
        // Several cases share a file, so its bytes are read again before each run.
        std::string before = readFile(c.file);
        std::vector<std::string> arguments = c.options;
        arguments.push_back(c.file.string());
        Outcome result = run("kqtagwrite", arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.range), std::string::npos) << result.err;
        EXPECT_TRUE(result.err.ends_with("\nTry 'kqtagwrite --help'\n")) << result.err;
        EXPECT_EQ(readFile(c.file), before);
    }
    // What a package's text keeps, a compound file's record cannot: the same version fits there.
    ASSERT_EQ(run("kqtagwrite", {"--tag-version", "D7.0.20", package.string()}).status, 0);
    EXPECT_NE(row(package).find(",7.0.20  desktop,"), std::string::npos) << row(package);
}

TEST_F(ProgramTest, FailedWritesReportAndLeaveTheFileAlone) {
    auto notPackage = scratch_ / "plain.docx";
    writeFile(notPackage, "not a package");
    auto noRelationships = scratch_ / "norels.xlsx";
    // A readable ZIP archive with a content types part but no _rels/.rels, so the refusal comes
    // from what the package lacks and not from the archive format.
    writeArchive(noRelationships, {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}});
    auto other = scratch_ / "picture.gif";
    writeFile(other, "GIF89a");
    // What is wrong in plain words, the whole line; no class names or codes of the inner layers.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {notPackage, "not an Office document: neither a compound file nor an OOXML package"},
        {noRelationships, "the package lacks a part that it needs (_rels/.rels)"},
        {scratch_ / "missing.pptx", "no such file"},
        {other, "no tag can be written into this kind of file"},
    };
    for (const auto& [file, message] : cases) {
        SCOPED_TRACE(file.string());
        bool exists = std::filesystem::exists(file);
        std::string before = exists ? readFile(file) : "";
        // The option is valid for a package, so the failure has to come from the file: status 1,
        // not 2.
        Outcome result = run("kqtagwrite", {"--tag-version", "D7.0.5", file.string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "kqtagwrite: " + file.string() + ": " + message + "\n");
        // A refused write must not create the missing file either.
        EXPECT_EQ(std::filesystem::exists(file), exists);
        if (exists) {
            EXPECT_EQ(readFile(file), before);
        }
        EXPECT_TRUE(scratch_.leftovers().empty());
    }
}

// The document is read before anything is written: a FIFO, a device or a kernel file named like
// one is refused at once, never opened for reading, and nothing is made beside it. The refusal
// says what the name is, in the same words for every kind: only a name that is not there is
// "no such file".
TEST_F(ProgramTest, FifosDevicesAndKernelFilesAreRefusedAtOnce) {
    const std::string kNotRegular = "the tag was not written (not a regular file)";
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    // Five names for each of the five extensions, 25 in all. The extension is always that of a
    // document, so the name alone gives no reason to refuse.
    for (const char* extension : {"doc", "xls", "docx", "pptx", "pdf"}) {
        files.emplace_back(scratch_ / (std::string("pipe.") + extension), kNotRegular);
        ASSERT_EQ(::mkfifo(files.back().first.c_str(), 0600), 0);
        files.emplace_back(scratch_ / (std::string("folder.") + extension),
                           "the tag was not written (a folder, not a file)");
        std::filesystem::create_directory(files.back().first);
        for (const char* target : {"/dev/zero", "/proc/self/status"}) {
            // The link takes the last part of its target and adds the extension, such as zero.doc
            // or status.pdf. The program thus meets a device or a kernel file under a document's
            // name.
            files.emplace_back(scratch_ / (std::filesystem::path(target).filename().string() + "." + extension),
                               target == std::string("/dev/zero")
                                   ? kNotRegular
                                   : "the tag was not written (a file of the kernel's (such as under /proc or /sys), "
                                     "not a document)");
            std::filesystem::create_symlink(target, files.back().first);
        }
        // Listed but never created.
        files.emplace_back(scratch_ / (std::string("missing.") + extension), "no such file");
    }
    RunOptions options;
    // Opening a FIFO for reading waits until somebody opens it for writing, and /dev/zero never
    // ends. With the limit, a program that reads them fails the test after a second instead of
    // hanging the suite.
    options.timeout = std::chrono::seconds(1);
    for (const auto& [file, refusal] : files) {
        SCOPED_TRACE(file.string());
        auto result = runProgram((kBin / "kqtagwrite").string(), {"--allow-jpeg", "on", file.string()}, options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "kqtagwrite: " + file.string() + ": " + refusal + "\n");
    }
    EXPECT_TRUE(scratch_.leftovers().empty());
    std::vector<std::string> names;
    for (const auto& [file, refusal] : files) names.push_back(file.filename().string());
    EXPECT_TRUE(scratch_.strayFiles(names).empty());
}

// Going over the limit raises SIGXFSZ, which by default kills the process. Status 1 with a message
// therefore needs a program that outlives the signal and sees the write itself fail.
TEST_F(ProgramTest, WriteStoppedByTheFileSizeLimitLeavesTheOriginal) {
    // The limit stops the write of the new archive beside the old one.
    auto file = copyOf("bug65551.pptx");
    std::string before = readFile(file);
    auto err = scratch_ / "stderr";
    // The limit is set in an inner shell so that it doesn't bind the test process, and exec puts
    // the program in that shell's place. The paths are quoted for the inner shell here, and the
    // whole command is quoted once more below for the shell that std::system starts.
    std::string command = "ulimit -f 16; exec " + shellQuoted((kBin / "kqtagwrite").string()) +
                          " --tag-version D7.0.5 " + shellQuoted(file.string()) + " 2>" + shellQuoted(err.string());
    int raw = std::system(("sh -c " + shellQuoted(command)).c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    // libzip's words for the failed write, not the layer's class.
    EXPECT_EQ(readFile(err).rfind("kqtagwrite: " + file.string() + ": the tag was not written (Write error: ", 0), 0u)
        << readFile(err);
    std::filesystem::remove(err);
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(scratch_.strayFiles({"bug65551.pptx"}).empty());
    EXPECT_TRUE(scratch_.leftovers().empty());
    EXPECT_EQ(row(file), nameColumns(file) + ",,,,,,,,,,,,,");
}

// kqtagread treats a package that it can't make sense of like one without a tag: status 0, a row
// with only the name, and nothing on standard error.
TEST_F(ProgramTest, BrokenPackagesShowWhatWasRead) {
    // Nested entities: a is 10 characters, and each one up to j repeats the one before it ten
    // times, so j would expand to 10 to the power of 10 characters. They are only declared, as the
    // root element is empty and refers to none.
    auto lol = std::string("<!DOCTYPE P [<!ENTITY a \"aaaaaaaaaa\">");
    for (char c = 'b'; c <= 'j'; ++c) {
        lol += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i) lol += std::string("&") + static_cast<char>(c - 1) + ";";
        lol += "\">";
    }
    lol += "]><Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\"/>";
    // A ZIP archive keeps its directory at the end, so cutting off the tail loses the list of
    // entries.
    std::string truncated = readFile(kData / "word-mac2011-default.docx").substr(0, 5000);
    // A case with entries becomes a ZIP archive, and one without has its bytes written as they
    // are. With both empty, the file has zero length.
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
        std::string bytes;
    };
    // The end-record case is the smallest valid ZIP archive, a 22-byte end record that lists no
    // entries. The bomb case is 67108880 spaces, 16 bytes more than 64 MiB, which compress to a
    // small file.
    const std::vector<Case> cases = {
        {"empty.docx", {}, ""},
        {"truncated.docx", {}, truncated},
        {"end-record.xlsx", {}, std::string("PK\x05\x06", 4) + std::string(18, '\0')},
        {"plain-zip.docx", {{"readme.txt", "hello"}}, ""},
        {"empty-custom.docx", {{"docProps/custom.xml", ""}}, ""},
        {"malformed-custom.pptx", {{"docProps/custom.xml", "<Properties><property name=\"TrimoraVersion\">"}}, ""},
        {"bomb.docx", {{"docProps/custom.xml", std::string((64 << 20) + 16, ' ')}}, ""},
        {"laughs.docx", {{"docProps/custom.xml", lol}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = scratch_ / c.name;
        if (c.entries.empty()) {
            writeFile(file, c.bytes);
        } else {
            writeArchive(file, c.entries);
        }
        std::string before = readFile(file);
        Outcome result = run("kqtagread", {file.string()});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, nameColumns(file) + ",,,,,,,,,,,,,");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readFile(file), before);
        EXPECT_TRUE(scratch_.leftovers().empty());
    }
    // An encrypted package is a compound file, not a ZIP archive.
    auto encrypted = copyOf("protected_agile.docx");
    EXPECT_EQ(row(encrypted), nameColumns(encrypted) + ",,,,,,,,,,,,,");
}

// A compound file signed in either of the places Office keeps a signature is refused untouched,
// and written with --break-signatures, which warns that the signature broke.
TEST_F(ProgramTest, SignedCompoundFilesAreRefusedUnlessSignaturesMayBreak) {
    using namespace kq;
    constexpr uint32_t kWriteExclusive = cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE;
    for (bool inStorage : {false, true}) {
        SCOPED_TRACE(inStorage ? "_xmlsignatures storage" : "\\005DigitalSignature stream");
        auto file = scratch_ / (inStorage ? "xml-signed.doc" : "signed.doc");
        std::filesystem::copy_file(std::filesystem::path(KQ_TEST_DATA_DIR) / "ole/lo-custom-props.doc", file);
        {
            // The handles live in a block of their own because the file is opened for exclusive
            // use: the root must be closed before kqtagwrite runs. If an assertion returns early,
            // they are released in reverse order of declaration, the stream and storage before the
            // root.
            std::unique_ptr<cfb::Storage> root;
            ASSERT_EQ(cfb::openStorage(file, kWriteExclusive, root), hr::S_OK);
            std::unique_ptr<cfb::Storage> storage;
            std::unique_ptr<cfb::Stream> stream;
            if (inStorage) {
                ASSERT_EQ(root->createStorage("_xmlsignatures", kWriteExclusive | cfb::STGM_CREATE, storage), hr::S_OK);
                ASSERT_EQ(storage->createStream("1", kWriteExclusive | cfb::STGM_CREATE, stream), hr::S_OK);
            } else {
                // The name is split because a hex escape takes in every hex digit that follows,
                // and the D would be read as part of it.
                ASSERT_EQ(root->createStream("\x05"
                                             "DigitalSignature",
                                             kWriteExclusive | cfb::STGM_CREATE, stream),
                          hr::S_OK);
            }
            const std::string signature = "not a real signature, only its place";
            std::size_t done = 0;
            ASSERT_EQ(stream->write(signature.data(), signature.size(), &done), hr::S_OK);
            // The children are closed first and the root is committed last, once the signature is
            // in place.
            stream.reset();
            storage.reset();
            ASSERT_EQ(root->commit(0), hr::S_OK);
        }
        // Read after the signature was added, so the comparison also covers the signature itself.
        const std::string before = readFile(file);
        Outcome refused = run("kqtagwrite", {"--tag-version", "D7.1.2", file.string()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "kqtagwrite: " + file.string() +
                                   ": the file is digitally signed; writing the tag would break its signature "
                                   "(--break-signatures writes it anyway)\n");
        EXPECT_EQ(readFile(file), before);
        // The same request as above with the one option more. The warning goes to standard error
        // although the write succeeds, so text there doesn't mean failure: the status decides.
        Outcome written = run("kqtagwrite", {"--break-signatures", "--tag-version", "D7.1.2", file.string()});
        EXPECT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(written.err, "kqtagwrite: " + file.string() +
                                   ": warning: the file was digitally signed; its signature no longer verifies\n");
        EXPECT_NE(row(file).find("7.1.2"), std::string::npos) << row(file);
    }
}

}  // namespace
