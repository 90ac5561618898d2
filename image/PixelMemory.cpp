/*
 * Wraps aligned_alloc, free and madvise for pixel buffers. The result of madvise is ignored, since
 * the buffer works without huge pages.
 */
#include "image/PixelMemory.h"

#include <cstdlib>
#include <sys/mman.h>

namespace kq::image {

void* allocateAligned(std::size_t alignment, std::size_t size) { return std::aligned_alloc(alignment, size); }

void freeAligned(void* memory) { std::free(memory); }

void preferHugePages(void* memory, std::size_t size) { ::madvise(memory, size, MADV_HUGEPAGE); }

}  // namespace kq::image
