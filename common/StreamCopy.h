#pragma once

#include <cstdint>

#include "common/InputStream.h"
#include "common/OutputStream.h"

namespace kq {

// Copies everything the input still holds through one 8192-byte buffer; returns the byte count.
int64_t copyStream(InputStream& input, OutputStream& output);

}  // namespace kq
