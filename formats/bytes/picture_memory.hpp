// Memory for the bytes of a picture decoded whole: tens of MiB written once,
// row by row, and read once soon after. Its bytes are not zeroed. Where the
// system allows, it is asked for in huge pages, so that writing it takes a
// page fault every 2 MiB rather than every 4 KiB (those faults otherwise
// cost as much as a sixth of the time it takes to decode a photo), and the
// part read already is given back as it goes, so that little of it is
// resident at once. Each platform implements it in a file of its own
// (picture_memory_posix.cpp, picture_memory_windows.cpp).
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

    // Says that the bytes before `end` are used no more: the system may take
    // their memory back, and they hold anything after.
    void done_with(std::size_t end);

  private:
    std::uint8_t* data_;
    std::size_t bytes_;
    // Kept by the platform's layer: the bytes before given_back_ are given
    // back, and those before marked_ asked for in huge pages.
    std::size_t given_back_ = 0, marked_ = 0;
};

}  // namespace mbm
