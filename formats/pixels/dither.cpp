#include "pixels/dither.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "files/mbm.hpp"
#include "pixels/palettes.hpp"
#include "pixels/row_kernels.hpp"

namespace mbm {

// A row being dithered: its pixels, the rows of errors of its band (this
// one and the next two; the same buffer twice where the band keeps two), and where the codes and
// colours chosen go (colours: only where `chosen` is not null).
struct RowWork {
    const Rgba* pixels;
    std::int32_t* errors[3];
    std::uint16_t* codes;
    Rgba* chosen;
};

namespace {

// One share of a pixel's error: `weight` parts of the kernel's `parts`, to
// the pixel dx further along the row (in the direction of the row) and dy
// rows below.
struct Tap {
    int dx, dy, weight;
};

template <int parts_, Tap... taps_>
struct Kernel {
    static constexpr int parts = parts_;
    static constexpr std::array<Tap, sizeof...(taps_)> taps{taps_...};
};

using FloydSteinberg = Kernel<16, Tap{1, 0, 7}, Tap{-1, 1, 3}, Tap{0, 1, 5}, Tap{1, 1, 1}>;
using SierraLite = Kernel<4, Tap{1, 0, 2}, Tap{-1, 1, 1}, Tap{0, 1, 1}>;
using TwoTap = Kernel<2, Tap{1, 0, 1}, Tap{0, 1, 1}>;
using Compact = Kernel<8, Tap{1, 0, 4}, Tap{-1, 1, 1}, Tap{0, 1, 2}, Tap{1, 1, 1}>;
using Sierra2 = Kernel<16, Tap{1, 0, 4}, Tap{2, 0, 3}, Tap{-2, 1, 1}, Tap{-1, 1, 2}, Tap{0, 1, 3},
                       Tap{1, 1, 2}, Tap{2, 1, 1}>;
using Sierra3 = Kernel<32, Tap{1, 0, 5}, Tap{2, 0, 3}, Tap{-2, 1, 2}, Tap{-1, 1, 4}, Tap{0, 1, 5},
                       Tap{1, 1, 4}, Tap{2, 1, 2}, Tap{-1, 2, 2}, Tap{0, 2, 3}, Tap{1, 2, 2}>;
using Jarvis =
    Kernel<48, Tap{1, 0, 7}, Tap{2, 0, 5}, Tap{-2, 1, 3}, Tap{-1, 1, 5}, Tap{0, 1, 7}, Tap{1, 1, 5},
           Tap{2, 1, 3}, Tap{-2, 2, 1}, Tap{-1, 2, 3}, Tap{0, 2, 5}, Tap{1, 2, 3}, Tap{2, 2, 1}>;
using Stucki =
    Kernel<42, Tap{1, 0, 8}, Tap{2, 0, 4}, Tap{-2, 1, 2}, Tap{-1, 1, 4}, Tap{0, 1, 8}, Tap{1, 1, 4},
           Tap{2, 1, 2}, Tap{-2, 2, 1}, Tap{-1, 2, 2}, Tap{0, 2, 4}, Tap{1, 2, 2}, Tap{2, 2, 1}>;

// Pixels of margin at either end of a row of errors, for the taps that
// reach past the edge.
constexpr int margin = 2;

// Channel values are worked in units of 1/16 of an 8-bit level (in linear
// light: 255 * 16 units from black to white), so that errors keep their
// fractions; whole_levels works in whole levels.
constexpr int fine_units = 16;

// a / b rounded down, for b > 0.
template <int b>
constexpr int floor_div(int a) {
    if constexpr ((b & (b - 1)) == 0)
        return a >> std::countr_zero(static_cast<unsigned>(b));
    else
        return (a >= 0 ? a : a - b + 1) / b;
}

// How 8-bit channel values and units turn into each other.
struct Scale {
    bool linear;
    int units;                        // per 8-bit level
    std::array<int, 256> of{};        // the units of an 8-bit value
    std::vector<std::uint8_t> value;  // [u]: the 8-bit value nearest u, 0 <= u <= 255 units
};

double srgb_to_linear(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double v) {
    return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

Scale make_scale(bool whole_levels, bool linear) {
    Scale s;
    s.linear = linear;
    s.units = whole_levels ? 1 : fine_units;
    int top = 255 * s.units;
    s.value.resize(static_cast<std::size_t>(top) + 1);
    for (int v = 0; v < 256; ++v)
        s.of[v] =
            linear ? static_cast<int>(std::lround(srgb_to_linear(v / 255.0) * top)) : v * s.units;
    for (int u = 0; u <= top; ++u)
        s.value[u] = static_cast<std::uint8_t>(
            linear ? std::lround(linear_to_srgb(static_cast<double>(u) / top) * 255)
                   : (u + s.units / 2) / s.units);
    return s;
}

// Each made on first use: BMCONV's own needs no floating point.
const Scale& scale_of(const DitherRecipe& recipe) {
    if (recipe.linear && recipe.whole_levels) {
        static const Scale scale = make_scale(true, true);
        return scale;
    }
    if (recipe.linear) {
        static const Scale scale = make_scale(false, true);
        return scale;
    }
    if (recipe.whole_levels) {
        static const Scale scale = make_scale(true, false);
        return scale;
    }
    static const Scale scale = make_scale(false, false);
    return scale;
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

// The reference searches, in the forms that inline into the loop.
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

// Rows of the same width and direction, up to four (of different bands,
// which do not wait on each other, so that the processor works on all at
// once): each pixel's wanted channels are its own plus the errors spread into
// it, clamped to the overshoot; the lookup takes them rounded to 8-bit values
// within 0 to 255, and the error of what it chose is spread on. The share for
// the next pixel in the row is carried along, the others go into the rows of
// errors.
template <typename K, typename Lookup, bool fine_srgb, bool along, int count>
void dither_rows(const RowWork (&rows)[count], int n, const Scale& scale, int overshoot,
                 bool backwards) {
    constexpr int channels = Lookup::channels;
    const int units = fine_srgb ? fine_units : scale.units;
    const int top = 255 * units;
    const int low = -overshoot * units, high = top + overshoot * units;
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
            int spread = row.errors[0][(x + margin) * channels + c] + carry[c];
            int base = fine_srgb ? own[c] * fine_units : scale.of[own[c]];
            int u = base + floor_div<K::parts>(spread + K::parts / 2);
            wanted[c] = std::clamp(u, low, high);
            int inside = std::clamp(wanted[c], 0, top);
            value[c] = static_cast<std::uint8_t>(fine_srgb ? (inside + fine_units / 2) / fine_units
                                                           : scale.value[inside]);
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
            int error =
                wanted[c] - (fine_srgb ? got.channel[c] * fine_units : scale.of[got.channel[c]]);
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
                row.errors[t.dy][(to + margin) * channels + c] += error * t.weight;
            }
        }
    };
    for (int i = 0; i < n; ++i) {
        int x = backwards ? n - 1 - i : i;
        for (int r = 0; r < count; ++r) pixel(rows[r], carried[r], x);
    }
}

#if defined(__SSE2__)
// dither_rows for Sierra Lite over colour, in units of 1/16, with the three
// channels in 16-bit lanes (blue, green, red, and alpha, which plays no part)
// of one register, and the rows of errors as four 16-bit lanes a pixel. No
// sum leaves 16 bits for an overshoot of at most 32 levels: a wanted channel
// lies within [-32, 287] levels, an error within 287 levels either way, and
// what a pixel gets spread is at most 6 times that (a quarter twice from
// above, and on a band's last row the whole error of the pixel before it),
// 27552 units, with the 2 of rounding.
constexpr int most_fast_overshoot = 32;
static_assert(6 * (255 + most_fast_overshoot) * fine_units + 2 <= 32767);

template <typename Lookup, bool along, int count>
void dither_colour_rows_sse2(const RowWork (&rows)[count], int n, int overshoot, bool backwards) {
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
                                          4 * (x + margin));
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
#endif

template <typename K, typename Lookup, int count>
void dither_rows_in(const RowWork (&rows)[count], int n, const Scale& scale, int overshoot,
                    bool backwards, bool along, bool vector_code) {
    bool fine_srgb = !scale.linear && scale.units == fine_units;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<K, SierraLite> && Lookup::channels == 3) {
        if (vector_code && fine_srgb && overshoot >= 0 && overshoot <= most_fast_overshoot) {
            if (along)
                dither_colour_rows_sse2<Lookup, true>(rows, n, overshoot, backwards);
            else
                dither_colour_rows_sse2<Lookup, false>(rows, n, overshoot, backwards);
            return;
        }
    }
#endif
    if (fine_srgb && along)
        dither_rows<K, Lookup, true, true>(rows, n, scale, overshoot, backwards);
    else if (fine_srgb)
        dither_rows<K, Lookup, true, false>(rows, n, scale, overshoot, backwards);
    else if (along)
        dither_rows<K, Lookup, false, true>(rows, n, scale, overshoot, backwards);
    else
        dither_rows<K, Lookup, false, false>(rows, n, scale, overshoot, backwards);
}

