/*
 * Makes a temporary folder, holds a descriptor to it, and empties and removes it at the end. A
 * library writes by path, while copying and clearing go through the descriptor. A file must be
 * complete before copyTo is called, and copied before the object goes.
 */
#include "tools/kqtagreport/ScratchFolder.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kq::audit {

namespace {

[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

ScratchFolder::ScratchFolder() {
    std::error_code ignored;
    std::string base = std::filesystem::temp_directory_path(ignored).string();
    if (base.empty()) base = "/tmp";
    std::string name = base + (base.ends_with('/') ? "" : "/") + "kqvXXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) fail(errno);
    path_ = buffer.data();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        // Saved first because rmdir may change errno. The folder is removed here since a throwing
        // constructor gets no destructor call.
        int error = errno;
        ::rmdir(path_.c_str());
        fail(error);
    }
}

ScratchFolder::~ScratchFolder() {
    // Whatever the library left, by the folder's descriptor; nothing in it is anyone else's.
    int listing = ::dup(fd_);
    DIR* folder = listing < 0 ? nullptr : ::fdopendir(listing);
    if (folder == nullptr && listing >= 0) ::close(listing);
    if (folder != nullptr) {
        std::vector<std::string> names;
        // Names are collected before deletion, because removing entries during readdir could
        // affect the listing. The listing runs on a duplicate, as closedir closes its descriptor
        // and unlinkat still needs fd_.
        while (dirent* entry = ::readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        ::closedir(folder);
        for (const std::string& name : names) ::unlinkat(fd_, name.c_str(), 0);
    }
    ::close(fd_);
    ::rmdir(path_.c_str());
}

void ScratchFolder::copyTo(const std::string& name, OutputFile& out) const {
    Descriptor file{::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) fail(errno);
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data came, so it is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(errno);
        if (got == 0) break;
        out.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        if (out.pipeClosed()) break;
    }
}

}  // namespace kq::audit
