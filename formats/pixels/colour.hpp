// The colour model: depths, pixels, and the exact arithmetic that brings a
// channel from one number of bits to another or a colour to its grey.
//
// Every rounding is round(a / b) with halves going up. The row kernels work
// some of these out with a multiply and a shift or in single precision
// instead; those fast forms are named here, each beside the check that it
// equals the exact one for every value it is given.
#pragma once

#include <cstdint>

namespace mbm {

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

// round(a / b) for a >= 0, b > 0, halves going up.
constexpr std::uint64_t round_div(std::uint64_t a, std::uint64_t b) {
    return (2 * a + b) / (2 * b);
}

// The weights of luminance, in thousandths.
constexpr std::uint32_t red_weight = 299, green_weight = 587, blue_weight = 114;
constexpr std::uint32_t weight_total = 1000;
static_assert(red_weight + green_weight + blue_weight == weight_total);

// The weighted sum of a colour's channels, blue, green and red.
constexpr std::uint32_t weighted_sum(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
    return blue_weight * b + green_weight * g + red_weight * r;
}

// Y = round((299 R + 587 G + 114 B) / 1000).
constexpr std::uint8_t luminance(Rgba c) {
    return static_cast<std::uint8_t>(round_div(weighted_sum(c.b, c.g, c.r), weight_total));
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

// (v * factor + add) >> shift: the fast forms of divisions that round.
struct MultiplyShift {
    std::uint32_t factor, add, shift;
    constexpr std::uint32_t operator()(std::uint32_t v) const {
        return (v * factor + add) >> shift;
    }
};

// narrow(v, n) as a MultiplyShift, which vector code works out in 16-bit
// lanes (no sum exceeds 16 bits) and compilers vectorise. Indexed by n, for
// the bit counts that rows narrow to: grey levels of 1, 2
// and 4 bits, channels of 4 bits (12-bit colour) and of 5 and 6 bits (16-bit
// colour).
constexpr MultiplyShift narrow_fast[7] = {{},           {1, 128, 8},     {3, 129, 8},   {},
                                          {15, 135, 8}, {249, 1014, 11}, {253, 505, 10}};
constexpr MultiplyShift narrow4 = narrow_fast[4], narrow5 = narrow_fast[5],
                        narrow6 = narrow_fast[6];

constexpr bool narrow_fast_is_exact() {
    for (std::uint32_t n = 1; n <= 6; ++n)
        for (std::uint32_t v = 0; v < 256; ++v)
            if (narrow_fast[n].factor != 0 &&
                (narrow_fast[n](v) != narrow(v, n) ||
                 v * narrow_fast[n].factor + narrow_fast[n].add > 0xFFFF))
                return false;
    return true;
}
static_assert(narrow_fast_is_exact());

// widen(v, 4) = v * 17, as 255 = 15 * 17.
constexpr std::uint32_t widen4_factor = 17;
static_assert(255 / 15 == widen4_factor && 255 % 15 == 0);

// luminance() of a weighted sum x, in a form that vector code and compilers
// work out in single precision: (x + 500.5) / 1000 lies at least 0.0005 from
// a whole number, far more than the error of single precision, so truncating
// it gives round(x / 1000) exactly, as colour.cpp checks for every x (once,
// as the check takes a second of compiling).
constexpr float luminance_bias = 500.5f, luminance_scale = 0.001f;
constexpr std::uint8_t luminance_of_sum(std::uint32_t x) {
    return static_cast<std::uint8_t>((static_cast<float>(x) + luminance_bias) * luminance_scale);
}

constexpr std::uint32_t largest_sum = weight_total * 255;

// narrow() and widen() as tables, for the bit counts that rows use.
struct ChannelTables {
    std::uint8_t narrow[9][256]{};  // [n][v]: 8 bits to n
    std::uint8_t widen[9][256]{};   // [n][v]: n bits to 8
};

constexpr ChannelTables make_channel_tables() {
    ChannelTables t;
    for (std::uint32_t n = 1; n <= 8; ++n)
        for (std::uint32_t v = 0; v < 256; ++v) {
            t.narrow[n][v] = static_cast<std::uint8_t>(narrow(v, n));
            if (v < (1u << n)) t.widen[n][v] = widen(v, n);
        }
    return t;
}

inline constexpr ChannelTables channel_tables = make_channel_tables();

}  // namespace mbm