template <typename K, int count>
void dither_rows_of(Depth depth, const RowWork (&rows)[count], int n, const Scale& scale,
                    int overshoot, bool backwards, bool along, bool vector_code) {
    auto run = [&](auto lookup) {
        dither_rows_in<K, decltype(lookup)>(rows, n, scale, overshoot, backwards, along,
                                            vector_code);
    };
    if (depth.kind == ColourKind::grey) {
        if (depth.bits == 1) return run(GreyLookup<1>{});
        if (depth.bits == 2) return run(GreyLookup<2>{});
        return run(GreyLookup<4>{});
    }
    switch (depth.bits) {
        case 4:
            return run(PaletteLookup<fixed16, nearest16_of>{});
        case 8:
            return run(PaletteLookup<fixed256, nearest256_of>{});
        case 12:
            return run(WordLookup<4, 4, 4>{});
        default:
            return run(WordLookup<5, 6, 5>{});
    }
}

template <int count>
void dither_rows_with(const DitherRecipe& recipe, Depth depth, const RowWork (&rows)[count], int n,
                      bool backwards, bool along) {
    const Scale& scale = scale_of(recipe);
    auto run = [&](auto kernel) {
        dither_rows_of<decltype(kernel)>(depth, rows, n, scale, recipe.overshoot, backwards, along,
                                         recipe.vector_code);
    };
    switch (recipe.kernel) {
        case DitherKernel::floyd_steinberg:
            return run(FloydSteinberg{});
        case DitherKernel::sierra_lite:
            return run(SierraLite{});
        case DitherKernel::two_tap:
            return run(TwoTap{});
        case DitherKernel::compact:
            return run(Compact{});
        case DitherKernel::sierra2:
            return run(Sierra2{});
        case DitherKernel::sierra3:
            return run(Sierra3{});
        case DitherKernel::jarvis:
            return run(Jarvis{});
        case DitherKernel::stucki:
            return run(Stucki{});
    }
}

