#pragma once

#include <cstddef>

namespace kq::image {

// The system's aligned allocation for pixel buffers; null when there is no memory.
void* allocateAligned(std::size_t alignment, std::size_t size);
void freeAligned(void* memory);
// Asks for huge pages behind a large buffer, where the system has them; a hint only.
void preferHugePages(void* memory, std::size_t size);

}  // namespace kq::image
