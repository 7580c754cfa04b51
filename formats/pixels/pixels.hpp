// The reference pixel path: rows of 8-bit RGBA pixels brought to a depth and
// packed into the bytes of an MBM or BMP row, and MBM rows unpacked back.
//
// Every conversion can go through rows of pixels: readers turn each row of a
// file into such a row, writers turn it into the bytes of the depth they
// write. The row kernels (row_kernels.hpp) turn bytes straight into bytes
// where they can, with the same result as this path, which the tests check
// for every kernel set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "pixels/colour.hpp"
#include "pixels/palettes.hpp"
#include "pixels/row_kernels.hpp"

namespace mbm {

// The largest width and height read or written.
constexpr std::uint32_t max_side = 32768;

// A band: rows [first, first + count), read, converted or dithered together
// (ordered_map.hpp says how bands and pieces differ).
struct RowBand {
    std::uint32_t first, count;
};

// Takes picture row y (0 = top) from a reader, which yields each row once.
using RowFn = std::function<void(std::uint32_t y, std::span<const Rgba> row)>;

// Gives a decoder the memory for the bytes of picture row y, which it asks
// for top-down, once a row; asking for row y says the rows before it are done.
using RowMemoryFn = std::function<std::uint8_t*(std::uint32_t y)>;

// Decodes every row of a picture once, top-down, each into the memory that
// `place` gives for it.
using DecodeRowsFn = std::function<void(const RowMemoryFn& place)>;

// How pixels are packed into rows. MBM rows put the leftmost of the pixels
// narrower than a byte in the least significant bits; BMP rows put it in the
// most significant ones. BMP files have no 2-bit or 12-bit depth that readers
// commonly take, so 2-bit grey goes into 4-bit cells there, and 12-bit colour
// into 24-bit pixels of exactly widened channels.
enum class RowFormat { mbm, bmp };

// The bits each pixel of this depth takes in a row.
std::uint32_t cell_bits(Depth depth, RowFormat format);

// Bytes of a row of `width` pixels of `cell` bits, padded to 32-bit words.
constexpr std::uint64_t row_bytes(std::uint64_t width, std::uint32_t cell) {
    return (width * cell + 31) / 32 * 4;
}

// Brings a row of pixels to `depth` and packs it into `out`, which holds
// exactly one row (see row_bytes); the padding is zeroed.
void encode_row(Depth depth, RowFormat format, std::span<const Rgba> pixels,
                std::span<std::uint8_t> out);

// Packs codes of `cell` bits, one a pixel (palette indexes, grey levels, or
// for 16-bit cells whole words), into `out`, which holds exactly one row;
// cells of 1, 2 and 4 bits share bytes in the order of `format`, 16-bit
// cells are little-endian words, and the padding is zeroed.
void pack_cells(std::span<const std::uint16_t> codes, std::uint32_t cell, RowFormat format,
                std::span<std::uint8_t> out);

// Unpacks a row of 24-bit pixels (blue, green, red), as BMP and MBM files
// store them, into as many pixels as `pixels` holds; they come out opaque.
void unpack_bgr(const std::uint8_t* row, std::span<Rgba> pixels);

// Unpacks a row of 32-bit pixels (blue, green, red, alpha); without alpha
// they come out opaque.
void unpack_bgra(const std::uint8_t* row, std::span<Rgba> pixels, bool alpha);

// Unpacks one MBM row of `depth` into pixels, as many as `pixels` holds.
// Colour without alpha comes out opaque.
void decode_mbm_row(Depth depth, const std::uint8_t* row, std::span<Rgba> pixels);

}  // namespace mbm
