#include "image/ImageWarnings.h"

#include <cstdio>

namespace kq::image {

namespace {

// Per thread, so that each scanning worker hears only its own file's warnings.
thread_local ImageWarningSink* currentSink = nullptr;

}  // namespace

ScopedImageWarnings::ScopedImageWarnings(ImageWarningSink& sink) : previous_(currentSink) { currentSink = &sink; }

ScopedImageWarnings::~ScopedImageWarnings() { currentSink = previous_; }

void emitImageWarning(std::string_view message) {
    if (currentSink != nullptr) {
        currentSink->warn(message);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace kq::image
