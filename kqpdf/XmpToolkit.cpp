/*
 * Keeps two process-wide states that overlapping callers share: whether the XMP toolkit is
 * initialised, and whether std::cerr is muted. Each has a count under its own mutex; the first
 * user makes the change and the last one undoes it. Every successful acquire() needs one
 * release().
 */
#include "kqpdf/XmpToolkit.h"

#include <exempi/xmp.h>

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace kq::pdf {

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

class DiscardingBuffer : public std::streambuf {
protected:
    // Anything but end-of-file counts as success, so the stream does not turn bad while it is
    // muted.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char_type*, std::streamsize count) override { return count; }
};

struct ErrorStreamMute {
    std::mutex mutex;
    int users = 0;
    std::streambuf* saved = nullptr;
    // Exchanging a stream's buffer clears its state, so the state is kept here.
    std::ios_base::iostate savedState = std::ios_base::goodbit;
    DiscardingBuffer discard;
};

ErrorStreamMute& errorStreamMute() {
    static ErrorStreamMute mute;
    return mute;
}

}  // namespace

XmpErrorsMuted::XmpErrorsMuted() {
    ErrorStreamMute& mute = errorStreamMute();
    std::lock_guard<std::mutex> lock(mute.mutex);
    if (mute.users++ == 0) {
        mute.savedState = std::cerr.rdstate();
        mute.saved = std::cerr.rdbuf(&mute.discard);
    }
}

XmpErrorsMuted::~XmpErrorsMuted() {
    ErrorStreamMute& mute = errorStreamMute();
    std::lock_guard<std::mutex> lock(mute.mutex);
    if (--mute.users == 0) {
        std::cerr.rdbuf(mute.saved);
        // Has to follow the exchange of the buffer, which would otherwise wipe the restored state.
        std::cerr.clear(mute.savedState);
    }
}

bool XmpToolkit::acquire() {
    ToolkitUse& use = toolkitUse();
    // Held through the whole start-up, so a second caller waits until the toolkit is ready.
    std::lock_guard<std::mutex> lock(use.mutex);
    if (use.count > 0) {
        ++use.count;
        return true;
    }
    XmpErrorsMuted muted;
    if (!xmp_init()) return false;
    // The registry lives until termination, so the tag prefix is registered once per start.
    XmpStringPtr registered = xmp_string_new();
    bool ok = registered != nullptr && xmp_register_namespace(std::string(kTagNamespaceURI).c_str(),
                                                              std::string(kTagPrefix).c_str(), registered);
    if (registered != nullptr) xmp_string_free(registered);
    if (!ok) {
        // The count is still 0, so no release() would undo the initialisation; the next acquire()
        // starts afresh.
        xmp_terminate();
        return false;
    }
    use.count = 1;
    return true;
}

void XmpToolkit::release() {
    ToolkitUse& use = toolkitUse();
    std::lock_guard<std::mutex> lock(use.mutex);
    // A release without a matching acquire does nothing.
    if (use.count == 0) return;
    if (--use.count == 0) xmp_terminate();
}

}  // namespace kq::pdf
