// The run-length schemes of MBM bitmaps, for writing: the scheme that goes
// with each depth, and the encoder that turns uncompressed pixel data into
// runs that expand to exactly those bytes again.
//
// Schemes 1, 3, 4 and 5 work on items of 1, 2, 3 and 4 bytes: a signed
// control byte c, then for 0 <= c <= 127 one item that stands c + 1 times,
// for c < 0 the next -c items as they are. Scheme 2 works on 16-bit
// little-endian words: the top 4 bits are the run length less one, the low
// 12 bits the value. Items run on across the ends of rows: the data is one
// stream, padding included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pixels/row_kernels.hpp"

namespace mbm {

// The values of a bitmap header's compression field.
namespace mbm_compression {
constexpr std::uint32_t none = 0;
constexpr std::uint32_t byte_runs = 1;
constexpr std::uint32_t runs_12_bit = 2;
constexpr std::uint32_t runs_16_bit = 3;
constexpr std::uint32_t runs_24_bit = 4;
constexpr std::uint32_t runs_32_bit = 5;
}  // namespace mbm_compression

// The scheme that goes with a depth of `bits` bits per pixel: byte runs for
// 1, 2, 4 and 8 bits, and the runs of their own size for 12, 16, 24 and 32.
std::uint32_t runs_for(std::uint32_t bits);

// The bytes of one item of a scheme (1 to 5); 2 for scheme 2's words.
std::uint32_t run_item_bytes(std::uint32_t compression);

// The most bytes encode_runs needs in its output for `bytes` of data: the
// most the runs take, and 16 bytes that it may write past them.
constexpr std::size_t most_run_bytes(std::size_t bytes) { return bytes + bytes / 3 + 32; }

// Encodes `data` with scheme `compression` (1 to 5) into `out`, which has
// room for most_run_bytes(data.size()) bytes, and returns the bytes written
// (with `out` null, only how many they would be);
// nullopt when the scheme cannot give back exactly these bytes (a length
// that is not a whole number of items, or a 16-bit word whose top 4 bits are
// not 0 for scheme 2).
//
// The items are found greedily: two or more equal items in a row are a run
// (of up to 128, or 16 words for scheme 2), anything else goes into literal
// runs of up to 128 items, which end where two equal items start. Encoded
// in pieces that each start at a whole item, the pieces put together expand
// to the whole.
std::optional<std::size_t> encode_runs(std::uint32_t compression,
                                       std::span<const std::uint8_t> data, std::uint8_t* out);
// The same with the kernels of one set; every set gives the same result.
std::optional<std::size_t> encode_runs(std::uint32_t compression,
                                       std::span<const std::uint8_t> data, std::uint8_t* out,
                                       const RowKernels& kernels);

}  // namespace mbm
