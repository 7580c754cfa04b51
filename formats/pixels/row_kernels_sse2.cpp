// The SSE2 row kernels, which every x86-64 processor can run: the leading
// pixels of a row sixteen (or four, or eight) at a time in 128-bit
// registers, and the rest by the scalar kernel of the same job.
#include "pixels/row_kernel_sets.hpp"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstring>

#include "pixels/dither_rows.hpp"
#include "pixels/palettes.hpp"

namespace mbm {
namespace {

const RowKernels& scalar = scalar_row_kernels;

// Four pixels of 32-bit lanes (blue | green << 8 | red << 16 | anything
// << 24) stored as 12 bytes of blue, green, red, and 2 bytes more after
// them: each 64-bit lane is packed into its low 6 bytes.
inline void store_bgr4(std::uint8_t* o, __m128i lanes) {
    __m128i low = _mm_and_si128(lanes, _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF));
    __m128i high = _mm_and_si128(_mm_srli_epi64(lanes, 8),
                                 _mm_set_epi32(0xFFFF, static_cast<int>(0xFF000000u), 0xFFFF,
                                               static_cast<int>(0xFF000000u)));
    __m128i packed = _mm_or_si128(low, high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), _mm_srli_si128(packed, 8));
}

// 32-bit pixels without their fourth bytes, four at a time, but the last
// ones, as each group writes 14 bytes for its 12.
void bgrx_to_bgr(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint32_t n = width < 5 ? 0 : (width - 1) / 4 * 4;
    for (std::uint32_t x = 0; x < n; x += 4)
        store_bgr4(out.data() + 3 * x,
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x)));
    scalar.bgrx_to_bgr(in + 4 * n, width - n, out.subspan(3 * n));
}

// 12-bit words to 24-bit pixels, eight at a time, but the last ones, as each
// group writes 26 bytes for its 24.
void word12_to_bgr(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint32_t n = width < 9 ? 0 : (width - 1) / 8 * 8;
    const __m128i nibble = _mm_set1_epi16(0x0F);
    // v * 17 as v | v << 4.
    static_assert(widen4_factor == (1 | 1 << 4));
    auto widened = [&](__m128i v) { return _mm_or_si128(v, _mm_slli_epi16(v, 4)); };
    for (std::uint32_t x = 0; x < n; x += 8) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
        __m128i b = widened(_mm_and_si128(w, nibble));
        __m128i g = widened(_mm_and_si128(_mm_srli_epi16(w, 4), nibble));
        __m128i r = widened(_mm_and_si128(_mm_srli_epi16(w, 8), nibble));
        __m128i bg = _mm_or_si128(b, _mm_slli_epi16(g, 8));
        store_bgr4(out.data() + 3 * x, _mm_unpacklo_epi16(bg, r));
        store_bgr4(out.data() + 3 * x + 12, _mm_unpackhi_epi16(bg, r));
    }
    scalar.word12_to_bgr(in + 2 * n, width - n, out.subspan(3 * n));
}

// The kernels of 24-bit rows take the leading groups of sixteen pixels whose
// loads (four bytes beyond the pixels) stay within the row.
std::uint32_t vector_pixels(std::uint32_t width) { return width < 18 ? 0 : (width - 2) / 16 * 16; }

// Four pixels from 16 bytes at p, a 32-bit lane each: blue | green << 8 |
// red << 16, and the next pixel's first byte on top.
inline __m128i bgr_lanes(const std::uint8_t* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i p01 = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
    __m128i p23 = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
    return _mm_unpacklo_epi64(p01, p23);
}

// One channel of eight pixels in 16-bit lanes, from their 32-bit lanes.
template <int shift>
inline __m128i channel_from_lanes(__m128i low, __m128i high) {
    const __m128i byte = _mm_set1_epi32(0xFF);
    return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(low, shift), byte),
                           _mm_and_si128(_mm_srli_epi32(high, shift), byte));
}

struct Channels {
    __m128i b, g, r;
};

