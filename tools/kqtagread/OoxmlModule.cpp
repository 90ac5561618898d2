#include <memory>

#include "filetag/FileTagOOXML.h"
#include "filetag/XmlPlatform.h"
#include "tools/kqtagread/OoxmlModuleApi.h"

namespace {

struct ModuleTag {
    kq::XmlPlatformUse xml;
    kq::FileTagOOXML tag;
    explicit ModuleTag(const char* path) : tag(path) {}
};

template <typename Record, typename Read>
int readRecord(void* handle, Record* record, Read read) {
    try {
        return read(static_cast<ModuleTag*>(handle)->tag, *record) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace

#define KQ_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

KQ_MODULE_EXPORT void* kqtagread_ooxml_open(const char* path) {
    try {
        return new ModuleTag(path);
    } catch (...) {
        return nullptr;
    }
}

KQ_MODULE_EXPORT int kqtagread_ooxml_version(void* tag, kq::IFileTag::VersionInfo* version) {
    return readRecord(tag, version, [](kq::FileTagOOXML& t, kq::IFileTag::VersionInfo& r) { return t.GetVersion(r); });
}

KQ_MODULE_EXPORT int kqtagread_ooxml_size(void* tag, kq::IFileTag::LastOptimizedSize* size) {
    return readRecord(
        tag, size, [](kq::FileTagOOXML& t, kq::IFileTag::LastOptimizedSize& r) { return t.GetLastOptimizedSize(r); });
}

KQ_MODULE_EXPORT int kqtagread_ooxml_settings(void* tag, kq::IFileTag::SettingsInfo* settings) {
    return readRecord(tag, settings,
                      [](kq::FileTagOOXML& t, kq::IFileTag::SettingsInfo& r) { return t.GetSettings(r); });
}

KQ_MODULE_EXPORT void kqtagread_ooxml_close(void* tag) { delete static_cast<ModuleTag*>(tag); }
}