// Packs a row of codes of `cell` bits: cells of 1, 2 and 4 bits share bytes,
// the leftmost in the low bits in MBM rows and in the high bits in BMP rows;
// 16-bit cells are little-endian words. The padding is zeroed.
template <std::uint32_t cell>
void pack_codes(const std::uint16_t* codes, std::size_t n, RowFormat format,
                std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    if constexpr (cell == 16) {
        for (std::size_t x = 0; x < n; ++x) {
            o[2 * x] = static_cast<std::uint8_t>(codes[x]);
            o[2 * x + 1] = static_cast<std::uint8_t>(codes[x] >> 8);
        }
        std::fill(out.begin() + 2 * n, out.end(), 0);
    } else {
        constexpr std::uint32_t per_byte = 8 / cell;
        std::size_t bytes = (n + per_byte - 1) / per_byte;
        for (std::size_t i = 0; i < bytes; ++i) {
            std::uint32_t byte = 0;
            for (std::uint32_t slot = 0; slot < per_byte && i * per_byte + slot < n; ++slot) {
                std::uint32_t shift =
                    format == RowFormat::mbm ? slot * cell : 8 - cell - slot * cell;
                byte |= std::uint32_t{codes[i * per_byte + slot]} << shift;
            }
            o[i] = static_cast<std::uint8_t>(byte);
        }
        std::fill(out.begin() + bytes, out.end(), 0);
    }
}

void pack_codes(const std::uint16_t* codes, std::size_t n, std::uint32_t cell, RowFormat format,
                std::span<std::uint8_t> out) {
    switch (cell) {
        case 1:
            return pack_codes<1>(codes, n, format, out);
        case 2:
            return pack_codes<2>(codes, n, format, out);
        case 4:
            return pack_codes<4>(codes, n, format, out);
        case 8:
            return pack_codes<8>(codes, n, format, out);
        default:
            return pack_codes<16>(codes, n, format, out);
    }
}

