#pragma once

#include <string_view>

namespace kq {

// The process-wide XMP toolkit behind a use count: the first acquire initialises it, the last
// release terminates it. Safe when calls overlap from several threads.
class XmpToolkit {
public:
    static bool acquire();
    static void release();
};

// The namespace of the tag property. Files carry it, so it never changes.
inline constexpr std::string_view kTagNamespaceURI = "http://ns.trimora.com/pdf/tagging/";
inline constexpr std::string_view kTagPrefix = "kqvlPDF";
// The XMP property name, also the Info dictionary key.
inline constexpr std::string_view kTagPropertyName = "kqvlTag";

}  // namespace kq
