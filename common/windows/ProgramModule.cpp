#include "common/ProgramModule.h"

#include <filesystem>
#include <string>
#include <windows.h>

#include "common/windows/Win32Files.h"

namespace kq {

namespace {

// The folder of the running program, from the system's own record of its file.
std::filesystem::path programFolder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
    return std::filesystem::path(name).parent_path();
}

}  // namespace

// Loaded by full name, and its own imports searched for beside it and in the system's folder
// only, never in the current folder or on PATH.
std::unique_ptr<ProgramModule> ProgramModule::load(std::initializer_list<const char*> relativeNames, std::string& why) {
    std::filesystem::path folder = programFolder();
    for (const char* relative : relativeNames) {
        if (folder.empty()) break;
        std::filesystem::path path = folder / win32::widen(relative);
        const std::wstring& name = path.native();
        if (::GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        HMODULE handle =
            ::LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (handle != nullptr) return std::unique_ptr<ProgramModule>(new ProgramModule(handle));
        why = win32::win32Message(::GetLastError());
    }
    return nullptr;
}

void* ProgramModule::symbol(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace kq
