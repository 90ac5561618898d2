#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "common/FileSystemOps.h"
#include "common/StopSignals.h"
#include "common/TrustedPath.h"

namespace kq {

class InputFile;

// What a rewrite may give up when it cannot keep it; by default it keeps everything or refuses.
struct ReplacementOptions {
    // Go on when the owner or group cannot be given to the new file (the writer becomes its
    // owner; setuid and setgid go with the owner and group they belonged to).
    bool allowOwnerChange = false;
    // Rewrite a file that has other hard links: they keep the old content.
    bool allowBreakingLinks = false;
    // The symbolic links that the way to the file may pass through: by default only the caller's
    // own, so that a run as root is not led by another user's link to a file of root's.
    LinkTrust links = LinkTrust::kCallersOwn;
};

class ReplacementFile;

// The options of the rewrites on this thread while it lives, and the reason the last of them
// was refused: writers behind a C interface (PDF) report only that they failed.
class ReplacementScope {
public:
    explicit ReplacementScope(ReplacementOptions options);
    ~ReplacementScope();
    ReplacementScope(const ReplacementScope&) = delete;
    ReplacementScope& operator=(const ReplacementScope&) = delete;

    // Empty when no rewrite was refused.
    const std::string& refusal() const { return refusal_; }

    // The options of the innermost scope, the defaults without one.
    static ReplacementOptions currentOptions();

    // Called by every commit in the scope once the new file is complete and flushed, before it is
    // given a name: the new file is open as `descriptor` (read-write; read it with pread). It
    // returns an empty text to let the commit go on, else the reason it is refused, and the
    // original stays as it was.
    using CommitCheck = std::function<std::string(int descriptor, const std::filesystem::path& target)>;
    void checkBeforeCommit(CommitCheck check) { check_ = std::move(check); }

    // Tells the innermost scope (without one: nothing) that its writer read what it replaces
    // through `file`, whose duplicates the readers below it may hold. Where no file open anywhere
    // can be renamed over (Windows), a commit turns that file's descriptor to the new file, as it
    // does its read descriptor, before the rename (it then reads the new file); elsewhere it is
    // left alone. Held weakly: once closed it is left out.
    static void readThrough(const std::shared_ptr<const InputFile>& file);

private:
    friend class ReplacementFile;
    ReplacementOptions options_;
    CommitCheck check_;
    std::vector<std::weak_ptr<const InputFile>> readThrough_;
    std::string refusal_;
    ReplacementScope* previous_;
};

// A new version of a file that replaces it whole on commit(), bound to the file that was read:
// the path is resolved once, component by component from descriptors, following only the links
// that the options trust (the target is replaced, the link stays); the target's folder stays
// held by that descriptor, and the new file is made in that
// folder without a name where the file system allows it (else under a name that a later write
// of the same file removes once its writer is provably gone). Owner, group, extended attributes
// (ACLs among them) and mode come from the file read; just before the rename its name must
// still be that same file. Until commit() succeeds the original is untouched; a ReplacementFile
// destroyed uncommitted leaves nothing. Failures throw IOException with an HRESULT detail naming
// the step, or ReplacementRefusedException saying why the file is not replaced.
class ReplacementFile {
public:
    // readDescriptor is the descriptor through which the caller read the content, when it did
    // (a copy of it is kept); the name must still be that file. Without one the file is opened
    // here.
    explicit ReplacementFile(const std::filesystem::path& original, FileSystemOps& ops = FileSystemOps::current(),
                             int readDescriptor = -1);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The file replaced, links resolved.
    const std::filesystem::path& target() const { return target_; }
    // A name by which a library opens the new file (/proc/self/fd/N): libraries that write the
    // content themselves (qpdf) or read it back; the descriptor stays open until the commit.
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    int descriptor() const { return fd_; }
    // The original, open for reading; its status as read.
    int originalDescriptor() const { return original_; }
    const struct stat& originalStatus() const { return originalStatus_; }
    // True when both replace the same file.
    bool sameTarget(const ReplacementFile& other) const;
    // Refuses ("the file changed during the write") unless both replace the same file: a later
    // pass that binds anew must find the file the first pass read.
    void requireSameTarget(const ReplacementFile& first) const;
    // False when the file system made no file without a name, and the new file has one.
    bool isUnnamed() const { return unnamed_; }
    // Whether another descriptor of the new file may stay open across commit(): not on Windows,
    // whose replacement needs the new file to itself.
    static bool newFileMayStayOpen();

    void write(const void* buffer, std::size_t count);
    // Writes the first `length` bytes of the file open as `source`, as write() would: shared with
    // the source where the file system shares extents, else copied in the kernel, else read and
    // written. Throws as write() does, also when the source holds fewer bytes.
    void copyFrom(int source, int64_t length);
    // Overwrites bytes already written, for a writer that patches its output in place.
    void writeAt(int64_t offset, const void* buffer, std::size_t count);
    // Flushes, gives the new file the original's owner, attributes and mode, and renames it over.
    void commit();

    // The most bytes of the file's own name that a named temporary file keeps, so that its name
    // stays within the file system's limit.
    static constexpr std::size_t kMaxNameBytesKept = 245;

private:
    // Names a later write probes for what a stopped run left: a few fixed slots per file, so
    // that finding them needs no listing of a folder that may hold a million files.
    static constexpr int kSlots = 8;

    void refuseUnlessReplaceable();
    [[noreturn]] void refuse(const std::string& reason) const;
    // Throws the IOException of a failed step, with the errno and the path it was taken on.
    [[noreturn]] static void throwStep(int error, const std::string& step, const std::filesystem::path& path);

    // The platform's steps (ReplacementFileSystem.cpp, or windows/ there), in the order the
    // constructor and commit() take them.
    void bind(const std::filesystem::path& original, int readDescriptor);
    void refuseUnlessWritable();
    void removeAbandoned();
    void createTemporary();
    void keepWhatTheOwnerSet();
    void nameTemporary();
    // Closes the new file and puts it in the original's place once the name is checked to be
    // still the file read.
    void replaceOriginal();
    bool nameIsStillTheOriginal() const;
    void discard() noexcept;
    // The files its scope's writer read through that are still open (see readThrough).
    static std::vector<std::shared_ptr<const InputFile>> filesReadThrough();

    FileSystemOps& ops_;
    ReplacementOptions options_;
    std::filesystem::path target_;
    std::string name_;
    std::filesystem::path temporary_;
    int directory_ = -1;
    int original_ = -1;
    // The caller's, which Windows turns to the new file before the rename (see replaceOriginal).
    int readDescriptor_ = -1;
    struct stat originalStatus_ {};
    int fd_ = -1;
    bool unnamed_ = false;
    // The temporary file's name in the folder, while it has one.
    std::string temporaryName_;
    // Held while the temporary file has a name, so that a stop waits until it is gone.
    std::optional<stop::Deferral> named_;
    bool committed_ = false;
#if defined(_WIN32)
    // Makes a descriptor that reads the original read the new file instead.
    void turnToNewFile(int descriptor) const;
    // Opens the original for `access` and closes it again: refused when this user may not, or,
    // with sharingRefuses, when an open handle keeps that access out.
    void probe(unsigned long access, bool sharingRefuses) const;
#endif
    // The resolution of the path, kept while the file is replaced: on Windows, where the new file
    // is put in place by name, it holds every folder on the way so that none can be renamed.
    std::optional<TrustedPath> way_;
};

}  // namespace kq
