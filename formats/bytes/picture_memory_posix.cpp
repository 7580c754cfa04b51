// Picture memory on POSIX systems: aligned to huge pages and, where the
// system has them, marked for them, as Linux takes huge pages only for
// memory so marked unless set to use them everywhere. The mark is a hint:
// memory without huge pages works the same. Only a window past the part
// given back is marked: a picture decoded in a few large steps (a flat one,
// whose file is small) would otherwise ask for a great many huge pages at
// once, which a busy system may have to compact its memory to find; the
// window's pages are given back as the rows are read, and found again. They
// are given back a whole huge page at a time, as giving back part of one
// would split it.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "bytes/picture_memory.hpp"

namespace mbm {
namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
constexpr std::size_t huge_window_bytes = std::size_t{16} << 20;

}  // namespace

PictureMemory::PictureMemory(std::size_t bytes) : bytes_(bytes) {
    void* memory = nullptr;
    if (bytes < huge_page_bytes)
        memory = std::malloc(bytes > 0 ? bytes : 1);
    else if (posix_memalign(&memory, huge_page_bytes, bytes) != 0)
        memory = nullptr;
    if (!memory) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(memory);
    done_with(0);
}

PictureMemory::~PictureMemory() { std::free(data_); }

void PictureMemory::done_with(std::size_t end) {
    if (bytes_ < huge_page_bytes) return;
    std::size_t to = std::min(end, bytes_) / huge_page_bytes * huge_page_bytes;
    if (to > given_back_) {
        // Pages given back read as zeros when touched again.
        madvise(data_ + given_back_, to - given_back_, MADV_DONTNEED);
        given_back_ = to;
    }
#ifdef MADV_HUGEPAGE
    std::size_t window_end = std::min(bytes_, given_back_ + huge_window_bytes);
    if (window_end > marked_) {
        madvise(data_ + marked_, window_end - marked_, MADV_HUGEPAGE);
        marked_ = window_end;
    }
#endif
}

}  // namespace mbm
