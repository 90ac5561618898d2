#include "filetag/ContentTypes.h"

#include "filetag/PackageNames.h"

namespace kq {

using namespace xercesc;
using xml::toXml;

ContentTypes::ContentTypes(ZipCompression& archive) : archive_(archive) {}

void ContentTypes::Load() {
    if (loaded_) return;
    archive_.open();
    archive_.extractEntry(package::kContentTypesPart, workingFile_);
    archive_.afterRead();
    document_ = ParseXMLFile(*this, workingFile_);
    for (DOMElement* element : ElementsByName(document_, toXml(package::kContentTypesNamespace), u"Override")) {
        if (GetAttributeValue(element->getAttributes(), "ContentType") == package::kCustomPropertiesContentType) {
            hasOverride_ = true;
            break;
        }
    }
    loaded_ = true;
}

bool ContentTypes::HasCustomPropertiesOverride() {
    Load();
    return hasOverride_;
}

void ContentTypes::AddCustomPropertiesOverride(const std::string& partName) {
    Load();
    if (hasOverride_) return;
    AddOverride(partName, package::kCustomPropertiesContentType);
    hasOverride_ = true;
}

void ContentTypes::AddOverride(const std::string& partName, const std::string& contentType, DOMElement* parent) {
    Load();
    if (parent == nullptr) parent = document_->getDocumentElement();
    DOMElement* element = document_->createElementNS(toXml(package::kContentTypesNamespace).c_str(), u"Override");
    element->setAttribute(u"ContentType", toXml(contentType).c_str());
    element->setAttribute(u"PartName", toXml(partName).c_str());
    parent->appendChild(element);
}

void ContentTypes::Save() {
    if (!loaded_) return;
    TempFile output;
    WriteXMLFile(document_, output.path());
    archive_.open();
    archive_.replaceEntry(output.path(), package::kContentTypesPart);
    archive_.afterWrite();
}

}  // namespace kq
