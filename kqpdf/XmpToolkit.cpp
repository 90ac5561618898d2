#include "kqpdf/XmpToolkit.h"

#include <exempi/xmp.h>

#include <mutex>
#include <string>

namespace kq {

namespace {

// The toolkit itself is process-wide, so its use count has to be too.
struct ToolkitUse {
    std::mutex mutex;
    int count = 0;
};

ToolkitUse& toolkitUse() {
    static ToolkitUse use;
    return use;
}

}  // namespace

bool XmpToolkit::acquire() {
    ToolkitUse& use = toolkitUse();
    std::lock_guard<std::mutex> lock(use.mutex);
    if (use.count > 0) {
        ++use.count;
        return true;
    }
    if (!xmp_init()) return false;
    // The registry lives until termination, so the tag prefix is registered once per start.
    XmpStringPtr registered = xmp_string_new();
    bool ok = registered != nullptr &&
              xmp_register_namespace(std::string(kTagNamespaceURI).c_str(), std::string(kTagPrefix).c_str(), registered);
    if (registered != nullptr) xmp_string_free(registered);
    if (!ok) {
        xmp_terminate();
        return false;
    }
    use.count = 1;
    return true;
}

void XmpToolkit::release() {
    ToolkitUse& use = toolkitUse();
    std::lock_guard<std::mutex> lock(use.mutex);
    if (use.count == 0) return;
    if (--use.count == 0) xmp_terminate();
}

}  // namespace kq
