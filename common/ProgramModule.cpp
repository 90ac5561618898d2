#include "common/ProgramModule.h"

#include <climits>
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace kq {

namespace {

// The folder of the running program: /proc's link, or without /proc the name the program was
// started by, links resolved as /proc would.
std::string programFolder() {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path;
    if (length > 0) {
        path.assign(buffer, static_cast<std::size_t>(length));
    } else {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds the pointer as a number.
        const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        if (started == nullptr || ::realpath(started, buffer) == nullptr) return {};
        path = buffer;
    }
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::unique_ptr<ProgramModule> ProgramModule::load(std::initializer_list<const char*> relativeNames, std::string& why) {
    std::string folder = programFolder();
    for (const char* relative : relativeNames) {
        if (folder.empty()) break;
        std::string path = folder + "/" + relative;
        if (::access(path.c_str(), F_OK) != 0) continue;
        if (void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
            return std::unique_ptr<ProgramModule>(new ProgramModule(handle));
        }
        const char* error = ::dlerror();
        why = error ? error : path;
    }
    return nullptr;
}

void* ProgramModule::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace kq
