// Picture memory on Windows: plain memory, as large pages there need a
// privilege that programs are not given, kept whole until it is freed.
#include <cstdlib>
#include <new>

#include "bytes/picture_memory.hpp"

namespace mbm {

PictureMemory::PictureMemory(std::size_t bytes) : bytes_(bytes) {
    data_ = static_cast<std::uint8_t*>(std::malloc(bytes > 0 ? bytes : 1));
    if (!data_) throw std::bad_alloc();
}

PictureMemory::~PictureMemory() { std::free(data_); }

void PictureMemory::done_with(std::size_t) {}

}  // namespace mbm
