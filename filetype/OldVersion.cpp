/*
 * Throws when a stream named "PP40" or "Header" opens; a normal return means that neither did.
 */
#include "filetype/OldVersion.h"

#include "common/Exception.h"
#include "filetype/OLEStream.h"

namespace kq::filetype {

OldVersion::OldVersion(const OLEStorage& storage) {
    OLEStream probe;
    if (probe.open(storage, "PP40") || probe.open(storage, "Header")) {
        throw OldVersionException(Exception::text("Old version of PowerPoint"));
    }
}

}  // namespace kq::filetype
