#pragma once

#include <deque>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kq {

struct TrustedPathWalk;

// Which symbolic links a path may pass through on its way to a file.
enum class LinkTrust {
    // only links the caller (the effective user) owns, in folders no one but the caller or root can
    // change; root follows root's links where no other user can rename them into the way
    kCallersOwn,
    kAny,   // every link, whoever owns it
    kNone,  // none: a link anywhere on the way is refused
};

// A path resolved one component at a time from descriptors, so that a link swapped into the way
// after a check cannot lead anywhere the check did not see: each component is opened with
// O_PATH | O_NOFOLLOW, a link is judged by the owners of the very link opened and of the folder
// holding it (fstat of those descriptors), read through it (readlinkat), and at most kMaxLinks
// links are followed. The last
// component's folder stays held, so whatever is done with the file afterwards is done in that
// folder by descriptor. The last component is never a link once resolved; it need not exist.
//
// On Windows a link is a name-surrogate reparse point (a symbolic link or a junction; cloud and
// deduplication placeholders are files). Each component is opened without following it, every
// folder on the way stays held, denying deletion, so that none of them can be renamed or replaced
// by a link while the write runs, and paths are full `\\?\` paths resolved lexically ("." and
// ".." as the system resolves them). kCallersOwn follows a link whose owner is the caller's user,
// which gives nobody else a right to rewrite, delete or re-permission it, in a folder owned by the
// caller (or the system, the administrators, TrustedInstaller) in which nobody else may add,
// delete or rename anything (common/windows/AccessJudgement, on the very link's handle, and on the
// folder opened again and checked to be the one held); it reads that link's own reparse data and
// walks its target a component at a time as any other path. kAny follows a link to its final path.
class TrustedPath {
public:
    // The refusal of a link that LinkTrust::kCallersOwn does not follow.
    static constexpr const char* kOthersLinkRefusal = "not following a link owned by another user";
    // The refusal of the caller's own link in a folder that someone else can change: its owner (or
    // anyone who may write it) could rename the link into the way the caller's path takes.
    static constexpr const char* kOthersFolderRefusal = "not following a link in a folder that is not the caller's";
    // The refusal of any link under LinkTrust::kNone.
    static constexpr const char* kAnyLinkRefusal = "not following a symbolic link";
    // The refusal on Windows of the caller's own link that another user may rewrite or delete
    // (its DACL lets them).
    static constexpr const char* kChangeableLinkRefusal = "not following a link that another user may change";
    // The refusal under LinkTrust::kCallersOwn on Windows of a name-surrogate reparse point that is
    // neither a symbolic link nor a junction, or leads outside the paths Win32 names.
    static constexpr const char* kReparsePointRefusal = "not following a symbolic link or junction";
    static constexpr int kMaxLinks = 40;
    // What LinkTrust::kCallersOwn lets through, in the words of a program's help (one paragraph,
    // lines under 100 characters, ending in a line break): it differs between the platforms.
    static const char* callersOwnRule();

    // Resolves `path` (relative paths from the working folder). Check ok() before using the rest.
    TrustedPath(const std::filesystem::path& path, LinkTrust trust);
    // Resolves a relative path from a folder held open (not taken over), whose path is `at`.
    TrustedPath(int start, const std::filesystem::path& at, const std::string& relative, LinkTrust trust);
    ~TrustedPath();
    TrustedPath(TrustedPath&& other) noexcept;
    TrustedPath& operator=(TrustedPath&&) = delete;
    TrustedPath(const TrustedPath&) = delete;
    TrustedPath& operator=(const TrustedPath&) = delete;

    bool ok() const { return error_ == 0 && refusal_.empty(); }
    // Why it failed: an errno (ENOENT for a folder on the way that is missing, ELOOP past
    // kMaxLinks), or a refusal in words naming the link and its owner.
    int error() const { return error_; }
    const std::string& refusal() const { return refusal_; }
    // The refusal's reason alone (one of the k...Refusal texts), without the link's path.
    const char* refusalReason() const { return refusalReason_; }
    // The refusal, or the system's text for the errno.
    std::string why() const;

    // The folder that holds the last component, by an O_PATH descriptor this object owns.
    int folder() const { return folder_; }
    // The last component's name in that folder; "." when the path ends in a folder reached by
    // ".." (or a link to one), which is then the folder itself.
    const std::string& name() const { return name_; }
    // The file's path with every link resolved: the names the walk went through, from /.
    const std::filesystem::path& resolved() const { return resolved_; }
    // lstat of the last component as it was when resolved; its st_mode is 0 when it does not exist.
    const struct stat& status() const { return status_; }

private:
    void start(const std::filesystem::path& path);
    void resolve(const std::string& path, LinkTrust trust);
    // The steps of the POSIX walk, each true while the walk goes on (false once it has arrived or
    // failed): up to the parent, the last component settled on unless it is a link, one component
    // entered or its link followed.
    bool climb();
    bool settleOnLast(const std::string& part);
    bool step(const std::string& part, LinkTrust trust, int& links, std::deque<std::string>& pending);
    void judgeLink(const struct stat& link, const std::string& part, LinkTrust trust, int& links);
    bool followLink(const std::string& target, std::deque<std::string>& pending);
    void arrive(const std::string& part, const struct stat& status);
    void arriveMissing(const std::string& part);
    void refuse(const char* reason, const std::string& what);

    int folder_ = -1;
    std::string name_;
    std::filesystem::path resolved_;
    struct stat status_ {};
    int error_ = 0;
    std::string refusal_;
    const char* refusalReason_ = "";
#if defined(_WIN32)
    void take(TrustedPathWalk& walk);
    // Every folder on the way above folder_, held so that none can be renamed: system handles.
    std::vector<void*> held_;
#endif
};

}  // namespace kq
