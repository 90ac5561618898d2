#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/Exception.h"
#include "common/PathText.h"
#include "common/ProgramModule.h"
#include "filetag/FileTagOLE.h"
#include "report/OfficeTagSource.h"
#include "report/OoxmlModuleApi.h"

namespace kq::report {

namespace {

class ModuleUnavailable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The package module, loaded on first use from beside the program: where it is installed, then
// where the build puts it. Only these two places are tried, whatever the environment says.
class OoxmlModule {
public:
    static const OoxmlModule& instance() {
        static const OoxmlModule module;
        if (!module.module_) throw ModuleUnavailable("package reader not loaded");
        return module;
    }

    decltype(&kqtagread_ooxml_open) open = nullptr;
    decltype(&kqtagread_ooxml_version) version = nullptr;
    decltype(&kqtagread_ooxml_size) size = nullptr;
    decltype(&kqtagread_ooxml_settings) settings = nullptr;
    decltype(&kqtagread_ooxml_temporary_file_failure) temporaryFileFailure = nullptr;
    decltype(&kqtagread_ooxml_close) close = nullptr;

private:
    OoxmlModule() {
        std::string failure = "cannot find the package reader";
        module_ = ProgramModule::load({KQ_OOXML_MODULE_INSTALLED, KQ_OOXML_MODULE_BUILT}, failure);
        if (module_ && !(bind(open, "kqtagread_ooxml_open") && bind(version, "kqtagread_ooxml_version") &&
                         bind(size, "kqtagread_ooxml_size") && bind(settings, "kqtagread_ooxml_settings") &&
                         bind(temporaryFileFailure, "kqtagread_ooxml_temporary_file_failure") &&
                         bind(close, "kqtagread_ooxml_close"))) {
            module_.reset();
            failure = "the package reader is incomplete";
        }
        // Said once; the document's row then shows only what could be read without it.
        if (!module_) std::fprintf(stderr, "kqtagread: %s\n", failure.c_str());
    }

    template <typename Function>
    bool bind(Function& function, const char* name) {
        function = reinterpret_cast<Function>(module_->symbol(name));
        return function != nullptr;
    }

    // Never unloaded: the process ends soon after its last read.
    std::unique_ptr<ProgramModule> module_;
};

// A package's tag, read through the module. Reading only: kqtagread never writes.
class ModuleFileTag final : public filetag::IFileTag {
public:
    ModuleFileTag(const OoxmlModule& module, void* handle) : module_(module), handle_(handle) {}
    ~ModuleFileTag() override { module_.close(handle_); }
    ModuleFileTag(const ModuleFileTag&) = delete;
    ModuleFileTag& operator=(const ModuleFileTag&) = delete;

    bool getVersion(VersionInfo& value) override { return outcome(module_.version(handle_, &value)); }
    bool getLastOptimizedSize(LastOptimizedSize& value) override { return outcome(module_.size(handle_, &value)); }
    bool getSettings(SettingsInfo& value) override { return outcome(module_.settings(handle_, &value)); }
    void setVersion(const VersionInfo&) override { readOnly(); }
    void setLastOptimizedSize(const LastOptimizedSize&) override { readOnly(); }
    void setSettings(const SettingsInfo&) override { readOnly(); }
    void write() override { readOnly(); }

private:
    // A failed read ends the document's row where it stands, as a thrown one does in process.
    bool outcome(int result) const {
        if (result >= 0) return result == 1;
        if (const char* reason = module_.temporaryFileFailure(handle_)) {
            throw TempFileCreationException(Exception::text(reason));
        }
        throw std::runtime_error("package read failed");
    }
    [[noreturn]] static void readOnly() { throw std::logic_error("kqtagread reads packages only"); }

    const OoxmlModule& module_;
    void* handle_;
};

}  // namespace

OfficeTag openOfficeTag(const std::shared_ptr<const InputFile>& file) {
    OfficeTag opened;
    if (filetag::FileTagOLE::recognises(*file)) {
        opened.tag = std::make_shared<filetag::FileTagOLE>(file);
        return opened;
    }
    const OoxmlModule& module = OoxmlModule::instance();
    void* handle = module.open(file->descriptor(), pathText(file->path()).c_str());
    if (handle == nullptr) throw std::runtime_error("package not opened");
    try {
        opened.tag = std::make_shared<ModuleFileTag>(module, handle);
    } catch (...) {
        module.close(handle);
        throw;
    }
    return opened;
}

}  // namespace kq::report