// How far a way of dithering a band's rows strays from them, as the eye sees
// it at reading distance: the luminance error of each pixel (what the pixel
// has less the grey chosen), blurred with a Gaussian of sigma 1.5 pixels
// (weights in 1024ths, mirrored at the band's edges and the row's ends),
// then its absolute values summed. Rows come one at a time; a blurred row is
// summed as soon as the rows below it that it needs are in.
constexpr int blur_reach = 5;
constexpr std::array<int, 2 * blur_reach + 1> blur_weights = {1,   8,   37, 112, 218, 272,
                                                              218, 112, 37, 8,   1};

// Index i mirrored into 0 to n - 1: ... b a | a b ... z | z y ...
int mirrored(int i, int n) {
    i %= 2 * n;
    if (i < 0) i += 2 * n;
    return i < n ? i : 2 * n - 1 - i;
}

struct BandError {
    int width = 0, rows = 0, seen = 0;
    std::vector<std::int16_t> errors;  // one row, before blurring
    // The last rows blurred along, in 64ths of a level, a ring of
    // 2 * reach + 1: 16-bit values, which the processor multiplies fast.
    std::vector<std::int16_t> blurred;
    std::uint64_t sum = 0;
};

BandError band_error(std::uint32_t width, std::uint32_t rows) {
    BandError e;
    e.width = static_cast<int>(width);
    e.rows = static_cast<int>(rows);
    e.errors.resize(width);
    e.blurred.resize(std::size_t{width} * blur_weights.size());
    return e;
}

void sum_blurred_row(BandError& e, int y) {
    const int ring = static_cast<int>(blur_weights.size());
    const std::int16_t* from[blur_weights.size()];
    for (int t = -blur_reach; t <= blur_reach; ++t)
        from[t + blur_reach] =
            e.blurred.data() + static_cast<std::size_t>(mirrored(y + t, e.rows) % ring) * e.width;
    // At most 255 times 64 times 1024: within 32 bits.
    std::uint64_t sum = 0;
    for (int x = 0; x < e.width; ++x) {
        std::int32_t v = 0;
        for (std::size_t t = 0; t < blur_weights.size(); ++t)
            v += static_cast<std::int16_t>(blur_weights[t]) * from[t][x];
        sum += static_cast<std::uint32_t>(v < 0 ? -v : v);
    }
    e.sum += sum;
}

// The band's next row: its pixels and the MBM row of greys of `bits` chosen.
void add_row(BandError& e, std::span<const Rgba> pixels, std::span<const std::uint8_t> row,
             std::uint32_t bits) {
    const std::uint32_t mask = (1u << bits) - 1;
    for (int x = 0; x < e.width; ++x) {
        std::uint32_t at = static_cast<std::uint32_t>(x) * bits;
        std::uint32_t level = row[at / 8] >> (at % 8) & mask;
        e.errors[x] = static_cast<std::int16_t>(luminance(pixels[x]) - widen(level, bits));
    }
    std::int16_t* along =
        e.blurred.data() +
        static_cast<std::size_t>(e.seen % static_cast<int>(blur_weights.size())) * e.width;
    auto blur_at = [&](int x, auto index) {
        std::int32_t v = 0;
        for (int t = -blur_reach; t <= blur_reach; ++t)
            v += blur_weights[t + blur_reach] * e.errors[index(x + t)];
        along[x] = static_cast<std::int16_t>(v >> 4);
    };
    auto mirror = [&](int i) { return mirrored(i, e.width); };
    auto inside = [](int i) { return i; };
    int edge = std::min(blur_reach, e.width);
    for (int x = 0; x < edge; ++x) blur_at(x, mirror);
    for (int x = edge; x < e.width - blur_reach; ++x) blur_at(x, inside);
    for (int x = std::max(edge, e.width - blur_reach); x < e.width; ++x) blur_at(x, mirror);
    ++e.seen;
    if (e.seen > blur_reach) sum_blurred_row(e, e.seen - 1 - blur_reach);
    if (e.seen == e.rows)
        for (int y = std::max(0, e.rows - blur_reach); y < e.rows; ++y) sum_blurred_row(e, y);
}

}  // namespace

std::uint32_t dither_band_rows_for(std::uint32_t width, Depth depth) {
    constexpr std::uint64_t most_band_bytes = std::uint64_t{64} << 10;  // see the header
    std::uint64_t rows = most_band_bytes / std::max<std::uint64_t>(mbm_row_bytes(width, depth), 1);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rows, 16, dither_band_rows));
}

bool dithers(Depth depth) {
    if (depth.kind == ColourKind::grey)
        return depth.bits == 1 || depth.bits == 2 || depth.bits == 4;
    return depth.kind == ColourKind::colour &&
           (depth.bits == 4 || depth.bits == 8 || depth.bits == 12 || depth.bits == 16);
}

BandDitherer::BandDitherer(Depth depth, std::uint32_t width, std::uint32_t first_row,
                           std::uint32_t rows, const DitherRecipe& recipe)
    : depth_(depth),
      width_(width),
      row_(first_row),
      end_(first_row + rows),
      recipe_(recipe),
      codes_(width) {
    // The row kernels' plain set asked for (BMCONV_KERNELS=scalar) asks for
    // the plain form here too.
    if (kernel_set_in_use() == KernelSet::scalar) recipe_.vector_code = false;
    if (recipe_.rows_per_turn == 0)
        recipe_.rows_per_turn = depth.kind == ColourKind::grey && depth.bits == 2 ? 2 : 1;
    // The kernels that reach two rows down keep three rows of errors, the
    // others two.
    bool three = recipe.kernel == DitherKernel::sierra3 || recipe.kernel == DitherKernel::jarvis ||
                 recipe.kernel == DitherKernel::stucki;
    ring_ = three ? 3 : 2;
    std::size_t channels = depth.kind == ColourKind::grey ? 1 : 3;
    for (std::uint32_t i = 0; i < ring_; ++i) errors_[i].assign((width + 2 * margin) * channels, 0);
}

RowWork BandDitherer::work(std::span<const Rgba> pixels, RowFormat format) {
    // 12-bit colour goes into BMP rows as 24-bit pixels: packed from the
    // colours chosen.
    bool colours = cell_bits(depth_, format) == 24;
    if (colours) chosen_.resize(width_);
    return {pixels.data(),
            {errors_[row_ % ring_].data(), errors_[(row_ + 1) % ring_].data(),
             errors_[(row_ + 2) % ring_].data()},
            codes_.data(),
            colours ? chosen_.data() : nullptr};
}

void BandDitherer::finish_row(RowFormat format, std::span<std::uint8_t> out) {
    // This row's errors are used up: the buffer takes a row further down.
    std::fill(errors_[row_ % ring_].begin(), errors_[row_ % ring_].end(), 0);
    ++row_;
    std::uint32_t cell = cell_bits(depth_, format);
    if (cell == 24)
        encode_row(depth_, format, chosen_, out);
    else
        pack_codes(codes_.data(), width_, cell, format, out);
}

bool BandDitherer::backwards() const {
    return recipe_.serpentine && row_ / recipe_.rows_per_turn % 2 == 1;
}

// The band's last row spreads its errors along the row alone, where the
// pixels after it make up for them: there is no row below to take them.
bool BandDitherer::last_row() const { return row_ + 1 >= end_ && recipe_.seam_along_row; }

void BandDitherer::next_row(std::span<const Rgba> pixels, RowFormat format,
                            std::span<std::uint8_t> out) {
    const RowWork rows[1] = {work(pixels, format)};
    dither_rows_with(recipe_, depth_, rows, static_cast<int>(width_), backwards(), last_row());
    finish_row(format, out);
}

bool BandDitherer::goes_with(const BandDitherer& other) const {
    return backwards() == other.backwards() && last_row() == other.last_row() &&
           width_ == other.width_ && depth_ == other.depth_;
}

template <std::size_t count>
void BandDitherer::next_rows_of(std::span<const BandRow> rows, RowFormat format) {
    RowWork work[count];
    for (std::size_t i = 0; i < count; ++i)
        work[i] = rows[i].ditherer->work(rows[i].pixels, format);
    const BandDitherer& first = *rows[0].ditherer;
    dither_rows_with(first.recipe_, first.depth_, work, static_cast<int>(first.width_),
                     first.backwards(), first.last_row());
    for (const BandRow& row : rows.first(count)) row.ditherer->finish_row(format, row.out);
}

void next_rows(std::span<const BandRow> rows, RowFormat format) {
    while (!rows.empty()) {
        std::size_t together = 1;
        while (together < std::min<std::size_t>(rows.size(), 4) &&
               rows[together].ditherer->goes_with(*rows[0].ditherer))
            ++together;
        if (together == 4) {
            BandDitherer::next_rows_of<4>(rows, format);
        } else if (together >= 2) {
            BandDitherer::next_rows_of<2>(rows, format);
            together = 2;
        } else {
            rows[0].ditherer->next_row(rows[0].pixels, format, rows[0].out);
        }
        rows = rows.subspan(together);
    }
}

