#include "image/PixelMemory.h"

#include <malloc.h>

namespace kq::image {

// The C runtime has no aligned_alloc; its aligned blocks go back through _aligned_free.
void* allocateAligned(std::size_t alignment, std::size_t size) { return ::_aligned_malloc(size, alignment); }

void freeAligned(void* memory) { ::_aligned_free(memory); }

// Large pages need a privilege that programs do not hold; ordinary pages it is.
void preferHugePages(void*, std::size_t) {}

}  // namespace kq::image
