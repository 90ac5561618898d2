/*
 * Maps the user-defined properties of the custom properties part to shared records by name, and
 * rebuilds that part from the map. The first lookup fills the map from the archive; callers then
 * change records through the pointers they got, and save() removes the user-defined elements from
 * the part and appends one for each typed record. Properties under other format ids are not loaded
 * and are passed over by the removal. workingFile_ carries the part's XML from load() to save().
 */
#include "filetag/CustomProperties.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/Util.h"
#include "filetag/ContentTypes.h"
#include "filetag/PackageNames.h"
#include "filetag/XmlAccess.h"

namespace kq::filetag {

using namespace xercesc;
using xml::fromXml;
using xml::toXml;

namespace {

// Folds ASCII letters only, so the result does not depend on the locale. Sizes are compared first
// because this form of std::equal reads b for as long as a lasts.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool isUserDefined(DOMNode* element) {
    return equalsIgnoringCase(attributeValue(element->getAttributes(), "fmtid"),
                              CustomProperties::kUserDefinedFormatId);
}

// The value child in the value types namespace decides the type; the last one wins.
CustomProperty propertyFrom(DOMNode* element, const std::u16string& valueTypes) {
    CustomProperty property;
    for (DOMNode* child = element->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
        const XMLCh* uri = child->getNamespaceURI();
        if (uri == nullptr || valueTypes != uri) continue;
        property.type = fromXml(child->getLocalName());
        if (DOMNode* first = child->getFirstChild()) property.value = fromXml(first->getNodeValue());
    }
    return property;
}

// The decimal number after "rId", saturating at the 32-bit maximum; 0 without digits.
uint64_t relationshipNumber(const std::string& id) {
    // The min keeps substr from throwing on an id shorter than three characters. "rId12x" gives
    // 12, and "rId" or "rIdx" gives 0.
    std::string_view digits = std::string_view(id).substr(std::min<std::size_t>(3, id.size()));
    return util::saturatingDecimal<uint32_t>(digits.substr(0, digits.find_first_not_of("0123456789")));
}

}  // namespace

CustomProperties::CustomProperties(zip::ZipCompression& archive) : archive_(archive) {}

CustomProperties::~CustomProperties() = default;

void CustomProperties::load() {
    if (loaded_) return;
    archive_.open();
    // Filled locally and moved into properties_ at the end, so a part that fails to parse leaves
    // the object unloaded and the next call tries again.
    std::map<std::string, std::shared_ptr<CustomProperty>> found;
    if (archive_.hasEntry(package::kCustomPropertiesPart)) {
        archive_.extractEntry(package::kCustomPropertiesPart, workingFile_);
        XmlParser parser;
        DOMDocument* document = parseXmlFile(parser, workingFile_);
        DOMElement* root = document->getDocumentElement();
        if (root != nullptr) {
            std::u16string valueTypes = toXml(package::kValueTypesNamespace);
            for (DOMElement* element : elementsByName(root, toXml(package::kCustomPropertiesNamespace), u"property")) {
                if (!isUserDefined(element)) continue;
                // When a name occurs twice, the later element replaces the earlier one.
                found[attributeValue(element->getAttributes(), "name")] =
                    std::make_shared<CustomProperty>(propertyFrom(element, valueTypes));
            }
        }
    }
    archive_.afterRead();
    properties_ = std::move(found);
    loaded_ = true;
}

std::shared_ptr<CustomProperty> CustomProperties::getProperty(const std::string& name) {
    load();
    // operator[] adds a missing name with a null pointer, which is filled at once, so save() finds
    // a record behind every name.
    std::shared_ptr<CustomProperty>& slot = properties_[name];
    if (!slot) slot = std::make_shared<CustomProperty>();
    return slot;
}

bool CustomProperties::hasProperty(const std::string& name) {
    load();
    // A name that getProperty() was asked for counts as present from then on, even if the part
    // never had it.
    return properties_.contains(name);
}

