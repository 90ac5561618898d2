#pragma once

namespace kq::filetag {

// Counted uses of the XML library: the first use initialises Xerces-C (locale "en_US"),
// the last one terminates it. Safe to call from several threads.
class XmlPlatform {
public:
    static void acquire();
    static void release();
};

// Holds one use for its lifetime.
class XmlPlatformUse {
public:
    XmlPlatformUse() { XmlPlatform::acquire(); }
    ~XmlPlatformUse() { XmlPlatform::release(); }
    XmlPlatformUse(const XmlPlatformUse&) = delete;
    XmlPlatformUse& operator=(const XmlPlatformUse&) = delete;
};

}  // namespace kq::filetag
