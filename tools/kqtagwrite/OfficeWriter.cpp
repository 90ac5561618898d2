#include <memory>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "common/Exception.h"
#include "filetag/CreateFileTag.h"
#include "filetag/XmlAccess.h"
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
    // The library's own exceptions hold its memory, so they become ours before the library
    // is terminated.
    try {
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
    } catch (const xercesc::SAXException& e) {
        throw kqXMLException(Exception::text(xml::fromXml(e.getMessage())));
    } catch (const xercesc::XMLException& e) {
        throw kqXMLException(Exception::text(xml::fromXml(e.getMessage())));
    } catch (const xercesc::DOMException& e) {
        throw kqDOMException(Exception::text(xml::fromXml(e.getMessage())));
    }
}

}  // namespace kq::tagwrite
