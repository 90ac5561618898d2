#include "image/all/JPEGMetadata.h"

#include "common/StreamCopy.h"
#include "common/TempFile.h"
#include "common/TempFileStreams.h"

// Exiv2 0.27 still spells its factory results as std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace kq::image {

JPEGMetadata::JPEGMetadata() = default;

JPEGMetadata::~JPEGMetadata() = default;

void JPEGMetadata::read(InputStream& stream) {
    TempFile copy;
    {
        TempFileOutputStream output(copy);
        copyStream(stream, output);
        // Said here: the destructor's own flush cannot say that the copy is short.
        output.flush();
    }
    Exiv2::Image::AutoPtr opened = Exiv2::ImageFactory::open(copy.path().string(), false);
    opened->readMetadata();
    // The metadata is now held in memory, so the copy may go when this returns.
    image_.reset(opened.release());
}

}  // namespace kq::image

#pragma GCC diagnostic pop