// Blue, green and red of the eight pixels at p, in 16-bit lanes.
inline Channels bgr_channels(const std::uint8_t* p) {
    __m128i low = bgr_lanes(p), high = bgr_lanes(p + 12);
    return {channel_from_lanes<0>(low, high), channel_from_lanes<8>(low, high),
            channel_from_lanes<16>(low, high)};
}

// luminance_of_sum() of four weighted sums in 32-bit lanes, by the same
// single-precision steps.
inline __m128i luminance_lanes(__m128i sums) {
    __m128 x = _mm_add_ps(_mm_cvtepi32_ps(sums), _mm_set1_ps(luminance_bias));
    return _mm_cvttps_epi32(_mm_mul_ps(x, _mm_set1_ps(luminance_scale)));
}

// The luminances of eight pixels in 16-bit lanes.
inline __m128i luminance8(const Channels& c) {
    const __m128i blue_green = _mm_set1_epi32(blue_weight | green_weight << 16);
    const __m128i red = _mm_set1_epi32(red_weight);
    const __m128i zero = _mm_setzero_si128();
    auto sums = [&](__m128i bg, __m128i r0) {
        return _mm_add_epi32(_mm_madd_epi16(bg, blue_green), _mm_madd_epi16(r0, red));
    };
    __m128i low = sums(_mm_unpacklo_epi16(c.b, c.g), _mm_unpacklo_epi16(c.r, zero));
    __m128i high = sums(_mm_unpackhi_epi16(c.b, c.g), _mm_unpackhi_epi16(c.r, zero));
    return _mm_packs_epi32(luminance_lanes(low), luminance_lanes(high));
}

// narrow by a MultiplyShift in 16-bit lanes.
inline __m128i narrow_lanes(__m128i v, MultiplyShift by) {
    __m128i x = _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(static_cast<short>(by.factor))),
                              _mm_set1_epi16(static_cast<short>(by.add)));
    return _mm_srl_epi16(x, _mm_cvtsi32_si128(static_cast<int>(by.shift)));
}

// Grey levels of `bits` bits of sixteen pixels, a byte each.
template <std::uint32_t bits>
inline __m128i grey_levels16(const std::uint8_t* p) {
    __m128i y[2] = {luminance8(bgr_channels(p)), luminance8(bgr_channels(p + 24))};
    if constexpr (bits != 8)
        for (__m128i& v : y) v = narrow_lanes(v, narrow_fast[bits]);
    return _mm_packus_epi16(y[0], y[1]);
}

template <std::uint32_t bits>
void bgr_to_grey(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint32_t n = vector_pixels(width);
    for (std::uint32_t x = 0; x < n; x += 16) {
        __m128i levels = grey_levels16<bits>(in + 3 * x);
        std::uint8_t* o = out.data() + x * bits / 8;
        if constexpr (bits == 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), levels);
        } else if constexpr (bits == 4) {
            // Two levels in a 16-bit lane: the left one into the low four bits.
            __m128i pairs = _mm_or_si128(levels, _mm_srli_epi16(levels, 4));
            pairs = _mm_and_si128(pairs, _mm_set1_epi16(0xFF));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o),
                             _mm_packus_epi16(pairs, _mm_setzero_si128()));
        } else if constexpr (bits == 2) {
            // Four levels in a 32-bit lane, from the low bits up.
            __m128i quads =
                _mm_or_si128(_mm_or_si128(levels, _mm_srli_epi32(levels, 6)),
                             _mm_or_si128(_mm_srli_epi32(levels, 12), _mm_srli_epi32(levels, 18)));
            quads = _mm_and_si128(quads, _mm_set1_epi32(0xFF));
            quads = _mm_packs_epi32(quads, _mm_setzero_si128());
            auto bytes = static_cast<std::uint32_t>(
                _mm_cvtsi128_si32(_mm_packus_epi16(quads, _mm_setzero_si128())));
            std::memcpy(o, &bytes, 4);
        } else {
            // Levels 0 and 1 moved to the top bit of each byte, gathered
            // from the first pixel up.
            auto mask = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_slli_epi16(levels, 7)));
            std::memcpy(o, &mask, 2);
        }
    }
    constexpr RowBytesFn RowKernels::*rest[9] = {nullptr,
                                                 &RowKernels::bgr_to_grey1,
                                                 &RowKernels::bgr_to_grey2,
                                                 nullptr,
                                                 &RowKernels::bgr_to_grey4,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 &RowKernels::bgr_to_grey8};
    (scalar.*rest[bits])(in + 3 * n, width - n, out.subspan(n * bits / 8));
}

