// The Office write targets' common steps: the fuzz tag written through the accessor, and read
// back exactly.
#pragma once

#include <filesystem>
#include <memory>

#include "common/InputFile.h"
#include "filetag/CreateFileTag.h"
#include "fuzz/WriteFuzzSupport.h"

namespace kq::fuzz {

// False when the write failed, whatever it threw. As kqtagwrite writes: read and rewritten from
// the document opened once.
inline bool writeOfficeTag(const std::filesystem::path& document) {
    try {
        std::shared_ptr<filetag::IFileTag> tag = filetag::createFileTag(std::make_shared<const InputFile>(document));
        tag->setVersion(fuzzVersion());
        tag->setLastOptimizedSize(fuzzSize());
        tag->setSettings(fuzzSettings());
        tag->write();
        return true;
    } catch (...) {
        return false;
    }
}

inline void expectOfficeTagReadsBack(const std::filesystem::path& document) {
    filetag::IFileTag::VersionInfo version;
    filetag::IFileTag::LastOptimizedSize lastSize;
    filetag::IFileTag::SettingsInfo settings;
    bool read = false;
    try {
        std::shared_ptr<filetag::IFileTag> reread = filetag::createFileTag(document);
        KQ_WRITE_PROMISE(reread->getVersion(version) && version == fuzzVersion(), "the version reads back");
        KQ_WRITE_PROMISE(reread->getLastOptimizedSize(lastSize) && lastSize == fuzzSize(), "the size reads back");
        KQ_WRITE_PROMISE(reread->getSettings(settings) && settings == fuzzSettings(), "the settings read back");
        read = true;
    } catch (...) {}
    KQ_WRITE_PROMISE(read, "a document that was written reads back");
}

}  // namespace kq::fuzz
