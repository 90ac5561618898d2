#include <memory>

#include "filetag/CreateFileTag.h"
#include "filetag/XmlPlatform.h"
#include "tools/kqtagread/FileTagReader.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq::tagwrite {

bool isOfficeDocument(const std::filesystem::path& file) {
    ExtensionKind kind = extensionKind(file);
    return kind == ExtensionKind::kWord || kind == ExtensionKind::kExcel || kind == ExtensionKind::kPowerPoint;
}

void writeOfficeTag(const TagRequest& request) {
    XmlPlatformUse xml;
    std::shared_ptr<IFileTag> tag = CreateFileTag(request.file);
    if (request.version) tag->SetVersion(*request.version);
    if (request.lastOptimizedSize) tag->SetLastOptimizedSize(*request.lastOptimizedSize);
    if (request.settings.any()) {
        IFileTag::SettingsInfo settings;
        tag->GetSettings(settings);
        request.settings.applyTo(settings);
        tag->SetSettings(settings);
    }
    tag->Write();
}

}  // namespace kq::tagwrite
