// The limits that the MBM loader keeps to.
#pragma once

#include <cstdint>

namespace mbm_pixbuf {

// Thumbnailers run loaders on every file in a folder, so the loader takes
// less than the reader does: sides of at most 16384 pixels and 16 Mi pixels
// in all (64 MiB of RGBA), files of at most 10000 bitmaps (whose headers are
// all read), and no more than 128 MiB of file fed to it a piece at a time.
constexpr std::uint32_t max_side = 16384;
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 24;
constexpr std::uint32_t max_bitmaps = 10000;
constexpr std::uint64_t max_fed_bytes = std::uint64_t{1} << 27;

}  // namespace mbm_pixbuf
