#include <memory>
#include <string>

#include "common/Exception.h"
#include "common/Failure.h"
#include "common/InputFile.h"
#include "common/PathText.h"
#include "common/SystemFiles.h"
#include "common/TempFile.h"
#include "filetag/FileTagOOXML.h"
#include "filetag/XmlPlatform.h"
#include "report/OoxmlModuleApi.h"

namespace {

struct ModuleTag {
    kq::filetag::XmlPlatformUse xml;
    // The parts a read extracts stay in memory while they are small, as in a scan: no file is
    // made for them, and an unusable temporary directory costs nothing but the largest parts.
    kq::ScopedTempFolder temporaries{kq::ScopedTempFolder::Holding::kSmallInMemory};
    kq::filetag::FileTagOOXML tag;
    std::string temporaryFileFailure;
    explicit ModuleTag(std::shared_ptr<const kq::InputFile> file) : tag(std::move(file)) {}
};

// In the program's words the reason crosses the module's C boundary as text.
std::string reasonOf(const kq::TempFileCreationException& failure) { return kq::failureOf(failure).detail; }

template <typename Record, typename Read>
int readRecord(void* handle, Record* record, Read read) {
    auto* module = static_cast<ModuleTag*>(handle);
    module->temporaryFileFailure.clear();
    try {
        return read(module->tag, *record) ? 1 : 0;
    } catch (const kq::TempFileCreationException& failure) {
        try {
            module->temporaryFileFailure = reasonOf(failure);
        } catch (...) {}
        return -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace

#define KQ_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

KQ_MODULE_EXPORT void* kqtagread_ooxml_open(int fd, const char* path) {
    int copy = kq::duplicateDescriptor(fd);
    if (copy < 0) return nullptr;
    std::shared_ptr<const kq::InputFile> file;
    try {
        // Checked again: the module trusts no descriptor it did not check.
        file = std::make_shared<kq::InputFile>(copy, kq::pathFromText(path));
    } catch (const kq::Exception&) {
        return nullptr;  // closed by the refusal
    } catch (...) {
        kq::closeDescriptor(copy);
        return nullptr;
    }
    try {
        return new ModuleTag(std::move(file));
    } catch (...) {
        return nullptr;
    }
}

KQ_MODULE_EXPORT int kqtagread_ooxml_version(void* tag, kq::filetag::IFileTag::VersionInfo* version) {
    return readRecord(tag, version, [](kq::filetag::FileTagOOXML& t, kq::filetag::IFileTag::VersionInfo& r) {
        return t.getVersion(r);
    });
}

KQ_MODULE_EXPORT int kqtagread_ooxml_size(void* tag, kq::filetag::IFileTag::LastOptimizedSize* size) {
    return readRecord(tag, size, [](kq::filetag::FileTagOOXML& t, kq::filetag::IFileTag::LastOptimizedSize& r) {
        return t.getLastOptimizedSize(r);
    });
}

KQ_MODULE_EXPORT int kqtagread_ooxml_settings(void* tag, kq::filetag::IFileTag::SettingsInfo* settings) {
    return readRecord(tag, settings, [](kq::filetag::FileTagOOXML& t, kq::filetag::IFileTag::SettingsInfo& r) {
        return t.getSettings(r);
    });
}

KQ_MODULE_EXPORT const char* kqtagread_ooxml_temporary_file_failure(void* tag) {
    const std::string& failure = static_cast<ModuleTag*>(tag)->temporaryFileFailure;
    return failure.empty() ? nullptr : failure.c_str();
}

KQ_MODULE_EXPORT void kqtagread_ooxml_close(void* tag) { delete static_cast<ModuleTag*>(tag); }
}
