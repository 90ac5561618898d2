#pragma once

#include <string_view>

namespace kq::image {

// Where the image libraries' warnings (libjpeg's "Premature end of JPEG file") go on the
// calling thread: to standard error, one line each as the library itself prints them, unless a
// ScopedImageWarnings has taken them for a caller that says which file they are about.
class ImageWarningSink {
public:
    virtual ~ImageWarningSink() = default;
    virtual void warn(std::string_view message) = 0;
};

class ScopedImageWarnings {
public:
    explicit ScopedImageWarnings(ImageWarningSink& sink);
    ~ScopedImageWarnings();
    ScopedImageWarnings(const ScopedImageWarnings&) = delete;
    ScopedImageWarnings& operator=(const ScopedImageWarnings&) = delete;

private:
    ImageWarningSink* previous_;
};

// Hands a warning to this thread's sink, or writes it to standard error.
void emitImageWarning(std::string_view message);

}  // namespace kq::image
