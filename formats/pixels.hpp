// Pixels and depths: the colour maths of MBM bitmaps, the two fixed palettes,
// and packing rows of pixels into bytes and back.
//
// Every conversion goes through rows of 8-bit RGBA pixels: readers turn each
// row of a file into such a row, writers turn it into the bytes of the depth
// they write. Every rounding is round(a / b) with halves going up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace bmconv {

// The colour kinds of an MBM bitmap, with their values in the file.
enum class ColourKind : std::uint32_t { grey = 0, colour = 1, colour_alpha = 2 };

// A depth: bits per pixel and the colour kind (see is_mbm_depth for those an
// MBM bitmap can have).
struct Depth {
    std::uint32_t bits;
    ColourKind kind;
    friend bool operator==(const Depth&, const Depth&) = default;
};

// Whether an MBM bitmap can have this depth: grey of 1, 2, 4 or 8 bits,
// colour of 4, 8, 12, 16, 24 or 32 bits, colour with alpha of 32 bits.
bool is_mbm_depth(Depth depth);

// A pixel. Its channels lie in the order of 32-bit BMP and MBM pixels (blue,
// green, red, alpha), so that rows of those copy as they are; rgba() makes
// one from channels in the usual order.
struct Rgba {
    std::uint8_t b, g, r, a;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

constexpr Rgba rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return {b, g, r, a};
}

constexpr Rgba opaque_black = rgba(0, 0, 0);

// The largest width and height read or written.
constexpr std::uint32_t max_side = 32768;

// Rows [first, first + count) in the order a file holds them.
struct RowBand {
    std::uint32_t first, count;
};

// Takes picture row y (0 = top) from a reader, which yields each row once.
using RowFn = std::function<void(std::uint32_t y, std::span<const Rgba> row)>;

// round(a / b) for a >= 0, b > 0, halves going up.
constexpr std::uint64_t round_div(std::uint64_t a, std::uint64_t b) {
    return (2 * a + b) / (2 * b);
}

// Y = round((299 R + 587 G + 114 B) / 1000).
constexpr std::uint8_t luminance(Rgba c) {
    return static_cast<std::uint8_t>(round_div(299u * c.r + 587u * c.g + 114u * c.b, 1000));
}

// An 8-bit value v as a value of n bits: round(v * (2^n - 1) / 255); used for
// grey levels and for the channels of 12- and 16-bit colour.
constexpr std::uint32_t narrow(std::uint32_t v, std::uint32_t n) {
    return static_cast<std::uint32_t>(round_div(std::uint64_t{v} * ((1u << n) - 1), 255));
}

// A value v of n bits (1 <= n <= 32) as an 8-bit value: round(v * 255 / (2^n - 1)).
constexpr std::uint8_t widen(std::uint32_t v, std::uint32_t n) {
    std::uint64_t top = (std::uint64_t{1} << n) - 1;
    return static_cast<std::uint8_t>(round_div(std::uint64_t{v} * 255, top));
}

// The fixed palettes of 4- and 8-bit colour bitmaps.
const std::array<Rgba, 16>& palette16();
const std::array<Rgba, 256>& palette256();

// The palette entry nearest to a colour by squared RGB distance, the lower
// index on a tie; alpha plays no part.
std::uint8_t nearest16(Rgba c);
std::uint8_t nearest256(Rgba c);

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

// Unpacks a row of 24-bit pixels (blue, green, red), as BMP and MBM files
// store them, into as many pixels as `pixels` holds; they come out opaque.
void unpack_bgr(const std::uint8_t* row, std::span<Rgba> pixels);

// Unpacks a row of 32-bit pixels (blue, green, red, alpha); without alpha
// they come out opaque.
void unpack_bgra(const std::uint8_t* row, std::span<Rgba> pixels, bool alpha);

// Unpacks one MBM row of `depth` into pixels, as many as `pixels` holds.
// Colour without alpha comes out opaque.
void decode_mbm_row(Depth depth, const std::uint8_t* row, std::span<Rgba> pixels);

// Turns the bytes of one row of `width` pixels straight into the bytes of one
// row of another layout, padding zeroed, with the same result as decoding the
// row into pixels and encoding them, without the pixels in between.
using RowBytesFn = void (*)(const std::uint8_t* in, std::uint32_t width,
                            std::span<std::uint8_t> out);

// Such a function from a row of 24-bit BMP pixels (blue, green, red) to an MBM
// row of `depth`; nullptr where there is none and rows go through pixels.
RowBytesFn bgr_to_mbm_row(Depth depth);

// Such a function from a row of 32-bit BMP pixels (blue, green, red, and
// alpha when `alpha`, else a byte that is not used) to an MBM row of `depth`;
// nullptr where there is none.
RowBytesFn bgra_to_mbm_row(Depth depth, bool alpha);

// Such a function from an MBM row of `depth` to a BMP row of the same depth;
// nullptr where there is none.
RowBytesFn mbm_to_bmp_row(Depth depth);

// How many bytes of a row of `width` pixels such a function copies as they
// are, when all it does is copy them and zero the padding; 0 for any other.
std::size_t bytes_copied(RowBytesFn row, std::uint32_t width);

// Whether such a function may be given one row as both its input and its
// output, of the same size.
bool works_in_place(RowBytesFn row);

}  // namespace bmconv