template <std::uint32_t bits>
void bgr_to_words(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint32_t n = vector_pixels(width);
    for (std::uint32_t x = 0; x < n; x += 8) {
        Channels c = bgr_channels(in + 3 * x);
        __m128i word;
        if constexpr (bits == 12)
            word = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(narrow_lanes(c.r, narrow4), 8),
                                             _mm_slli_epi16(narrow_lanes(c.g, narrow4), 4)),
                                narrow_lanes(c.b, narrow4));
        else
            word = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(narrow_lanes(c.r, narrow5), 11),
                                             _mm_slli_epi16(narrow_lanes(c.g, narrow6), 5)),
                                narrow_lanes(c.b, narrow5));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 2 * x), word);
    }
    const RowBytesFn& rest = bits == 12 ? scalar.bgr_to_colour12 : scalar.bgr_to_colour16;
    rest(in + 3 * n, width - n, out.subspan(2 * n));
}

void bgr_to_bgra(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint32_t n = vector_pixels(width);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (std::uint32_t x = 0; x < n; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 4 * x),
                         _mm_or_si128(bgr_lanes(in + 3 * x), opaque));
    scalar.bgr_to_bgra(in + 3 * n, width - n, out.subspan(4 * n));
}

// The 16-colour search with all 16 distances at once in 16-bit lanes (see
// palettes.hpp).
std::uint8_t nearest16_in_lanes(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto row = [](int c, std::uint8_t v, int half) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(nearest16_terms.rows[c][v]) + half);
    };
    // Distances to entries 0-7 and 8-15, biased.
    __m128i low = _mm_add_epi16(_mm_add_epi16(row(0, r, 0), row(1, g, 0)), row(2, b, 0));
    __m128i high = _mm_add_epi16(_mm_add_epi16(row(0, r, 1), row(1, g, 1)), row(2, b, 1));
    // The least of the 16, in every lane.
    __m128i m = _mm_min_epi16(low, high);
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0xB1));
    m = _mm_min_epi16(m, _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, 0xB1), 0xB1));
    // One bit per entry at that distance; the lowest is the answer.
    __m128i equal = _mm_packs_epi16(_mm_cmpeq_epi16(low, m), _mm_cmpeq_epi16(high, m));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(equal));
    return static_cast<std::uint8_t>(std::countr_zero(mask));
}

// The 16-colour search a pixel at a time.
void bgr_to_colour4(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint32_t whole = width / 2;
    for (std::uint32_t i = 0; i < whole; ++i, in += 6)
        out[i] = static_cast<std::uint8_t>(nearest16_in_lanes(in[2], in[1], in[0]) |
                                           nearest16_in_lanes(in[5], in[4], in[3]) << 4);
    scalar.bgr_to_colour4(in, width - 2 * whole, out.subspan(whole));
}

// MBM cells to BMP cells by shifts and masks, sixteen source bytes at a
// time. Cells that keep their size are read before they are written, so the
// row may be turned in place.
template <std::uint32_t bits, std::uint32_t out_bits>
void mbm_cells_to_bmp(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    auto mask = [](int byte) { return _mm_set1_epi8(static_cast<char>(byte)); };
    // The bits of each byte swapped in groups of `width`, by masks that keep
    // the shifts of 16-bit lanes within their bytes.
    auto swap = [&](__m128i v, int width, int low) {
        __m128i m = mask(low);
        return _mm_or_si128(_mm_and_si128(_mm_srl_epi16(v, _mm_cvtsi32_si128(width)), m),
                            _mm_sll_epi16(_mm_and_si128(v, m), _mm_cvtsi32_si128(width)));
    };
    constexpr std::uint32_t per_byte = 8 / bits, out_bytes = per_byte * out_bits / 8;
    std::uint8_t* o = out.data();
    std::size_t n = width / per_byte / 16 * 16;
    for (std::size_t i = 0; i < n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if constexpr (bits == 2) {
            // Cells c0 to c3 from the low bits up become the bytes
            // c0 << 4 | c1 and c2 << 4 | c3, one 16-bit lane a source byte.
            auto widen = [&](__m128i x) {
                // The cells under `keep`, moved left by `by` bits (right
                // when negative).
                auto part = [&](int keep, int by) {
                    __m128i y = _mm_and_si128(x, _mm_set1_epi16(static_cast<short>(keep)));
                    return by >= 0 ? _mm_sll_epi16(y, _mm_cvtsi32_si128(by))
                                   : _mm_srl_epi16(y, _mm_cvtsi32_si128(-by));
                };
                return _mm_or_si128(_mm_or_si128(part(0x03, 4), part(0x0C, -2)),
                                    _mm_or_si128(part(0x30, 8), part(0xC0, 2)));
            };
            __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * i),
                             widen(_mm_unpacklo_epi8(v, zero)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * i + 16),
                             widen(_mm_unpackhi_epi8(v, zero)));
        } else {
            if constexpr (bits == 1) {
                v = swap(v, 1, 0x55);
                v = swap(v, 2, 0x33);
            }
            v = swap(v, 4, 0x0F);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), v);
        }
    }
    const RowBytesFn& rest = bits == 1   ? scalar.cells1_to_bmp
                             : bits == 2 ? scalar.cells2_to_bmp
                                         : scalar.cells4_to_bmp;
    rest(in + n, static_cast<std::uint32_t>(width - n * per_byte), out.subspan(n * out_bytes));
}

// Equal neighbours, 64 items at a time while the item after them is there
// too, the rest by the scalar kernel. `equal16` gives a bit for each of the
// 16 items from `at` whether it equals the one after it.
template <std::size_t unit, typename Equal16>
void equal_neighbours(const std::uint8_t* in, std::size_t count, std::uint64_t* mask,
                      Equal16 equal16) {
    std::size_t k = 0;
    for (; 64 * k + 65 <= count; ++k) {
        const std::uint8_t* at = in + 64 * k * unit;
        mask[k] = std::uint64_t{equal16(at)} | std::uint64_t{equal16(at + 16 * unit)} << 16 |
                  std::uint64_t{equal16(at + 32 * unit)} << 32 |
                  std::uint64_t{equal16(at + 48 * unit)} << 48;
    }
    scalar.equal_neighbours[unit - 1](in + 64 * k * unit, count - 64 * k, mask + k);
}

inline __m128i load(const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

void equal_bytes(const std::uint8_t* in, std::size_t count, std::uint64_t* mask) {
    equal_neighbours<1>(in, count, mask, [](const std::uint8_t* at) {
        return static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(load(at), load(at + 1))));
    });
}

void equal_words(const std::uint8_t* in, std::size_t count, std::uint64_t* mask) {
    equal_neighbours<2>(in, count, mask, [](const std::uint8_t* at) {
        __m128i low = _mm_cmpeq_epi16(load(at), load(at + 2));
        __m128i high = _mm_cmpeq_epi16(load(at + 16), load(at + 18));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
    });
}

// Of items of 3 bytes: the bytes that equal those 3 further on, 48 bits;
// an item equals the next where all three of its bytes do. The bits of
// items 0, 3, 6, ... are then gathered into bits 0 to 15.
void equal_triples(const std::uint8_t* in, std::size_t count, std::uint64_t* mask) {
    equal_neighbours<3>(in, count, mask, [](const std::uint8_t* at) {
        std::uint64_t bytes = 0;
        for (int i = 0; i < 3; ++i) {
            __m128i same = _mm_cmpeq_epi8(load(at + 16 * i), load(at + 16 * i + 3));
            bytes |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(same))} << 16 * i;
        }
        std::uint64_t x = bytes & bytes >> 1 & bytes >> 2 & 0x1249249249249249;
        x = (x ^ x >> 2) & 0x10C30C30C30C30C3;
        x = (x ^ x >> 4) & 0x100F00F00F00F00F;
        x = (x ^ x >> 8) & 0x001F0000FF0000FF;
        x = (x ^ x >> 16) & 0x001F00000000FFFF;
        x = (x ^ x >> 32) & 0x00000000001FFFFF;
        return static_cast<std::uint32_t>(x & 0xFFFF);
    });
}

void equal_quads(const std::uint8_t* in, std::size_t count, std::uint64_t* mask) {
    equal_neighbours<4>(in, count, mask, [](const std::uint8_t* at) {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            __m128i same = _mm_cmpeq_epi32(load(at + 16 * i), load(at + 16 * i + 4));
            bits |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(same))) << 4 * i;
        }
        return bits;
    });
}

// dither_rows (dither_rows.hpp) for Sierra Lite over colour, in units of 1/16, with the three
// channels in 16-bit lanes (blue, green, red, and alpha, which plays no part)
// of one register, and the rows of errors as four 16-bit lanes a pixel. No
// sum leaves 16 bits for an overshoot of at most 32 levels: a wanted channel
// lies within [-32, 287] levels, an error within 287 levels either way, and
// what a pixel gets spread is at most 6 times that (a quarter twice from
// above, and on a band's last row the whole error of the pixel before it),
// 27552 units, with the 2 of rounding.
constexpr int overshoot = SierraLite::overshoot;
static_assert(6 * (255 + overshoot) * fine_units + 2 <= 32767);

template <typename Lookup, bool along, int count>
void dither_colour_rows(const RowWork* rows, int n, bool backwards) {
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255 * fine_units);
    const __m128i low = _mm_set1_epi16(static_cast<short>(-overshoot * fine_units));
    const __m128i high = _mm_set1_epi16(static_cast<short>((255 + overshoot) * fine_units));
    const int step = backwards ? -1 : 1;
    const Lookup lookup;
    // Each row's own: kept in locals, which no store through the rows can
    // change. The row below a pixel gets its error twice, from it and from
    // the pixel after it: the one kept back is stored with the second, into
    // a row that holds nothing yet (nothing else spreads into it).
    const Rgba* pixels[count];
    __m128i* here[count];
    __m128i* below[count];
    std::uint16_t* codes[count];
    Rgba* chosen[count];
    __m128i carried[count], kept[count];
    for (int r = 0; r < count; ++r) {
        pixels[r] = rows[r].pixels;
        here[r] = reinterpret_cast<__m128i*>(rows[r].errors[0]);
        below[r] = reinterpret_cast<__m128i*>(rows[r].errors[1]);
        codes[r] = rows[r].codes;
        chosen[r] = rows[r].chosen;
        carried[r] = kept[r] = zero;
    }
    // Four 16-bit lanes a pixel.
    auto at = [](__m128i* errors, int x) {
        return reinterpret_cast<__m128i*>(reinterpret_cast<std::int16_t*>(errors) +
                                          4 * (x + dither_margin));
    };
    for (int i = 0; i < n; ++i) {
        int x = backwards ? n - 1 - i : i;
        for (int r = 0; r < count; ++r) {
            std::int32_t bytes;
            std::memcpy(&bytes, &pixels[r][x], 4);
            __m128i own = _mm_slli_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), 4);
            __m128i spread = _mm_add_epi16(_mm_loadl_epi64(at(here[r], x)), carried[r]);
            __m128i u =
                _mm_add_epi16(own, _mm_srai_epi16(_mm_add_epi16(spread, _mm_set1_epi16(2)), 2));
            __m128i wanted = _mm_min_epi16(_mm_max_epi16(u, low), high);
            __m128i inside = _mm_min_epi16(_mm_max_epi16(wanted, zero), top);
            __m128i value =
                _mm_srli_epi16(_mm_add_epi16(inside, _mm_set1_epi16(fine_units / 2)), 4);
            auto bgr =
                static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(value, value)));
            const std::uint8_t v[3] = {static_cast<std::uint8_t>(bgr >> 16),
                                       static_cast<std::uint8_t>(bgr >> 8),
                                       static_cast<std::uint8_t>(bgr)};
            Choice got = lookup.of(v);
            codes[r][x] = static_cast<std::uint16_t>(got.code);
            if (chosen[r]) chosen[r][x] = got.colour;
            // In the lanes of blue, green, red and alpha (which plays no part).
            std::int32_t colour;
            std::memcpy(&colour, &got.colour, 4);
            __m128i error = _mm_sub_epi16(
                wanted, _mm_slli_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(colour), zero), 4));
            if constexpr (along) {
                carried[r] = _mm_slli_epi16(error, 2);
            } else {
                carried[r] = _mm_add_epi16(error, error);
                _mm_storel_epi64(at(below[r], x - step), _mm_add_epi16(kept[r], error));
                kept[r] = error;
            }
        }
    }
    if constexpr (!along) {
        for (int r = 0; r < count; ++r)
            if (n > 0) _mm_storel_epi64(at(below[r], backwards ? 0 : n - 1), kept[r]);
    }
}

