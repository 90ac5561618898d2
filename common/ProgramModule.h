#pragma once

#include <initializer_list>
#include <memory>
#include <string>

namespace kq {

// A module of the program loaded from the program's own folder and never unloaded: only the
// names given, relative to that folder, are tried, whatever the environment says.
class ProgramModule {
public:
    // The first of the names that exists and loads; null with why in a few words otherwise.
    static std::unique_ptr<ProgramModule> load(std::initializer_list<const char*> relativeNames, std::string& why);
    ~ProgramModule() = default;
    ProgramModule(const ProgramModule&) = delete;
    ProgramModule& operator=(const ProgramModule&) = delete;

    // The address of an exported function, or null.
    void* symbol(const char* name) const;

private:
    explicit ProgramModule(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace kq
