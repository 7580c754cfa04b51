// The headers of MBM multi-bitmap files, as named sizes, offsets and values
// that the reader, the writer and the image loader all use. Every field is a
// 32-bit little-endian word.
//
//   file header (20 bytes, at 0): four identifying words, the offset of the
//     trailer
//   bitmaps, each a 40-byte header and its pixel data
//   trailer: the number of bitmaps, then the offset of each one's header
#pragma once

#include <cstdint>

namespace mbm {

constexpr std::uint32_t mbm_file_header_bytes = 20;
namespace mbm_file_field {
constexpr std::uint32_t first_identifier = 0, second_identifier = 4, third_identifier = 8;
constexpr std::uint32_t identifier_check = 12, trailer_offset = 16;
}  // namespace mbm_file_field

// The identifying words' values, first to fourth.
constexpr std::uint32_t mbm_first_identifier = 0x10000037;
constexpr std::uint32_t mbm_multi_bitmap_identifier = 0x10000042;
constexpr std::uint32_t mbm_third_identifier = 0;
constexpr std::uint32_t mbm_identifier_check = 0x47396439;

constexpr std::uint32_t mbm_bitmap_header_bytes = 40;
namespace mbm_bitmap_field {
constexpr std::uint32_t bitmap_bytes = 0;  // the header and the pixel data
constexpr std::uint32_t header_bytes = 4;  // always 40
constexpr std::uint32_t width = 8, height = 12;
constexpr std::uint32_t width_twips = 16, height_twips = 20;
constexpr std::uint32_t bits = 24, colour = 28;  // the depth
constexpr std::uint32_t palette = 32;            // always 0: no stored palette
constexpr std::uint32_t compression = 36;
}  // namespace mbm_bitmap_field

namespace mbm_trailer_field {
constexpr std::uint32_t count = 0, offsets = 4;
}  // namespace mbm_trailer_field
constexpr std::uint32_t mbm_trailer_entry_bytes = 4;

}  // namespace mbm
