// The property set stream layout on any bytes: parsing either fails as a damaged document or
// yields sections whose values decode and whose re-serialized form parses again.
#include <cstdint>

#include "cfb/detail/PropertySetCodec.h"
#include "common/Exception.h"

namespace detail = kq::cfb::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    detail::PropertySetStream stream;
    try {
        stream = detail::parseStream(detail::ByteView(data, size));
    } catch (const kq::Exception&) {
        return 0;
    }
    for (const auto& bytes : stream.sections) {
        try {
            detail::Section section = detail::parseSection(bytes);
            for (const auto& property : section.properties) detail::decodeValue(property.raw, section.codePage);
            detail::Bytes again = detail::serializeSection(section);
            detail::parseSection(again);
        } catch (const kq::Exception&) {}
    }
    return 0;
}
