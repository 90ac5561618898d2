/*
 * Builds the XML parts of a minimal Word package by joining strings and returns them as archive
 * entries. Property elements from propertyXml or tagProperties go into customXml as its body, and
 * the result goes to wordPackage, which adds the part together with its content type. Nothing is
 * escaped or checked on the way, so callers must pass text that is already valid XML, and can
 * equally pass broken text on purpose.
 */
#pragma once

// Small OOXML packages for the tag tests, and a guard that holds the XML library.

#include <string>
#include <vector>

#include "filetag/XmlPlatform.h"
#include "support/TestArchive.h"

namespace kq::test {

// The default namespace of the custom part; the value elements inside a property use the vt
// prefix, bound to the namespace below.
inline const std::string kCustomNs = "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties";
inline const std::string kVtNs = "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes";
inline const std::string kUserFmtid = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}";

// The overrides are inserted as they are, just before the closing tag, so they must be complete
// elements.
inline std::string contentTypesXml(const std::string& overrides = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>" +
           overrides + "</Types>";
}

// Each id yields one relationship, all with the same type and target. An empty list gives a root
// element without children, and repeated ids are written as given.
inline std::string relationshipsXml(const std::vector<std::string>& ids = {"rId1"}) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const std::string& id : ids) {
        xml += "<Relationship Id=\"" + id +
               "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
               "Target=\"word/document.xml\"/>";
    }
    return xml + "</Relationships>";
}

// The type is the local name of the value element, such as lpwstr. Property ids in a custom part
// start at 2, hence the default; a caller that joins several properties has to number them itself.
inline std::string propertyXml(const std::string& name, const std::string& type, const std::string& value, int pid = 2,
                               const std::string& fmtid = kUserFmtid) {
    return "<property fmtid=\"" + fmtid + "\" pid=\"" + std::to_string(pid) + "\" name=\"" + name + "\"><vt:" + type +
           ">" + value + "</vt:" + type + "></property>";
}

inline std::string customXml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Properties xmlns=\"" + kCustomNs +
           "\" xmlns:vt=\"" + kVtNs + "\">" + body + "</Properties>";
}

// Part names in the content types start with a slash, while the archive entry for the same part is
// named without one.
inline const std::string kCustomOverride =
    "<Override PartName=\"/docProps/custom.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.custom-properties+xml\"/>";

// A Word package; with a custom properties part when custom is not empty.
inline std::vector<ArchiveEntry> wordPackage(const std::string& custom = "") {
    // The override depends on the same condition as the entry added below, so the content types
    // never name a custom part that isn't there. The relationships are the same in both cases and
    // lead to the document alone.
    std::vector<ArchiveEntry> entries = {
        {"[Content_Types].xml", contentTypesXml(custom.empty() ? "" : kCustomOverride)},
        {"_rels/.rels", relationshipsXml()},
        {"word/document.xml", "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>"},
    };
    if (!custom.empty()) entries.push_back({"docProps/custom.xml", custom});
    return entries;
}

// The arguments come as version, size, settings, but the properties are written as size, settings,
// version, with ids 2 to 4. The size is stored as text too, like the others.
inline std::string tagProperties(const std::string& version, const std::string& size, const std::string& settings) {
    return propertyXml("TrimoraLastOptimized", "lpwstr", size, 2) +
           propertyXml("TrimoraSettings", "lpwstr", settings, 3) + propertyXml("TrimoraVersion", "lpwstr", version, 4);
}

}  // namespace kq::test
