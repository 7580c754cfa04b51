// The headers of BMP files, as named sizes, offsets and values that the
// reader and the writer both use. Fields are little-endian; offsets in the
// info header count from its start, just after the file header.
//
//   file header (14 bytes): "BM", the file's size, two reserved words, the
//     offset of the pixel data
//   info header (12 to 124 bytes; its size, its first field, tells its kind)
//   bit-field masks after a 40-byte header, where there are any
//   palette: blue, green, red and a zero byte each (three bytes after a
//     12-byte header)
//   pixel data, rows bottom-up (top-down when the height is negative)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mbm::bmp_headers {

constexpr std::uint32_t file_header_bytes = 14;
constexpr std::uint8_t signature_bytes[2] = {'B', 'M'};
namespace file_field {
constexpr std::uint32_t signature = 0;     // "BM"
constexpr std::uint32_t file_size = 2;     // 32 bits
constexpr std::uint32_t reserved = 6;      // two 16-bit words
constexpr std::uint32_t data_offset = 10;  // 32 bits
}  // namespace file_field

// The sizes of the info header, which tell its kind.
constexpr std::uint32_t core_header_bytes = 12;       // OS/2 1.x: 16-bit sides, 3-byte palette
constexpr std::uint32_t os2_short_header_bytes = 16;  // OS/2 2.x, cut short
constexpr std::uint32_t info_header_bytes = 40;       // the common one
constexpr std::uint32_t v2_header_bytes = 52;         // and the red, green, blue masks
constexpr std::uint32_t v3_header_bytes = 56;         // and the alpha mask
constexpr std::uint32_t os2_header_bytes = 64;        // OS/2 2.x whole
constexpr std::uint32_t v4_header_bytes = 108;        // and colour space and gamma
constexpr std::uint32_t v5_header_bytes = 124;        // and an ICC profile
constexpr std::uint32_t header_sizes[] = {
    core_header_bytes, os2_short_header_bytes, info_header_bytes, v2_header_bytes,
    v3_header_bytes,   os2_header_bytes,       v4_header_bytes,   v5_header_bytes};

// The fields of a 12-byte header: 16-bit words after the size.
namespace core_field {
constexpr std::uint32_t header_size = 0;  // 32 bits
constexpr std::uint32_t width = 4, height = 6, planes = 8, bits = 10;
}  // namespace core_field

// The fields of every longer header, as far as it reaches: 32-bit words but
// the planes and bits.
namespace info_field {
constexpr std::uint32_t header_size = 0;
constexpr std::uint32_t width = 4, height = 8;   // signed
constexpr std::uint32_t planes = 12, bits = 14;  // 16 bits each
constexpr std::uint32_t compression = 16, image_bytes = 20;
constexpr std::uint32_t x_pixels_per_metre = 24, y_pixels_per_metre = 28;  // signed
constexpr std::uint32_t colours = 32, important_colours = 36;
// From 52 bytes on: the red, green and blue masks; from 56, the alpha mask.
constexpr std::uint32_t masks = 40;
// From 108 bytes on: the colour space, its end points and gamma.
constexpr std::uint32_t colour_space = 56, end_points = 60, gamma = 96;
}  // namespace info_field

// Masks that stand after a 40-byte header (three, or four with alpha), and
// in the header from 52 bytes on.
constexpr std::uint32_t mask_bytes_each = 4;

// The file header and the largest info header, with room for four masks.
constexpr std::size_t head_bytes = file_header_bytes + v5_header_bytes + 4 * mask_bytes_each;

// Bit-field masks: red, green, blue, alpha.
using Masks = std::array<std::uint32_t, 4>;
constexpr Masks masks_x555 = {0x7C00, 0x03E0, 0x001F, 0};           // 16 bits uncompressed
constexpr Masks masks_x888 = {0xFF0000, 0xFF00, 0xFF, 0};           // 32 bits uncompressed
constexpr Masks masks_8888 = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};  // 32 bits with alpha
constexpr Masks masks_565 = {0xF800, 0x07E0, 0x001F, 0};            // 16-bit pixels as written

// The colour space of a 108-byte header: 'sRGB', plain sRGB colours; the
// end points and gamma after it are not used.
constexpr std::uint32_t srgb_colour_space = 0x73524742;
static_assert(info_field::end_points + 36 + 12 == v4_header_bytes);

// The compression field's values.
enum : std::uint32_t {
    bi_rgb = 0,
    bi_rle8 = 1,
    bi_rle4 = 2,
    bi_bitfields = 3,
    bi_jpeg = 4,
    bi_png = 5,
    bi_alphabitfields = 6
};

}  // namespace mbm::bmp_headers
