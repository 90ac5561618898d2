/*
 * Holds, as compile-time strings, the fixed names needed to edit a package's custom properties;
 * they are compared character for character, so the spelling must stay exact.
 */
#pragma once

// Names of the OOXML package parts and namespaces that the Office tag touches (ECMA-376).
namespace kq::filetag::package {

// A macro, because only string literals standing side by side are joined by the compiler; a
// constant could not be put in front of each path this way.
#define KQ_SCHEMA_HOST "http://schemas.openxmlformats.org"
inline constexpr const char* kCustomPropertiesNamespace = KQ_SCHEMA_HOST "/officeDocument/2006/custom-properties";
inline constexpr const char* kValueTypesNamespace = KQ_SCHEMA_HOST "/officeDocument/2006/docPropsVTypes";
inline constexpr const char* kRelationshipsNamespace = KQ_SCHEMA_HOST "/package/2006/relationships";
inline constexpr const char* kCustomPropertiesRelationshipType =
    KQ_SCHEMA_HOST "/officeDocument/2006/relationships/custom-properties";
inline constexpr const char* kSignatureOriginRelationshipType =
    KQ_SCHEMA_HOST "/package/2006/relationships/digital-signature/origin";
inline constexpr const char* kContentTypesNamespace = KQ_SCHEMA_HOST "/package/2006/content-types";
#undef KQ_SCHEMA_HOST

inline constexpr const char* kCustomPropertiesContentType =
    "application/vnd.openxmlformats-officedocument.custom-properties+xml";
// The DOM expects this namespace on attributes that declare a namespace.
inline constexpr const char* kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// Part names stand without a leading slash, as ZIP entries are named.
inline constexpr const char* kCustomPropertiesPart = "docProps/custom.xml";
inline constexpr const char* kRelationshipsPart = "_rels/.rels";
inline constexpr const char* kContentTypesPart = "[Content_Types].xml";

}  // namespace kq::filetag::package
