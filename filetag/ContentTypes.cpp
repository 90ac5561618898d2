/*
 * Parses the package's content types part into a DOM on first use and notes whether some Override
 * declares the custom properties type. The query and both add methods load on demand and work on
 * that one DOM, so they can come in any order; save() writes it to a temporary file that replaces
 * the archive entry.
 */
#include "filetag/ContentTypes.h"

#include "filetag/PackageNames.h"

namespace kq::filetag {

using namespace xercesc;
using xml::toXml;

ContentTypes::ContentTypes(zip::ZipCompression& archive) : archive_(archive) {}

void ContentTypes::load() {
    if (loaded_) return;
    archive_.open();
    archive_.extractEntry(package::kContentTypesPart, workingFile_);
    archive_.afterRead();
    document_ = parseXmlFile(*this, workingFile_);
    for (DOMElement* element : elementsByName(document_, toXml(package::kContentTypesNamespace), u"Override")) {
        if (attributeValue(element->getAttributes(), "ContentType") == package::kCustomPropertiesContentType) {
            hasOverride_ = true;
            break;
        }
    }
    loaded_ = true;
}

bool ContentTypes::hasCustomPropertiesOverride() {
    load();
    return hasOverride_;
}

void ContentTypes::addCustomPropertiesOverride(const std::string& partName) {
    load();
    if (hasOverride_) return;
    addOverride(partName, package::kCustomPropertiesContentType);
    hasOverride_ = true;
}

void ContentTypes::addOverride(const std::string& partName, const std::string& contentType, DOMElement* parent) {
    // The load has to come before the default parent is chosen, as document_ is null until then.
    load();
    if (parent == nullptr) parent = document_->getDocumentElement();
    DOMElement* element = document_->createElementNS(toXml(package::kContentTypesNamespace).c_str(), u"Override");
    element->setAttribute(u"ContentType", toXml(contentType).c_str());
    element->setAttribute(u"PartName", toXml(partName).c_str());
    parent->appendChild(element);
}

void ContentTypes::save() {
    // Nothing was parsed, so there is no document to write back.
    if (!loaded_) return;
    TempFile output;
    writeXmlFile(document_, output.path());
    archive_.open();
    archive_.replaceEntry(output.path(), package::kContentTypesPart);
    archive_.afterWrite();
}

}  // namespace kq::filetag
