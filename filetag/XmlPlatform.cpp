#include "filetag/XmlPlatform.h"

#include <mutex>
#include <xercesc/util/PlatformUtils.hpp>

namespace kq::filetag {

namespace {

// The library itself is process-wide, so its use count is too.
std::mutex useMutex;
int useCount = 0;

}  // namespace

void XmlPlatform::acquire() {
    std::lock_guard lock(useMutex);
    if (useCount == 0) xercesc::XMLPlatformUtils::Initialize("en_US");
    ++useCount;
}

void XmlPlatform::release() {
    std::lock_guard lock(useMutex);
    if (useCount == 0) return;
    if (--useCount == 0) xercesc::XMLPlatformUtils::Terminate();
}

}  // namespace kq::filetag