void CustomProperties::addRelationship() {
    TempFile relationships;
    archive_.extractEntry(package::kRelationshipsPart, relationships);
    XmlParser parser;
    DOMDocument* document = parseXmlFile(parser, relationships);
    DOMElement* root = document->getDocumentElement();
    std::u16string namespaceUri = toXml(package::kRelationshipsNamespace);

    // Finds one past the highest number in use: rId1, rId7 and rIdA give 1, 7 and 0, so next goes
    // to 2, then 8, and stays 8. Counting in 64 bits lets a number saturated at 4294967295 be
    // followed by 4294967296 instead of wrapping to 0.
    uint64_t next = 1;
    for (DOMElement* element : elementsByName(root, namespaceUri, u"Relationship")) {
        std::string id = attributeValue(element->getAttributes(), "Id");
        if (id.rfind("rId", 0) != 0) continue;
        uint64_t number = relationshipNumber(id);
        if (number >= next) next = number + 1;
    }

    DOMElement* relationship = document->createElementNS(namespaceUri.c_str(), u"Relationship");
    relationship->setAttribute(u"Id", toXml("rId" + std::to_string(next)).c_str());
    relationship->setAttribute(u"Type", toXml(package::kCustomPropertiesRelationshipType).c_str());
    relationship->setAttribute(u"Target", toXml(package::kCustomPropertiesPart).c_str());
    root->appendChild(relationship);
    writeXmlFile(document, relationships.path());
    archive_.replaceEntry(relationships.path(), package::kRelationshipsPart);
}

void CustomProperties::save() {
    // Without a load the map is empty, and going on would strip the user-defined properties from
    // the part.
    if (!loaded_) return;
    archive_.open();
    if (!archive_.hasEntry(package::kCustomPropertiesPart)) {
        DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(u"Core");
        OwnedDocument created(
            implementation->createDocument(toXml(package::kCustomPropertiesNamespace).c_str(), u"Properties", nullptr));
        created->getDocumentElement()->setAttributeNS(toXml(package::kXmlnsNamespace).c_str(), u"xmlns:vt",
                                                      toXml(package::kValueTypesNamespace).c_str());
        // load() extracted nothing in this case, so the new empty part goes into workingFile_,
        // where the parse below expects it.
        writeXmlFile(created.get(), workingFile_.path());
        archive_.addEntry(workingFile_.path(), package::kCustomPropertiesPart);
        addRelationship();
        archive_.afterPartsAdded();
    }
    archive_.afterRead();

    {
        ContentTypes contentTypes(archive_);
        // Checked even when the part already existed, so a package that has the part but lacks its
        // content type gets that too.
        if (!contentTypes.hasCustomPropertiesOverride()) {
            contentTypes.addCustomPropertiesOverride(std::string("/") + package::kCustomPropertiesPart);
            contentTypes.save();
        }
    }

    XmlParser parser;
    DOMDocument* document = parseXmlFile(parser, workingFile_);
    DOMElement* root = document->getDocumentElement();
    std::u16string customNamespace = toXml(package::kCustomPropertiesNamespace);
    std::u16string valueTypes = toXml(package::kValueTypesNamespace);

    // Removal goes from the end, so that a property nested in another one leaves with it.
    std::vector<DOMElement*> elements = elementsByName(document, customNamespace, u"property");
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        DOMElement* element = *it;
        if (!isUserDefined(element)) continue;
        element->getParentNode()->removeChild(element);
    }

    int pid = kFirstPropertyId;
    for (const auto& [name, property] : properties_) {
        // Skipped before pid++, so the ids have no gap: with A and C typed and B untyped, A gets 2
        // and C gets 3.
        if (property->type.empty()) continue;
        DOMElement* element = document->createElementNS(customNamespace.c_str(), u"property");
        element->setAttribute(u"name", toXml(name).c_str());
        element->setAttribute(u"fmtid", toXml(kUserDefinedFormatId).c_str());
        element->setAttribute(u"pid", toXml(std::to_string(pid++)).c_str());
        DOMElement* value = document->createElementNS(valueTypes.c_str(), toXml("vt:" + property->type).c_str());
        value->appendChild(document->createTextNode(toXml(property->value).c_str()));
        element->appendChild(value);
        root->appendChild(element);
    }

    // The same file is reused, so another save() starts from the XML written here.
    writeXmlFile(document, workingFile_.path());
    archive_.open();
    archive_.replaceEntry(workingFile_.path(), package::kCustomPropertiesPart);
    archive_.afterWrite();
}

}  // namespace kq::filetag
