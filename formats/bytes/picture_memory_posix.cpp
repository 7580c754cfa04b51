// Picture memory on POSIX systems: aligned to huge pages and, where the
// system has them, marked for them, as Linux takes huge pages only for
// memory so marked unless set to use them everywhere. The mark is a hint:
// memory without huge pages works the same.
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "bytes/picture_memory.hpp"

namespace mbm {
namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

}  // namespace

PictureMemory::PictureMemory(std::size_t bytes) {
    void* memory = nullptr;
    if (bytes < huge_page_bytes)
        memory = std::malloc(bytes > 0 ? bytes : 1);
    else if (posix_memalign(&memory, huge_page_bytes, bytes) != 0)
        memory = nullptr;
    if (!memory) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (bytes >= huge_page_bytes) madvise(memory, bytes, MADV_HUGEPAGE);
#endif
    data_ = static_cast<std::uint8_t*>(memory);
}

PictureMemory::~PictureMemory() { std::free(data_); }

}  // namespace mbm
