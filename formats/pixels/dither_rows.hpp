// The inner loop of error diffusion, for dither.cpp and the kernel files
// alone: each kernel set has its functions that dither a row of up to four
// bands at once (RowKernels::sierra_lite_rows and floyd_steinberg_grey1_rows),
// the scalar set this plain form, the SSE2 set a vector form for colour.
//
// Channel values are worked in units of 1/16 of an 8-bit level, so that
// errors keep their fractions.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "pixels/colour.hpp"
#include "pixels/palettes.hpp"
#include "pixels/row_kernels.hpp"

namespace mbm {

// A row being dithered: its pixels, the rows of errors of its band (this
// one and the next), and where the codes and colours chosen go (colours:
// only where `chosen` is not null). Each row of errors has `dither_margin`
// pixels of margin at either end, for the taps that reach past the edge.
struct RowWork {
    const Rgba* pixels;
    std::int32_t* errors[2];
    std::uint16_t* codes;
    Rgba* chosen;
};

constexpr int dither_margin = 2;
constexpr int fine_units = 16;

// One share of a pixel's error: `weight` parts of the kernel's `parts`, to
// the pixel dx further along the row (in the direction of the row) and dy
// rows below.
struct Tap {
    int dx, dy, weight;
};

// A way of spreading the error, and how far past 0 and 255 a channel with
// its errors added may go; beyond, it is clamped and the error that would
// carry it further is dropped.
template <int parts_, int overshoot_, Tap... taps_>
struct Kernel {
    static constexpr int parts = parts_;
    static constexpr int overshoot = overshoot_;
    static constexpr std::array<Tap, sizeof...(taps_)> taps{taps_...};
};

// BMCONV's own, in serpentine order; Floyd-Steinberg in raster order is
// 1-bit grey's second way (see dithers_two_ways).
using SierraLite = Kernel<4, 32, Tap{1, 0, 2}, Tap{-1, 1, 1}, Tap{0, 1, 1}>;
using FloydSteinberg = Kernel<16, 64, Tap{1, 0, 7}, Tap{-1, 1, 3}, Tap{0, 1, 5}, Tap{1, 1, 1}>;

// a / b rounded down, for b > 0.
template <int b>
constexpr int floor_div(int a) {
    if constexpr ((b & (b - 1)) == 0)
        return a >> std::countr_zero(static_cast<unsigned>(b));
    else
        return (a >= 0 ? a : a - b + 1) / b;
}

// What a depth's lookup gives for the wanted 8-bit channels v (red, green,
// blue; or the luminance alone): the code that goes into the row (a palette
// index, a grey level, a 12- or 16-bit word) and the colour it stands for.
struct Choice {
    std::uint32_t code;
    int channel[3];
    Rgba colour{};  // of colour depths: the channels as a pixel
};

template <std::uint32_t bits>
struct GreyLookup {
    static constexpr int channels = 1;
    Choice of(const std::uint8_t* v) const {
        std::uint32_t level = narrow(v[0], bits);
        return {level, {widen(level, bits)}};
    }
};

// A palette and its search, in a form that inlines into the loop.
template <const auto& palette, auto nearest>
struct PaletteLookup {
    static constexpr int channels = 3;
    Choice of(const std::uint8_t* v) const {
        std::uint8_t index = nearest(v[0], v[1], v[2]);
        Rgba c = palette[index];
        return {index, {c.r, c.g, c.b}, c};
    }
};

// Channels of red, green and blue bits in a word, red highest.
template <std::uint32_t red, std::uint32_t green, std::uint32_t blue>
struct WordLookup {
    static constexpr int channels = 3;
    Choice of(const std::uint8_t* v) const {
        std::uint32_t r = narrow(v[0], red), g = narrow(v[1], green), b = narrow(v[2], blue);
        std::uint8_t wr = widen(r, red), wg = widen(g, green), wb = widen(b, blue);
        return {r << (green + blue) | g << blue | b, {wr, wg, wb}, rgba(wr, wg, wb)};
    }
};

using Colour8Lookup = PaletteLookup<fixed256, nearest256_of>;
using Colour12Lookup = WordLookup<4, 4, 4>;
using Colour16Lookup = WordLookup<5, 6, 5>;

// Rows of the same width and direction, `count` of them (of different
// bands, which do not wait on each other, so that the processor works on all
// at once): each pixel's wanted channels are its own plus the errors spread
// into it, clamped to the overshoot; the lookup takes them rounded to 8-bit
// values within 0 to 255, and the error of what it chose is spread on. The
// share for the next pixel in the row is carried along, the others go into
// the rows of errors; `along`: all of it is carried along (a band's last
// row, which has no row below to take it).
template <typename K, typename Lookup, bool along, int count>
void dither_rows(const RowWork* rows, int n, bool backwards) {
    constexpr int channels = Lookup::channels;
    constexpr int top = 255 * fine_units;
    constexpr int low = -K::overshoot * fine_units, high = top + K::overshoot * fine_units;
    const int step = backwards ? -1 : 1;
    int carried[count][channels] = {};
    const Lookup lookup;
    auto pixel = [&](const RowWork& row, int(&carry)[channels], int x) {
        Rgba p = row.pixels[x];
        std::uint8_t own[3];
        if constexpr (channels == 1)
            own[0] = luminance(p);
        else
            own[0] = p.r, own[1] = p.g, own[2] = p.b;
        int wanted[channels];
        std::uint8_t value[3];
        for (int c = 0; c < channels; ++c) {
            int spread = row.errors[0][(x + dither_margin) * channels + c] + carry[c];
            int u = own[c] * fine_units + floor_div<K::parts>(spread + K::parts / 2);
            wanted[c] = std::clamp(u, low, high);
            int inside = std::clamp(wanted[c], 0, top);
            value[c] = static_cast<std::uint8_t>((inside + fine_units / 2) / fine_units);
        }
        Choice got = lookup.of(value);
        row.codes[x] = static_cast<std::uint16_t>(got.code);
        if (row.chosen) {
            if constexpr (channels == 1)
                row.chosen[x] = rgba(got.channel[0], got.channel[0], got.channel[0]);
            else
                row.chosen[x] = rgba(got.channel[0], got.channel[1], got.channel[2]);
        }
        for (int c = 0; c < channels; ++c) {
            int error = wanted[c] - got.channel[c] * fine_units;
            carry[c] = 0;
            if constexpr (along) {
                carry[c] = error * K::parts;
                continue;
            }
            for (const Tap& t : K::taps) {
                if (t.dy == 0 && t.dx == 1) {
                    carry[c] = error * t.weight;
                    continue;
                }
                int to = x + step * t.dx;
                row.errors[t.dy][(to + dither_margin) * channels + c] += error * t.weight;
            }
        }
    };
    for (int i = 0; i < n; ++i) {
        int x = backwards ? n - 1 - i : i;
        for (int r = 0; r < count; ++r) pixel(rows[r], carried[r], x);
    }
}

template <typename K, typename Lookup, int count>
void dither_rows_fn(const RowWork* rows, int n, bool backwards, bool along) {
    if (along)
        dither_rows<K, Lookup, true, count>(rows, n, backwards);
    else
        dither_rows<K, Lookup, false, count>(rows, n, backwards);
}

// The entries of a kernel table for one lookup: one, two and four rows.
template <typename K, typename Lookup>
constexpr DitherRowsFns dither_rows_fns() {
    return {dither_rows_fn<K, Lookup, 1>, dither_rows_fn<K, Lookup, 2>,
            dither_rows_fn<K, Lookup, 4>};
}

}  // namespace mbm
