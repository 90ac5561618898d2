// A write lands on the file that was read, keeps what its owner set, or refuses: for each kind,
// the folder or the file swapped for a link at the moment the new file appears, owners, ACLs,
// extended attributes, setuid, hard links, files the writer may not write, and long names.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/Exception.h"
#include "common/InputFile.h"
#include "common/ReplacementFile.h"
#include "filetag/CreateFileTag.h"
#include "filetag/XmlPlatform.h"
#include "kqpdf/TagInterface.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"
#include "support/TagWrites.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::writeOfficeTag;
using test::writePdfTag;

const fs::path kExamples = fs::path(KQ_SOURCE_DIR) / "examples";
const fs::path kData = fs::path(KQ_TEST_DATA_DIR);
const std::string kKqtagwrite = std::string(KQ_BIN_DIR) + "/kqtagwrite";

struct Kind {
    const char* name;
    fs::path sample;
    std::vector<std::string> options;
    // Writes a tag in this process; false or an exception on failure.
    std::function<bool(const fs::path&)> write;
    // The same as kqtagwrite does it, from the file opened once: reads the stored tag through it,
    // calls `between`, then writes.
    std::function<bool(const std::shared_ptr<const InputFile>&, const std::function<void()>&)> readThenWrite;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

bool readThenWriteOfficeTag(const std::shared_ptr<const InputFile>& file, const std::function<void()>& between) {
    filetag::XmlPlatformUse xml;
    auto tag = filetag::createFileTag(file);
    filetag::IFileTag::VersionInfo version;
    tag->getVersion(version);
    tag->setVersion({8, 1, 2, true});
    between();
    tag->write();
    return true;
}

bool readThenWritePdfTag(const std::shared_ptr<const InputFile>& file, const std::function<void()>& between) {
    PDFSettingsInfo settings{};
    int64_t size = 0;
    PDFVersionInfo version{};
    pdf::tag::readTag(file, settings, size, version);
    between();
    settings.allowJPEG = true;
    int passes = 0;
    return pdf::tag::writeTag(file, settings, true, passes);
}

const Kind kKinds[] = {
    {"docx", kExamples / "letter-untagged.docx", {"--tag-version", "S8.1.2"}, writeOfficeTag, readThenWriteOfficeTag},
    {"docx_corpus",
     kData / "ooxml/word-mac2011-default.docx",
     {"--tag-version", "S8.1.2"},
     writeOfficeTag,
     readThenWriteOfficeTag},
    {"doc", kExamples / "letter.doc", {"--tag-version", "S8.1.2"}, writeOfficeTag, readThenWriteOfficeTag},
    {"doc_corpus",
     kData / "ole/TestSectionDictionary.doc",
     {"--tag-version", "S8.1.2"},
     writeOfficeTag,
     readThenWriteOfficeTag},
    {"pdf", kExamples / "report-untagged.pdf", {"--server"}, writePdfTag, readThenWritePdfTag},
    {"pdf_corpus", kData / "pdf/google-doc-document.pdf", {"--server"}, writePdfTag, readThenWritePdfTag},
};

bool writeSucceeds(const Kind& kind, const fs::path& file) {
    try {
        return kind.write(file);
    } catch (const Exception&) {
        return false;
    }
}

std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class BoundWriteTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "share");
        fs::create_directories(root_ / "victim");
        file_ = root_ / "share" / GetParam().sample.filename();
        victim_ = root_ / "victim" / GetParam().sample.filename();
        fs::copy_file(GetParam().sample, file_);
        fs::copy_file(GetParam().sample, victim_);
        original_ = slurp(file_);
    }
    // Runs kqtagwrite with extra options, as another user when uid is not 0.
    test::ProgramResult kqtagwrite(std::vector<std::string> extra, uid_t uid = 0) const {
        std::vector<std::string> args = GetParam().options;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(file_.string());
        if (uid == 0) return test::runProgram(kKqtagwrite, args);
        return runAs(uid, args);
    }

    test::ProgramResult runAs(uid_t uid, const std::vector<std::string>& args) const {
        fs::path err = root_ / ("stderr-" + std::to_string(uid));
        pid_t pid = fork();
        if (pid == 0) {
            int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(errFd, 2);
            int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                _exit(126);
            }
            std::vector<char*> argv{const_cast<char*>(kKqtagwrite.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(kKqtagwrite.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        test::ProgramResult result;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.err = slurp(err);
        fs::remove(err);
        return result;
    }

    // Others may enter: the writer runs as another user in some cases.
    test::ScratchDir scratch_{test::ScratchDir::Tmpdir::kLeave, test::ScratchDir::Reach::kOthersMayEnter};
    fs::path root_ = scratch_.path();
    fs::path file_;
    fs::path victim_;
    std::string original_;
};

// Swaps, at a chosen step of the rewrite, the file's folder or the file itself for a link to
// the victim's folder or file, as a user who owns the folder could. The file has been read by
// then; a link put in its place before it was first opened is a link the caller named.
class SwappingOps final : public FileSystemOps {
public:
    enum class What { kFolder, kFile };
    enum class When { kNewFileAppears, kJustBeforeRename };
    SwappingOps(What what, When when, fs::path file, fs::path victim)
        : what_(what), when_(when), file_(std::move(file)), victim_(std::move(victim)) {
        ::stat(file_.parent_path().c_str(), &folder_);
    }
    int createUnnamed(int directory, int& fd) override {
        int result = FileSystemOps::createUnnamed(directory, fd);
        // The new file beside the document, not a temporary file of the parts elsewhere.
        struct stat info {};
        bool besideTheFile = ::fstat(directory, &info) == 0 && info.st_ino == folder_.st_ino;
        if (when_ == When::kNewFileAppears && besideTheFile) swap();
        return result;
    }
    int link(int fd, int directory, const std::string& name) override {
        if (when_ == When::kJustBeforeRename) swap();
        return FileSystemOps::link(fd, directory, name);
    }
    bool swapped() const { return swapped_; }

private:
    void swap() {
        if (swapped_) return;
        swapped_ = true;
        if (what_ == What::kFolder) {
            fs::path folder = file_.parent_path();
            fs::rename(folder, folder.string() + ".moved");
            fs::create_directory_symlink(victim_.parent_path(), folder);
        } else {
            fs::rename(file_, file_.string() + ".moved");
            fs::create_symlink(victim_, file_);
        }
    }
    What what_;
    When when_;
    fs::path file_;
    fs::path victim_;
    struct stat folder_ {};
    bool swapped_ = false;
};

TEST_P(BoundWriteTest, ASwapForALinkNeverReachesTheFileNotNamed) {
    using What = SwappingOps::What;
    using When = SwappingOps::When;
    const std::string victimBefore = slurp(victim_);
    for (When when : {When::kNewFileAppears, When::kJustBeforeRename}) {
        for (What what : {What::kFolder, What::kFile}) {
            SCOPED_TRACE(std::string(what == What::kFolder ? "folder" : "file") +
                         (when == When::kNewFileAppears ? " swapped as the new file appears"
                                                        : " swapped just before the rename"));
            fs::path share = root_ / "share";
            fs::remove_all(share);
            fs::remove_all(root_ / "share.moved");
            fs::create_directories(share);
            fs::copy_file(GetParam().sample, file_);
            SwappingOps ops(what, when, file_, victim_);
            ReplacementScope scope({});
            bool written = false;
            {
                ScopedFileSystemOps swapping(ops);
                written = writeSucceeds(GetParam(), file_);
            }
            ASSERT_TRUE(ops.swapped());
            EXPECT_TRUE(slurp(victim_) == victimBefore) << "the file that was not named changed";
            EXPECT_EQ(namesIn(victim_.parent_path()), std::vector<std::string>{victim_.filename()});
            if (what == What::kFile) {
                // The name is no longer the file read: nothing is replaced, the link stays.
                EXPECT_FALSE(written);
                EXPECT_EQ(scope.refusal(), "the file changed during the write");
                EXPECT_TRUE(fs::is_symlink(file_));
                EXPECT_TRUE(slurp(file_.string() + ".moved") == original_);
                EXPECT_EQ(namesIn(share).size(), 2u) << "something was left beside the file";
            } else {
                // The write stays in the folder it read from, wherever that now is.
                fs::path moved = root_ / "share.moved" / file_.filename();
                EXPECT_TRUE(fs::is_symlink(share));
                EXPECT_EQ(namesIn(root_ / "share.moved"), std::vector<std::string>{file_.filename()});
                EXPECT_EQ(slurp(moved) != original_, written);
            }
        }
    }
}

// Between reading the tag and writing it the file is swapped for a link to another: the write
// must not follow the name to the other file, whether it was given the name or, as kqtagwrite
// gives it, the file opened once.
TEST_P(BoundWriteTest, ASwapBetweenReadingAndWritingIsRefused) {
    const std::string victimBefore = slurp(victim_);
    const fs::path moved = file_.string() + ".moved";
    auto swap = [&] {
        fs::rename(file_, moved);
        fs::create_symlink(victim_, file_);
    };
    for (bool named : {true, false}) {
        // A PDF given by name is read and written in one call, with nothing between.
        if (named && GetParam().sample.extension() == ".pdf") continue;
        SCOPED_TRACE(named ? "given the name" : "given the open file");
        fs::remove(file_);
        fs::remove(moved);
        fs::copy_file(GetParam().sample, file_);
        ReplacementScope scope({});
        bool written = false;
        std::string refusal;
        try {
            if (named) {
                filetag::XmlPlatformUse xml;
                std::shared_ptr<filetag::IFileTag> tag = filetag::createFileTag(file_);
                tag->setVersion({8, 1, 2, true});
                swap();
                tag->write();
                written = true;
            } else {
                written = GetParam().readThenWrite(std::make_shared<const InputFile>(file_), swap);
            }
        } catch (const ReplacementRefusedException& e) {
            refusal = e.fullText();
        } catch (const Exception& e) {
            // A compound file's commit reports only that it failed; the scope keeps why, as it
            // does for kqtagwrite's message.
            refusal = scope.refusal().empty() ? e.fullText() : scope.refusal();
        }
        EXPECT_FALSE(written) << "the write followed the new link";
        if (refusal.empty()) refusal = scope.refusal();
        EXPECT_NE(refusal.find("the file changed during the write"), std::string::npos) << refusal;
        EXPECT_TRUE(slurp(victim_) == victimBefore) << "the file that was not named changed";
        EXPECT_TRUE(slurp(moved) == original_);
        EXPECT_TRUE(fs::is_symlink(file_));
        EXPECT_EQ(namesIn(root_ / "share").size(), 2u) << "something was left beside the file";
    }
}

// setfacl's view of a file's ACL, without the header that names the file.
std::string aclOf(const fs::path& file) {
    auto result = test::runProgram("/usr/bin/getfacl", {"--omit-header", "--numeric", file.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

std::string xattrOf(const fs::path& file, const char* name) {
    char value[256];
    ssize_t got = ::getxattr(file.c_str(), name, value, sizeof value);
    return got < 0 ? std::string() : std::string(value, static_cast<std::size_t>(got));
}

TEST_P(BoundWriteTest, OwnerGroupModeAclAndAttributesAreKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    ASSERT_EQ(::chown(file_.c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 06750), 0);
    auto acl = test::runProgram("/usr/bin/setfacl", {"-m", "u:4321:rw,g:5432:r", file_.string()});
    ASSERT_EQ(acl.exitCode, 0) << acl.err;
    ASSERT_EQ(::setxattr(file_.c_str(), "user.kq.note", "keep me", 7, 0), 0);
    ASSERT_EQ(::setxattr(file_.c_str(), "trusted.kq.note", "and me", 6, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    const std::string aclBefore = aclOf(file_);
    ASSERT_NE(aclBefore.find("user:4321:rw-"), std::string::npos) << aclBefore;

    auto result = kqtagwrite({});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was not replaced";
    EXPECT_NE(slurp(file_), original_);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 2345u);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << "setuid, setgid or the mode was lost";
    EXPECT_EQ(aclOf(file_), aclBefore);
    EXPECT_EQ(xattrOf(file_, "user.kq.note"), "keep me");
    EXPECT_EQ(xattrOf(file_, "trusted.kq.note"), "and me");
}

constexpr uid_t kOtherUser = 4321;

// The compound-file writer opens the file for writing first, and the system refuses that.
bool saysNotWritable(const std::string& err) {
    return err.find("not writable") != std::string::npos || err.find("Permission denied") != std::string::npos;
}

TEST_P(BoundWriteTest, AnOwnerTheWriterCannotKeepIsRefusedUnlessAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the write as another user, which needs root to arrange";
    // A folder everyone may write, a file everyone may write, owned by someone else.
    fs::permissions(root_ / "share", fs::perms::all);
    ASSERT_EQ(::chown(file_.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0666), 0);
    auto refused = kqtagwrite({}, kOtherUser);
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("cannot keep the owner"), std::string::npos) << refused.err;
    EXPECT_EQ(slurp(file_), original_);
    EXPECT_EQ(namesIn(root_ / "share"), std::vector<std::string>{file_.filename()});

    auto allowed = kqtagwrite({"--allow-owner-change"}, kOtherUser);
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_NE(slurp(file_), original_);
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, kOtherUser);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
}

TEST_P(BoundWriteTest, AFileTheWriterMayNotWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the write as another user, which needs root to arrange";
    // The writer's own read-only file in its own folder, and root's file in a folder anyone may write.
    ASSERT_EQ(::chown((root_ / "share").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chown(file_.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
    auto own = kqtagwrite({}, kOtherUser);
    EXPECT_EQ(own.exitCode, 1) << own.err;
    EXPECT_TRUE(saysNotWritable(own.err)) << own.err;
    EXPECT_EQ(slurp(file_), original_);

    ASSERT_EQ(::chown((root_ / "share").c_str(), 0, 0), 0);
    fs::permissions(root_ / "share", fs::perms::all);
    ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    auto roots = kqtagwrite({"--allow-owner-change"}, kOtherUser);
    EXPECT_EQ(roots.exitCode, 1) << roots.err;
    EXPECT_TRUE(saysNotWritable(roots.err)) << roots.err;
    EXPECT_EQ(slurp(file_), original_);
    EXPECT_EQ(namesIn(root_ / "share"), std::vector<std::string>{file_.filename()});
}

TEST_P(BoundWriteTest, AHardLinkedFileIsRefusedUnlessBreakingTheLinkIsAllowed) {
    fs::path other = root_ / "share" / "other-name";
    fs::create_hard_link(file_, other);
    auto refused = kqtagwrite({});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("1 other hard link"), std::string::npos) << refused.err;
    EXPECT_EQ(slurp(file_), original_);
    EXPECT_EQ(fs::hard_link_count(file_), 2u);

    auto allowed = kqtagwrite({"--break-hard-links"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_NE(slurp(file_), original_);
    EXPECT_EQ(slurp(other), original_) << "the other link keeps the old content";
    EXPECT_EQ(fs::hard_link_count(file_), 1u);
}

TEST_P(BoundWriteTest, NamesAsLongAsTheFileSystemAllowsAreWritten) {
    std::string extension = GetParam().sample.extension().string();
    fs::path longName = root_ / "share" / (std::string(NAME_MAX - extension.size(), 'n') + extension);
    fs::rename(file_, longName);
    file_ = longName;
    auto result = kqtagwrite({});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(slurp(file_), original_);
    EXPECT_EQ(namesIn(root_ / "share"), std::vector<std::string>{file_.filename()});
}

// What a run stopped by SIGKILL left beside the document: the next write removes it, but not the
// file of a write that is still running (it holds its lock).
TEST_P(BoundWriteTest, TheNextWriteRemovesWhatAKilledRunLeftAndNothingOfALiveOne) {
    fs::path share = root_ / "share";
    std::string name = file_.filename().string();
    fs::path left = share / ("." + name + ".kqv0.tmp");
    fs::path live = share / ("." + name + ".kqv3.tmp");
    std::ofstream(left) << "a finished copy, never renamed";
    std::ofstream(live) << "a running write's";
    int liveFd = ::open(live.c_str(), O_RDWR);
    ASSERT_TRUE(lockTemporary(liveFd));
    auto result = kqtagwrite({});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(slurp(file_), original_);
    EXPECT_EQ(namesIn(share), (std::vector<std::string>{live.filename(), name}));
    ::close(liveFd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BoundWriteTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq
