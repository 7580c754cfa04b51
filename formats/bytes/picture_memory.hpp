// Memory for the bytes of a picture decoded whole: tens of MiB written once,
// row by row. Its bytes are not zeroed. Where the system allows, it is
// asked for in huge pages, so that writing it takes a page fault every
// 2 MiB rather than every 4 KiB; those faults otherwise cost as much as a
// sixth of the time it takes to decode a photo. Each platform implements it
// in a file of its own (picture_memory_posix.cpp, picture_memory_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mbm {

class PictureMemory {
  public:
    // Throws std::bad_alloc when the memory cannot be had.
    explicit PictureMemory(std::size_t bytes);
    ~PictureMemory();
    PictureMemory(const PictureMemory&) = delete;
    PictureMemory& operator=(const PictureMemory&) = delete;

    std::uint8_t* data() const { return data_; }

  private:
    std::uint8_t* data_;
};

}  // namespace mbm
