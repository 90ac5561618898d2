#pragma once

#include <string_view>

namespace kq::pdf {

// The process-wide XMP toolkit behind a use count: the first acquire initialises it, the last
// release terminates it. Safe when calls overlap from several threads.
class XmpToolkit {
public:
    static bool acquire();
    static void release();
};

// The toolkit's C interface prints every error it catches on std::cerr, and a damaged packet is
// an ordinary input here. While one of these lives, std::cerr discards its output; the first
// to come mutes the stream and the last to go restores it, so overlapping calls are safe. Nothing
// else in this project writes to std::cerr.
class XmpErrorsMuted {
public:
    XmpErrorsMuted();
    ~XmpErrorsMuted();
    XmpErrorsMuted(const XmpErrorsMuted&) = delete;
    XmpErrorsMuted& operator=(const XmpErrorsMuted&) = delete;
};

// The namespace of the tag property. Files carry it, so it never changes.
inline constexpr std::string_view kTagNamespaceURI = "http://ns.trimora.com/pdf/tagging/";
inline constexpr std::string_view kTagPrefix = "kqvlPDF";
// The XMP property name, also the Info dictionary key.
inline constexpr std::string_view kTagPropertyName = "kqvlTag";

}  // namespace kq::pdf
