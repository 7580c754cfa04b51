// BMP files: reading their headers and rows, and writing them.
//
// Read: headers of 12, 16, 40, 52, 56, 64, 108 and 124 bytes; 1, 2, 4, 8,
// 16, 24 and 32 bits per pixel; uncompressed, RLE8 and RLE4 (pixels that the
// runs leave out are black; runs may go on into the row's padding);
// bit fields of any width and position; alpha in the fourth byte of 32-bit
// pixels without masks when any such byte is not 0; palettes shorter than
// the depth allows; rows bottom-up or top-down.
// Written: the forms that common readers take (see bmp_layout).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes/byte_io.hpp"
#include "files/picture_source.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// One colour channel of 16- and 32-bit pixels: (pixel & mask) >> shift is a
// value of `bits` bits. bits == 0: the channel is absent.
struct BitField {
    std::uint32_t mask = 0, shift = 0, bits = 0;
};

enum class BmpCoding {
    indexed,  // 1, 2, 4 or 8 bits: palette indexes
    rle8,     // compressed palette indexes
    rle4,
    bgr,         // 24 bits: blue, green, red
    bit_fields,  // 16 or 32 bits: red, green, blue and perhaps alpha fields
};

struct BmpInfo {
    std::uint32_t width = 0, height = 0;
    bool top_down = false;
    std::uint32_t bits = 0;  // per pixel, in the file
    BmpCoding coding = BmpCoding::indexed;
    std::array<BitField, 4> fields{};  // red, green, blue, alpha
    bool alpha = false;                // a non-zero alpha mask, or alpha in the fourth byte
    std::vector<Rgba> palette;         // at most 256 entries
    std::uint64_t data_offset = 0;     // pixel data, compressed or not
    std::uint64_t data_bytes = 0;
    std::uint32_t x_pixels_per_metre = 0, y_pixels_per_metre = 0;
};

// Reads and checks the headers and palette of a BMP file. Throws FormatError
// for anything it cannot read.
BmpInfo read_bmp_info(const ByteSource& file);

// Whether bands of rows can be read on their own (the data is uncompressed).
bool can_read_in_bands(const BmpInfo& info);

// Whether the pixels are 32 bits of blue, green, red and, with alpha, alpha
// bytes, the most common kind of 32-bit pixels, which rows can copy as bytes.
bool in_pixel_order(const BmpInfo& info);

// Reads the rows of a band (rows in the order the file holds them) and hands
// each to `take` once; compressed data is always read whole. Throws FormatError for
// data that does not agree with the headers (runs past the edge, indexes past
// the palette, truncation).
void read_bmp_rows(const ByteSource& file, const BmpInfo& info, RowBand band, const RowFn& take);

// Whether a file's first bytes are those of a BMP file ("BM").
bool looks_like_bmp(std::span<const std::uint8_t> head);

// A BMP file as a picture to pack (read_bmp_info, and its rows). Throws
// FormatError as read_bmp_info does.
PictureSource bmp_picture(const ByteSource& file);

// How a bitmap of some depth is written as a BMP file: a palette BMP for grey
// and 4- and 8-bit colour (2-bit grey as 4 bits, which readers take), 24 bits
// for 12-bit colour (each channel widened exactly) and 24-bit colour, 16 bits
// with 5-6-5 masks in a 108-byte header, 32 bits, and 32 bits with an alpha
// mask in a 108-byte header. A resolution above the most that the reader takes
// is written as that most.
struct BmpLayout {
    std::vector<std::uint8_t> headers;  // everything before the pixel data
    std::uint64_t row_bytes = 0;
    std::uint64_t file_bytes = 0;
};

// Throws FormatError when the picture is too large for a BMP file.
BmpLayout bmp_layout(Depth depth, std::uint32_t width, std::uint32_t height,
                     std::uint32_t x_pixels_per_metre, std::uint32_t y_pixels_per_metre);

}  // namespace mbm