template <typename Lookup, int count>
void dither_colour_rows_fn(const RowWork* rows, int n, bool backwards, bool along) {
    if (along)
        dither_colour_rows<Lookup, true, count>(rows, n, backwards);
    else
        dither_colour_rows<Lookup, false, count>(rows, n, backwards);
}

template <typename Lookup>
constexpr DitherRowsFns colour_rows_fns() {
    return {dither_colour_rows_fn<Lookup, 1>, dither_colour_rows_fn<Lookup, 2>,
            dither_colour_rows_fn<Lookup, 4>};
}
}  // namespace

bool add_sse2_row_kernels(RowKernels& k) {
    k.bgr_to_grey1 = converts(bgr_to_grey<1>);
    k.bgr_to_grey2 = converts(bgr_to_grey<2>);
    k.bgr_to_grey4 = converts(bgr_to_grey<4>);
    k.bgr_to_grey8 = converts(bgr_to_grey<8>);
    k.bgr_to_colour4 = converts(bgr_to_colour4);
    k.bgr_to_colour12 = converts(bgr_to_words<12>);
    k.bgr_to_colour16 = converts(bgr_to_words<16>);
    k.bgr_to_bgra = converts(bgr_to_bgra);
    k.bgrx_to_bgr = converts(bgrx_to_bgr);
    k.word12_to_bgr = converts(word12_to_bgr);
    k.cells1_to_bmp = converts_in_place(mbm_cells_to_bmp<1, 1>);
    k.cells2_to_bmp = converts(mbm_cells_to_bmp<2, 4>);
    k.cells4_to_bmp = converts_in_place(mbm_cells_to_bmp<4, 4>);
    k.equal_neighbours[0] = equal_bytes;
    k.equal_neighbours[1] = equal_words;
    k.equal_neighbours[2] = equal_triples;
    k.equal_neighbours[3] = equal_quads;
    k.nearest16 = nearest16_in_lanes;
    k.sierra_lite_rows[3] = colour_rows_fns<PaletteLookup<fixed16, nearest16_in_lanes>>();
    k.sierra_lite_rows[4] = colour_rows_fns<Colour8Lookup>();
    k.sierra_lite_rows[5] = colour_rows_fns<Colour12Lookup>();
    k.sierra_lite_rows[6] = colour_rows_fns<Colour16Lookup>();
    return true;
}

}  // namespace mbm

#else

namespace mbm {

bool add_sse2_row_kernels(RowKernels&) { return false; }

}  // namespace mbm

#endif