void dither_bands(Depth depth, std::uint32_t width, std::uint32_t height, std::uint32_t band_rows,
                  RowBand rows, const ReadRowsFn& read, const RowPlaceFn& out) {
    constexpr std::uint32_t together = 4;
    // Source rows are read this many of each band at a time, no more than
    // about 256 KiB of pixels for the four (see dither_slice_bytes).
    const std::uint32_t slice = std::clamp<std::uint32_t>(
        static_cast<std::uint32_t>(dither_slice_bytes / (16 * std::uint64_t{std::max(width, 1u)})),
        1, 8);
    thread_local std::vector<Rgba> pixels;
    pixels.resize(std::size_t{together} * slice * width);
    auto at = [&](std::uint32_t band, std::uint32_t i) {
        return std::span<Rgba>(pixels.data() + (std::size_t{band} * slice + i) * width, width);
    };
    // The rows of the other way, where there are two (see dithers_two_ways).
    const bool two_ways = dithers_two_ways(depth);
    const std::size_t row_bytes = mbm_row_bytes(width, depth);
    thread_local std::vector<std::uint8_t> other_rows;
    if (two_ways) other_rows.resize(std::size_t{together} * band_rows * row_bytes);
    auto other_row = [&](std::uint32_t band, std::uint32_t i) {
        return std::span<std::uint8_t>(
            other_rows.data() + (std::size_t{band} * band_rows + i) * row_bytes, row_bytes);
    };
    std::uint32_t end = rows.first + rows.count;
    for (std::uint32_t group = rows.first; group < end; group += together * band_rows) {
        std::vector<BandDitherer> ditherers, others;
        std::vector<BandError> errors, other_errors;
        std::vector<std::uint32_t> firsts;
        for (std::uint32_t a = group; a < std::min(end, group + together * band_rows);
             a += band_rows) {
            std::uint32_t count = std::min(band_rows, height - a);
            ditherers.emplace_back(depth, width, a, count);
            if (two_ways) {
                others.emplace_back(depth, width, a, count, raster_recipe);
                errors.push_back(band_error(width, count));
                other_errors.push_back(band_error(width, count));
            }
            firsts.push_back(a);
        }
        for (std::uint32_t i = 0; i < band_rows; i += slice) {
            std::vector<BandRow> next, next_other;
            for (std::uint32_t j = 0; j < firsts.size(); ++j) {
                std::uint32_t from = firsts[j] + i;
                std::uint32_t count =
                    std::min({slice, band_rows - i, height - std::min(height, from)});
                if (count == 0) continue;
                read({from, count}, [&](std::uint32_t y, std::span<const Rgba> row) {
                    std::copy(row.begin(), row.end(), at(j, y - from).begin());
                });
            }
            for (std::uint32_t s = 0; s < slice && i + s < band_rows; ++s) {
                next.clear();
                next_other.clear();
                for (std::uint32_t j = 0; j < firsts.size(); ++j) {
                    std::uint32_t y = firsts[j] + i + s;
                    if (y >= std::min(height, firsts[j] + band_rows)) continue;
                    next.push_back({&ditherers[j], at(j, s), out(y)});
                    if (two_ways) next_other.push_back({&others[j], at(j, s), other_row(j, i + s)});
                }
                next_rows(next, RowFormat::mbm);
                if (!two_ways) continue;
                next_rows(next_other, RowFormat::mbm);
                for (std::uint32_t j = 0; j < firsts.size(); ++j) {
                    std::uint32_t y = firsts[j] + i + s;
                    if (y >= std::min(height, firsts[j] + band_rows)) continue;
                    add_row(errors[j], at(j, s), out(y), depth.bits);
                    add_row(other_errors[j], at(j, s), other_row(j, i + s), depth.bits);
                }
            }
        }
        // A tie keeps the first way.
        for (std::uint32_t j = 0; j < errors.size(); ++j) {
            if (other_errors[j].sum >= errors[j].sum) continue;
            for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(errors[j].rows); ++i) {
                auto from = other_row(j, i);
                std::copy(from.begin(), from.end(), out(firsts[j] + i).begin());
            }
        }
    }
}

}  // namespace mbm
