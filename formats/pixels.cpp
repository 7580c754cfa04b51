#include "pixels.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nearest16.hpp"

namespace bmconv {
namespace {

constexpr std::array<Rgba, 16> make_palette16() {
    const std::uint32_t* rgb = nearest16_search::palette;
    std::array<Rgba, 16> palette{};
    for (int i = 0; i < 16; ++i)
        palette[i] =
            rgba(static_cast<std::uint8_t>(rgb[i] >> 16), static_cast<std::uint8_t>(rgb[i] >> 8),
                 static_cast<std::uint8_t>(rgb[i]));
    return palette;
}

constexpr std::uint8_t grey_extra(int g, int j) {
    return static_cast<std::uint8_t>(51 * g + round_div(51 * (j + 1), 9));
}

// Indexes 0 to 215: the colour cube, index 36 r + 6 g + b, level k showing as
// 51 k. Indexes 216 to 255: eight greys between each pair of cube greys.
constexpr std::array<Rgba, 256> make_palette256() {
    std::array<Rgba, 256> palette{};
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                palette[36 * r + 6 * g + b] =
                    rgba(static_cast<std::uint8_t>(51 * r), static_cast<std::uint8_t>(51 * g),
                         static_cast<std::uint8_t>(51 * b));
    for (int g = 0; g < 5; ++g)
        for (int j = 0; j < 8; ++j) {
            std::uint8_t v = grey_extra(g, j);
            palette[216 + 8 * g + j] = rgba(v, v, v);
        }
    return palette;
}

constexpr std::array<Rgba, 16> fixed16 = make_palette16();
constexpr std::array<Rgba, 256> fixed256 = make_palette256();

constexpr int squared(int v) { return v * v; }

// The 256-colour palette is searched in two parts. The cube is a product of
// one set of levels per channel, and squared distance is a sum over the
// channels, so its nearest entry is the nearest level in each channel (never
// a tie, as the levels are an odd 51 apart). For the 40 extra greys q, the
// distance is |c|^2 - 2 q S + 3 q^2 with S = R + G + B, so the nearest depends
// on S alone. The grey wins when it is strictly nearer than the cube's entry
// (whose index is lower): when (|c|^2 - cube distance) + (3 q^2 - 2 q S) < 0.
// Both terms come from tables, each with an index in its low 8 bits.
struct Nearest256Tables {
    // Per channel value v: (v^2 - its squared distance to the nearest level)
    // * 256 + its part of the cube index. The three parts of the index add up
    // to less than 256, so the sum of a colour's three entries carries the
    // cube index in its low 8 bits.
    std::array<std::int32_t, 256> red{}, green{}, blue{};
    // Per S: (3 q^2 - 2 q S) * 256 + the index of the nearest extra grey q.
    std::array<std::int32_t, 766> grey{};
};

constexpr Nearest256Tables make_nearest256() {
    Nearest256Tables t;
    for (int v = 0; v < 256; ++v) {
        int k = static_cast<int>(round_div(v, 51));
        int kept = (v * v - squared(v - 51 * k)) * 256;
        t.red[v] = kept + 36 * k;
        t.green[v] = kept + 6 * k;
        t.blue[v] = kept + k;
    }
    for (int sum = 0; sum < 766; ++sum) {
        int best = 216;
        for (int i = 217; i < 256; ++i)
            if (squared(3 * fixed256[i].r - sum) < squared(3 * fixed256[best].r - sum)) best = i;
        int q = fixed256[best].r;
        t.grey[sum] = (3 * q * q - 2 * q * sum) * 256 + best;
    }
    return t;
}

constexpr Nearest256Tables nearest256_tables = make_nearest256();

// nearest256 in a form that inlines into the loops over rows.
inline std::uint8_t nearest256_of(Rgba c) {
    const Nearest256Tables& t = nearest256_tables;
    std::int32_t cube = t.red[c.r] + t.green[c.g] + t.blue[c.b];
    std::int32_t grey = t.grey[c.r + c.g + c.b];
    bool grey_nearer = (cube >> 8) + (grey >> 8) < 0;
    return static_cast<std::uint8_t>(grey_nearer ? grey : cube);
}

inline std::uint8_t nearest16_in(Rgba c) { return nearest16_search::nearest(c.r, c.g, c.b); }

// narrow() and widen() as tables, for the bit counts that rows use.
struct Tables {
    std::array<std::array<std::uint8_t, 256>, 9> narrow{};  // [n][v]: 8 bits to n
    std::array<std::array<std::uint8_t, 256>, 9> widen{};   // [n][v]: n bits to 8
};

constexpr Tables make_tables() {
    Tables t;
    for (std::uint32_t n = 1; n <= 8; ++n)
        for (std::uint32_t v = 0; v < 256; ++v) {
            t.narrow[n][v] = static_cast<std::uint8_t>(narrow(v, n));
            if (v < (1u << n)) t.widen[n][v] = widen(v, n);
        }
    return t;
}

constexpr Tables tables = make_tables();

// narrow() to 4, 5 and 6 bits as a multiply and a shift, which compilers turn
// into vector code; equal to narrow() for every 8-bit value, as checked here.
constexpr std::uint32_t narrow4(std::uint32_t v) { return (v * 15 + 135) >> 8; }
constexpr std::uint32_t narrow5(std::uint32_t v) { return (v * 249 + 1014) >> 11; }
constexpr std::uint32_t narrow6(std::uint32_t v) { return (v * 253 + 505) >> 10; }

constexpr bool fast_narrow_is_exact() {
    for (std::uint32_t v = 0; v < 256; ++v)
        if (narrow4(v) != narrow(v, 4) || narrow5(v) != narrow(v, 5) || narrow6(v) != narrow(v, 6))
            return false;
    return true;
}
static_assert(fast_narrow_is_exact());

Rgba rgb_of(std::uint32_t word, std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    return rgba(tables.widen[red][word >> (green + blue) & ((1u << red) - 1)],
                tables.widen[green][word >> blue & ((1u << green) - 1)],
                tables.widen[blue][word & ((1u << blue) - 1)]);
}

void put_word(std::uint8_t* out, std::uint32_t word) {
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
}

// Packs an index of `cell` bits a pixel; cells of 1, 2 and 4 bits share bytes
// in the order the format says. Each byte is put together before it is
// stored.
template <std::uint32_t cell, typename IndexOf>
void put_cells(std::span<const Rgba> pixels, RowFormat format, std::uint8_t* out,
               IndexOf index_of) {
    constexpr std::uint32_t per_byte = 8 / cell;
    const Rgba* in = pixels.data();
    std::size_t n = pixels.size();
    auto shift = [format](std::uint32_t slot) {
        return format == RowFormat::mbm ? slot * cell : 8 - cell - slot * cell;
    };
    for (std::size_t x = 0; x < n; x += per_byte) {
        std::uint32_t byte = 0;
        std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(per_byte, n - x));
        for (std::uint32_t slot = 0; slot < count; ++slot)
            byte |= static_cast<std::uint32_t>(index_of(in[x + slot])) << shift(slot);
        out[x / per_byte] = static_cast<std::uint8_t>(byte);
    }
}

template <typename IndexOf>
void encode_cells(std::span<const Rgba> pixels, std::uint32_t cell, RowFormat format,
                  std::uint8_t* out, IndexOf index_of) {
    switch (cell) {
        case 1:
            return put_cells<1>(pixels, format, out, index_of);
        case 2:
            return put_cells<2>(pixels, format, out, index_of);
        case 4:
            return put_cells<4>(pixels, format, out, index_of);
        default:
            return put_cells<8>(pixels, format, out, index_of);
    }
}

// Unpacks MBM cells of `bits` bits, the leftmost pixel in the low bits.
template <std::uint32_t bits, typename ColourOf>
void unpack_cells(const std::uint8_t* row, std::span<Rgba> pixels, ColourOf colour_of) {
    constexpr std::uint32_t per_byte = 8 / bits;
    constexpr std::uint32_t mask = (1u << bits) - 1;
    for (std::size_t x = 0; x < pixels.size(); ++x)
        pixels[x] = colour_of(row[x / per_byte] >> (x % per_byte * bits) & mask);
}

}  // namespace

bool is_mbm_depth(Depth depth) {
    switch (depth.kind) {
        case ColourKind::grey:
            return depth.bits == 1 || depth.bits == 2 || depth.bits == 4 || depth.bits == 8;
        case ColourKind::colour:
            return depth.bits == 4 || depth.bits == 8 || depth.bits == 12 || depth.bits == 16 ||
                   depth.bits == 24 || depth.bits == 32;
        case ColourKind::colour_alpha:
            return depth.bits == 32;
    }
    return false;
}

const std::array<Rgba, 16>& palette16() { return fixed16; }
const std::array<Rgba, 256>& palette256() { return fixed256; }

std::uint8_t nearest256(Rgba c) { return nearest256_of(c); }

std::uint8_t nearest16(Rgba c) { return nearest16_in(c); }

std::uint32_t cell_bits(Depth depth, RowFormat format) {
    if (depth.bits == 12) return format == RowFormat::mbm ? 16 : 24;
    if (depth.bits == 2 && format == RowFormat::bmp) return 4;
    return depth.bits;
}

void encode_row(Depth depth, RowFormat format, std::span<const Rgba> pixels,
                std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    std::size_t n = pixels.size();
    std::uint32_t cell = cell_bits(depth, format);
    std::size_t used = cell < 8 ? 0 : n * (cell / 8);
    std::memset(o + used, 0, out.size() - used);

    if (depth.kind == ColourKind::grey) {
        const std::array<std::uint8_t, 256>& level = tables.narrow[depth.bits];
        return encode_cells(pixels, cell, format, o, [&](Rgba c) { return level[luminance(c)]; });
    }
    switch (depth.bits) {
        case 4:
            return encode_cells(pixels, cell, format, o, [](Rgba c) { return nearest16_in(c); });
        case 8:
            return encode_cells(pixels, cell, format, o, [](Rgba c) { return nearest256_of(c); });
        case 12:
            if (format == RowFormat::bmp) {
                // Blue, green, red bytes of the 4-bit channels widened
                // exactly: v * 17 = round(v * 255 / 15).
                for (std::size_t x = 0; x < n; ++x) {
                    Rgba c = pixels[x];
                    std::uint8_t* p = o + 3 * x;
                    p[0] = static_cast<std::uint8_t>(narrow4(c.b) * 17);
                    p[1] = static_cast<std::uint8_t>(narrow4(c.g) * 17);
                    p[2] = static_cast<std::uint8_t>(narrow4(c.r) * 17);
                }
                return;
            }
            for (std::size_t x = 0; x < n; ++x) {
                Rgba c = pixels[x];
                put_word(o + 2 * x, narrow4(c.r) << 8 | narrow4(c.g) << 4 | narrow4(c.b));
            }
            return;
        case 16:
            for (std::size_t x = 0; x < n; ++x) {
                Rgba c = pixels[x];
                put_word(o + 2 * x, narrow5(c.r) << 11 | narrow6(c.g) << 5 | narrow5(c.b));
            }
            return;
        case 24:
            // Four bytes a pixel, each store overlapping the next pixel's
            // place, but the last.
            for (std::size_t x = 0; x + 1 < n; ++x) std::memcpy(o + 3 * x, &pixels[x], 4);
            std::memcpy(o + 3 * (n - 1), &pixels[n - 1], 3);
            return;
        case 32:
            std::memcpy(o, pixels.data(), 4 * n);
            // Without alpha the fourth byte is 0xFF in MBM files and 0 in
            // BMP files, where any other value would be read as alpha.
            if (depth.kind == ColourKind::colour) {
                std::uint8_t fourth = format == RowFormat::mbm ? 255 : 0;
                for (std::size_t x = 0; x < n; ++x) o[4 * x + 3] = fourth;
            }
            return;
    }
}

void unpack_bgr(const std::uint8_t* row, std::span<Rgba> pixels) {
    std::size_t n = pixels.size();
    // Four bytes a pixel, the fourth replaced by an opaque alpha, but the
    // last, which may end the row.
    for (std::size_t x = 0; x + 1 < n; ++x) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, row + 3 * x, 4);
        bytes[3] = 255;
        std::memcpy(&pixels[x], bytes, 4);
    }
    const std::uint8_t* last = row + 3 * (n - 1);
    pixels[n - 1] = rgba(last[2], last[1], last[0]);
}

void unpack_bgra(const std::uint8_t* row, std::span<Rgba> pixels, bool alpha) {
    std::memcpy(pixels.data(), row, 4 * pixels.size());
    if (!alpha)
        for (Rgba& c : pixels) c.a = 255;
}

void decode_mbm_row(Depth depth, const std::uint8_t* row, std::span<Rgba> pixels) {
    if (depth.kind == ColourKind::grey) {
        const std::array<std::uint8_t, 256>& grey = tables.widen[depth.bits];
        auto colour_of = [&](std::uint32_t v) { return rgba(grey[v], grey[v], grey[v]); };
        switch (depth.bits) {
            case 1:
                return unpack_cells<1>(row, pixels, colour_of);
            case 2:
                return unpack_cells<2>(row, pixels, colour_of);
            case 4:
                return unpack_cells<4>(row, pixels, colour_of);
            default:
                return unpack_cells<8>(row, pixels, colour_of);
        }
    }
    switch (depth.bits) {
        case 4:
            return unpack_cells<4>(row, pixels, [](std::uint32_t v) { return fixed16[v]; });
        case 8:
            return unpack_cells<8>(row, pixels, [](std::uint32_t v) { return fixed256[v]; });
        case 12:
            for (Rgba& c : pixels) c = rgb_of(row[0] | row[1] << 8, 4, 4, 4), row += 2;
            return;
        case 16:
            for (Rgba& c : pixels) c = rgb_of(row[0] | row[1] << 8, 5, 6, 5), row += 2;
            return;
        case 24:
            return unpack_bgr(row, pixels);
        case 32:
            return unpack_bgra(row, pixels, depth.kind == ColourKind::colour_alpha);
    }
}

namespace {

// The bytes of a row past its pixels, zeroed.
void zero_padding(std::span<std::uint8_t> out, std::size_t used) {
    std::memset(out.data() + used, 0, out.size() - used);
}

void copy_bytes(const std::uint8_t* in, std::size_t used, std::span<std::uint8_t> out) {
    std::memcpy(out.data(), in, used);
    zero_padding(out, used);
}

void copy_bgr(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    copy_bytes(in, std::size_t{3} * width, out);
}

void copy_word16(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    copy_bytes(in, std::size_t{2} * width, out);
}

void copy_byte(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    copy_bytes(in, width, out);
}

void copy_bgra(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    copy_bytes(in, std::size_t{4} * width, out);
}

// 32-bit colour without alpha: the fourth byte is 0 in BMP files, where any
// other value would be read as alpha.
void copy_bgrx(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = 0; x < width; ++x) {
        std::memcpy(o + 4 * x, in + 4 * x, 3);
        o[4 * x + 3] = 0;
    }
    zero_padding(out, std::size_t{4} * width);
}

#if defined(__SSE2__)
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

// 32-bit pixels without their fourth bytes, four at a time; returns how
// many it did.
std::uint32_t bgrx_to_bgr_vector(const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
    std::uint32_t n = width < 5 ? 0 : (width - 1) / 4 * 4;
    for (std::uint32_t x = 0; x < n; x += 4)
        store_bgr4(out + 3 * x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x)));
    return n;
}
#else
std::uint32_t bgrx_to_bgr_vector(const std::uint8_t*, std::uint32_t, std::uint8_t*) { return 0; }
#endif

void bgrx_to_bgr(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = bgrx_to_bgr_vector(in, width, o); x < width; ++x)
        std::memcpy(o + 3 * x, in + 4 * x, 3);
    zero_padding(out, std::size_t{3} * width);
}

// 32-bit colour without alpha in an MBM row: the fourth byte is 0xFF.
void bgrx_to_bgra(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = 0; x < width; ++x) {
        std::uint32_t word;
        std::memcpy(&word, in + 4 * x, 4);
        word |= std::uint32_t{0xFF} << 24;
        std::memcpy(o + 4 * x, &word, 4);
    }
}

#if defined(__SSE2__)
// word12_to_bgr for the first pixels, eight at a time; returns how many it
// did. Each group of eight writes 26 bytes for its 24.
std::uint32_t word12_to_bgr_vector(const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
    std::uint32_t n = width < 9 ? 0 : (width - 1) / 8 * 8;
    const __m128i nibble = _mm_set1_epi16(0x0F);
    auto widened = [&](__m128i v) { return _mm_or_si128(v, _mm_slli_epi16(v, 4)); };
    for (std::uint32_t x = 0; x < n; x += 8) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
        __m128i b = widened(_mm_and_si128(w, nibble));
        __m128i g = widened(_mm_and_si128(_mm_srli_epi16(w, 4), nibble));
        __m128i r = widened(_mm_and_si128(_mm_srli_epi16(w, 8), nibble));
        __m128i bg = _mm_or_si128(b, _mm_slli_epi16(g, 8));
        store_bgr4(out + 3 * x, _mm_unpacklo_epi16(bg, r));
        store_bgr4(out + 3 * x + 12, _mm_unpackhi_epi16(bg, r));
    }
    return n;
}
#else
std::uint32_t word12_to_bgr_vector(const std::uint8_t*, std::uint32_t, std::uint8_t*) { return 0; }
#endif

// 12-bit words (red, green, blue from bit 8 down) to blue, green, red bytes,
// each channel widened exactly: v * 17 = round(v * 255 / 15).
void word12_to_bgr(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = word12_to_bgr_vector(in, width, o); x < width; ++x) {
        std::uint8_t low = in[2 * x], high = in[2 * x + 1];
        o[3 * x] = static_cast<std::uint8_t>((low & 0x0F) * 17);
        o[3 * x + 1] = static_cast<std::uint8_t>((low >> 4) * 17);
        o[3 * x + 2] = static_cast<std::uint8_t>((high & 0x0F) * 17);
    }
    zero_padding(out, std::size_t{3} * width);
}

// narrow() of a luminance to 1, 2 and 4 bits as (v * factor + add) >> 8,
// which vector code computes in 16-bit lanes; equal to narrow() for every
// 8-bit value, as checked here.
struct NarrowByMultiply {
    std::uint32_t factor, add;
};
constexpr NarrowByMultiply narrow_grey[5] = {{}, {1, 128}, {3, 129}, {}, {15, 135}};

constexpr bool narrow_grey_is_exact() {
    for (std::uint32_t bits : {1u, 2u, 4u})
        for (std::uint32_t v = 0; v < 256; ++v)
            if ((v * narrow_grey[bits].factor + narrow_grey[bits].add) >> 8 != narrow(v, bits))
                return false;
    return true;
}
static_assert(narrow_grey_is_exact());

#if defined(__SSE2__)
// Vector forms of the conversions of 24-bit rows, in SSE2, which every
// x86-64 processor has: sixteen pixels at a time, in 32-bit lanes or in
// 16-bit lanes a channel. Each takes the leading groups of sixteen whose
// loads (four bytes beyond the pixels) stay within the row, and returns how
// many pixels it did; the scalar loops do the rest.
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
inline __m128i channel_of(__m128i low, __m128i high) {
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
    return {channel_of<0>(low, high), channel_of<8>(low, high), channel_of<16>(low, high)};
}

// luminance_of() of four weighted sums in 32-bit lanes, by the same
// single-precision steps.
inline __m128i luminance_lanes(__m128i sums) {
    __m128 x = _mm_add_ps(_mm_cvtepi32_ps(sums), _mm_set1_ps(500.5f));
    return _mm_cvttps_epi32(_mm_mul_ps(x, _mm_set1_ps(0.001f)));
}

// The luminances of eight pixels in 16-bit lanes.
inline __m128i luminance8(const Channels& c) {
    const __m128i blue_green = _mm_set1_epi32(114 | 587 << 16), red = _mm_set1_epi32(299);
    const __m128i zero = _mm_setzero_si128();
    auto sums = [&](__m128i bg, __m128i r0) {
        return _mm_add_epi32(_mm_madd_epi16(bg, blue_green), _mm_madd_epi16(r0, red));
    };
    __m128i low = sums(_mm_unpacklo_epi16(c.b, c.g), _mm_unpacklo_epi16(c.r, zero));
    __m128i high = sums(_mm_unpackhi_epi16(c.b, c.g), _mm_unpackhi_epi16(c.r, zero));
    return _mm_packs_epi32(luminance_lanes(low), luminance_lanes(high));
}

// Grey levels of `bits` bits of sixteen pixels, a byte each.
template <std::uint32_t bits>
inline __m128i grey_levels16(const std::uint8_t* p) {
    __m128i y[2] = {luminance8(bgr_channels(p)), luminance8(bgr_channels(p + 24))};
    if constexpr (bits != 8) {
        const __m128i factor = _mm_set1_epi16(narrow_grey[bits].factor);
        const __m128i add = _mm_set1_epi16(narrow_grey[bits].add);
        for (__m128i& v : y) v = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, factor), add), 8);
    }
    return _mm_packus_epi16(y[0], y[1]);
}

template <std::uint32_t bits>
std::uint32_t bgr_to_grey_vector(const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
    std::uint32_t n = vector_pixels(width);
    for (std::uint32_t x = 0; x < n; x += 16) {
        __m128i levels = grey_levels16<bits>(in + 3 * x);
        std::uint8_t* o = out + x * bits / 8;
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
    return n;
}

template <std::uint32_t bits>
std::uint32_t bgr_to_words_vector(const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
    std::uint32_t n = vector_pixels(width);
    auto narrow_by = [](__m128i v, std::int16_t factor, std::int16_t add, int shift) {
        __m128i x = _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(factor)), _mm_set1_epi16(add));
        return _mm_srl_epi16(x, _mm_cvtsi32_si128(shift));
    };
    for (std::uint32_t x = 0; x < n; x += 8) {
        Channels c = bgr_channels(in + 3 * x);
        __m128i word;
        if constexpr (bits == 12)
            word = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(narrow_by(c.r, 15, 135, 8), 8),
                                             _mm_slli_epi16(narrow_by(c.g, 15, 135, 8), 4)),
                                narrow_by(c.b, 15, 135, 8));
        else
            word = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(narrow_by(c.r, 249, 1014, 11), 11),
                                             _mm_slli_epi16(narrow_by(c.g, 253, 505, 10), 5)),
                                narrow_by(c.b, 249, 1014, 11));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), word);
    }
    return n;
}

std::uint32_t bgr_to_bgra_vector(const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
    std::uint32_t n = vector_pixels(width);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (std::uint32_t x = 0; x < n; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                         _mm_or_si128(bgr_lanes(in + 3 * x), opaque));
    return n;
}
#else
template <std::uint32_t bits>
std::uint32_t bgr_to_grey_vector(const std::uint8_t*, std::uint32_t, std::uint8_t*) {
    return 0;
}
template <std::uint32_t bits>
std::uint32_t bgr_to_words_vector(const std::uint8_t*, std::uint32_t, std::uint8_t*) {
    return 0;
}
std::uint32_t bgr_to_bgra_vector(const std::uint8_t*, std::uint32_t, std::uint8_t*) { return 0; }
#endif

void bgr_to_bgra(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = bgr_to_bgra_vector(in, width, o); x < width; ++x) {
        std::memcpy(o + 4 * x, in + 3 * x, 3);
        o[4 * x + 3] = 255;
    }
    zero_padding(out, std::size_t{4} * width);
}

// luminance() of blue, green and red bytes, in a form that compilers turn
// into vector code: (x + 500.5) / 1000 for the weighted sum x lies at least
// 0.0005 from a whole number, far more than the error of single precision,
// so truncating it gives round(x / 1000) exactly, as checked here for every x.
constexpr std::uint8_t luminance_of(std::uint32_t x) {
    return static_cast<std::uint8_t>((static_cast<float>(x) + 500.5f) * 0.001f);
}

constexpr bool fast_luminance_is_exact(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t x = from; x < to; ++x)
        if (luminance_of(x) != round_div(x, 1000)) return false;
    return true;
}
// In parts, each within clang's budget of steps for one constant evaluation.
static_assert(fast_luminance_is_exact(0, 85000));
static_assert(fast_luminance_is_exact(85000, 170000));
static_assert(fast_luminance_is_exact(170000, 255001));

inline std::uint8_t luminance_of_bgr(const std::uint8_t* p) {
    return luminance_of(114u * p[0] + 587u * p[1] + 299u * p[2]);
}

// Packs a row of 24-bit pixels into MBM cells of `cell` bits, the leftmost
// pixel in the low bits of a byte, with index_of(pixel bytes).
template <std::uint32_t cell, typename IndexOf>
void pack_bgr(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out,
              IndexOf index_of) {
    constexpr std::uint32_t per_byte = 8 / cell;
    std::uint8_t* o = out.data();
    std::uint32_t whole = width / per_byte;
    for (std::uint32_t i = 0; i < whole; ++i) {
        std::uint32_t byte = 0;
        for (std::uint32_t slot = 0; slot < per_byte; ++slot)
            byte |= static_cast<std::uint32_t>(index_of(in + 3 * (i * per_byte + slot)))
                    << (slot * cell);
        o[i] = static_cast<std::uint8_t>(byte);
    }
    std::uint32_t used = whole;
    if (std::uint32_t left = width % per_byte) {
        std::uint32_t byte = 0;
        for (std::uint32_t slot = 0; slot < left; ++slot)
            byte |= static_cast<std::uint32_t>(index_of(in + 3 * (whole * per_byte + slot)))
                    << (slot * cell);
        o[used++] = static_cast<std::uint8_t>(byte);
    }
    zero_padding(out, used);
}

template <std::uint32_t bits>
void bgr_to_grey(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint32_t done = bgr_to_grey_vector<bits>(in, width, out.data());
    in += 3 * done;
    width -= done;
    out = out.subspan(done * bits / 8);
    const std::array<std::uint8_t, 256>& level = tables.narrow[bits];
    if constexpr (bits == 8)
        pack_bgr<8>(in, width, out, luminance_of_bgr);
    else
        pack_bgr<bits>(in, width, out,
                       [&](const std::uint8_t* p) { return level[luminance_of_bgr(p)]; });
}

void bgr_to_colour4(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    pack_bgr<4>(in, width, out,
                [](const std::uint8_t* p) { return nearest16_search::nearest(p[2], p[1], p[0]); });
}

void bgr_to_colour8(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    pack_bgr<8>(in, width, out,
                [](const std::uint8_t* p) { return nearest256_of(rgba(p[2], p[1], p[0])); });
}

#if defined(BMCONV_CPU_DISPATCH)
// nearest256_of worked out in 16-bit lanes instead of looked up, checked
// below against its tables for every value. Per channel, the nearest cube
// level is (5 v + 130) >> 8. The nearest extra grey to a sum S: with
// u = max(S, 1) - 1, the greys come in groups of eight, group u / 153 =
// (857 u) >> 17, and in it grey j, the number of the thresholds that
// t = u mod 153 + 1 has reached; each range of 16 t holds at most one.
constexpr std::uint32_t cube_level(std::uint32_t v) { return (5 * v + 130) >> 8; }
constexpr std::uint32_t grey_group(std::uint32_t u) { return (857 * u) >> 17; }
constexpr std::uint8_t grey_thresholds[7] = {26, 43, 61, 77, 94, 112, 128};

struct GreySteps {
    std::uint8_t before[16]{};  // per range of 16 t: thresholds below it
    std::uint8_t last[16]{};    // and the last t short of the one in it
    std::uint8_t above[16]{};   // per j: how far grey j is above its group's 51 g
};

constexpr GreySteps make_grey_steps() {
    GreySteps steps{};
    for (int range = 0; range < 16; ++range) {
        steps.last[range] = 254;  // beyond every t
        for (std::uint8_t threshold : grey_thresholds) {
            if (threshold < 16 * range) ++steps.before[range];
            if (threshold / 16 == range)
                steps.last[range] = static_cast<std::uint8_t>(threshold - 1);
        }
    }
    for (int j = 0; j < 8; ++j) steps.above[j] = grey_extra(0, j);
    return steps;
}

constexpr GreySteps grey_steps = make_grey_steps();

constexpr bool lane_rules_are_exact() {
    for (std::uint32_t v = 0; v < 256; ++v)
        if (cube_level(v) != round_div(v, 51)) return false;
    for (std::uint32_t sum = 0; sum < 766; ++sum) {
        std::uint32_t u = std::max(sum, 1u) - 1, group = grey_group(u);
        if (group != u / 153) return false;
        std::uint32_t t = u - 153 * group + 1, range = t >> 4;
        std::uint32_t j = grey_steps.before[range] + (t > grey_steps.last[range] ? 1 : 0);
        if (j > 7 || (nearest256_tables.grey[sum] & 255) != 216 + 8 * group + j ||
            51 * group + grey_steps.above[j] != fixed256[216 + 8 * group + j].r)
            return false;
    }
    return true;
}
static_assert(lane_rules_are_exact());

// Helpers of the AVX2 row functions below, on 16 lanes of 16 bits.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lanes16(int v) {
    return _mm256_set1_epi16(static_cast<short>(v));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i times(__m256i v, int k) {
    return _mm256_mullo_epi16(v, lanes16(k));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i add(__m256i a, __m256i b) {
    return _mm256_add_epi16(a, b);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i sub(__m256i a, __m256i b) {
    return _mm256_sub_epi16(a, b);
}
// The same 16 bytes in both halves, as the byte shuffles work within each.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i both_halves(const std::uint8_t* bytes) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}
// One channel of 16 pixels, from the pixels' bytes 0-15 and 24-39 (`low`)
// and 8-23 and 32-47 (`high`).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i channel_of(
    __m256i low, __m256i high, const std::uint8_t* from_low, const std::uint8_t* from_high) {
    return _mm256_or_si256(_mm256_shuffle_epi8(low, both_halves(from_low)),
                           _mm256_shuffle_epi8(high, both_halves(from_high)));
}
// The nearest cube level L of each channel value v, and 2 v - L.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i cube_level_of(__m256i v) {
    return _mm256_srli_epi16(add(times(v, 5), lanes16(130)), 8);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i twice_less(__m256i v, __m256i level) {
    return sub(add(v, v), level);
}

// Byte shuffles that put one channel of eight pixels into 16-bit lanes: from
// the first 16 bytes of their 24, and from the 16 from byte 8 on.
// clang-format off
constexpr std::uint8_t no = 0x80;
constexpr std::uint8_t blue_low[16] = {0, no, 3, no, 6, no, 9, no, 12, no, 15, no, no, no, no, no};
constexpr std::uint8_t blue_high[16] = {no, no, no, no, no, no, no, no, no, no, no, no, 10, no, 13, no};
constexpr std::uint8_t green_low[16] = {1, no, 4, no, 7, no, 10, no, 13, no, no, no, no, no, no, no};
constexpr std::uint8_t green_high[16] = {no, no, no, no, no, no, no, no, no, no, 8, no, 11, no, 14, no};
constexpr std::uint8_t red_low[16] = {2, no, 5, no, 8, no, 11, no, 14, no, no, no, no, no, no, no};
constexpr std::uint8_t red_high[16] = {no, no, no, no, no, no, no, no, no, no, 9, no, 12, no, 15, no};
// clang-format on

// The channels of 16 pixels of 24 bits, each in 16-bit lanes: pixels 0-7 in
// the low half, 8-15 in the high one.
struct Channels16 {
    __m256i red, green, blue;
};

[[gnu::target("avx2"), gnu::always_inline]] inline Channels16 channels_of_16(
    const std::uint8_t* in) {
    auto load = [](const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    // Bytes 0-15 and 24-39, and 8-23 and 32-47: each half holds what its
    // eight pixels' shuffles take.
    __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(load(in)), load(in + 24), 1);
    __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(load(in + 8)), load(in + 32), 1);
    return {channel_of(low, high, red_low, red_high), channel_of(low, high, green_low, green_high),
            channel_of(low, high, blue_low, blue_high)};
}

// bgr_to_colour8 for processors with AVX2, sixteen pixels at a time, eight
// in each half of the registers.
__attribute__((target("avx2"))) void bgr_to_colour8_avx2(const std::uint8_t* in,
                                                         std::uint32_t width,
                                                         std::span<std::uint8_t> out) {
    const __m256i before = both_halves(grey_steps.before), last = both_halves(grey_steps.last),
                  above = both_halves(grey_steps.above);
    const __m256i high_byte_zero = lanes16(0x8000), zero = _mm256_setzero_si256();
    std::uint8_t* o = out.data();
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16, in += 48) {
        auto [r, g, b] = channels_of_16(in);
        // The cube: levels, the entry, and per channel v^2 less the squared
        // distance to the level L, which is L (2 v - L).
        __m256i kr = cube_level_of(r), kg = cube_level_of(g), kb = cube_level_of(b);
        __m256i cube = add(add(times(kr, 36), times(kg, 6)), kb);
        __m256i lr = times(kr, 51), lg = times(kg, 51), lb = times(kb, 51);
        // The nearest extra grey q, and its term q (3 q - 2 S).
        __m256i sum = add(add(r, g), b);
        __m256i u = sub(_mm256_max_epi16(sum, lanes16(1)), lanes16(1));
        __m256i group = _mm256_srli_epi16(_mm256_mulhi_epu16(u, lanes16(857)), 1);
        __m256i t = add(sub(u, times(group, 153)), lanes16(1));
        __m256i range = _mm256_or_si256(_mm256_srli_epi16(t, 4), high_byte_zero);
        __m256i j = sub(_mm256_shuffle_epi8(before, range),
                        _mm256_cmpgt_epi16(t, _mm256_shuffle_epi8(last, range)));
        __m256i q =
            add(times(group, 51), _mm256_shuffle_epi8(above, _mm256_or_si256(j, high_byte_zero)));
        __m256i grey_term = sub(times(q, 3), add(sum, sum));
        // The grey wins when the sum of the cube's terms and its own is < 0.
        __m256i r2 = twice_less(r, lr), g2 = twice_less(g, lg), b2 = twice_less(b, lb);
        __m256i total_low = _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_unpacklo_epi16(lr, lg), _mm256_unpacklo_epi16(r2, g2)),
            _mm256_madd_epi16(_mm256_unpacklo_epi16(lb, q), _mm256_unpacklo_epi16(b2, grey_term)));
        __m256i total_high = _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_unpackhi_epi16(lr, lg), _mm256_unpackhi_epi16(r2, g2)),
            _mm256_madd_epi16(_mm256_unpackhi_epi16(lb, q), _mm256_unpackhi_epi16(b2, grey_term)));
        __m256i grey_wins = _mm256_packs_epi32(_mm256_cmpgt_epi32(zero, total_low),
                                               _mm256_cmpgt_epi32(zero, total_high));
        __m256i grey = add(add(_mm256_slli_epi16(group, 3), j), lanes16(216));
        __m256i index = _mm256_blendv_epi8(cube, grey, grey_wins);
        __m256i bytes = _mm256_packus_epi16(index, index);  // 8 in each half
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x + 8), _mm256_extracti128_si256(bytes, 1));
    }
    for (; x < width; ++x, in += 3) o[x] = nearest256_of(rgba(in[2], in[1], in[0]));
    zero_padding(out, width);
}

// The levels that the 16-colour palette's channels take, and each entry's
// level in each channel.
constexpr int palette16_levels[5] = {0x00, 0x55, 0x80, 0xAA, 0xFF};

struct EntryLevels {
    int of[16][3];
};

constexpr EntryLevels make_entry_levels() {
    EntryLevels levels{};
    for (int e = 0; e < 16; ++e)
        for (int c = 0; c < 3; ++c) {
            int value = nearest16_search::channel(nearest16_search::palette[e], 16 - 8 * c);
            levels.of[e][c] = -1;
            for (int l = 0; l < 5; ++l)
                if (palette16_levels[l] == value) levels.of[e][c] = l;
        }
    return levels;
}

constexpr EntryLevels entry_levels = make_entry_levels();

constexpr bool every_channel_is_a_level() {
    for (const auto& entry : entry_levels.of)
        for (int level : entry)
            if (level < 0) return false;
    return true;
}
static_assert(every_channel_is_a_level());

// The distance to entry e from the terms of its levels, as below.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i entry_distance(
    const __m256i (&terms)[3][5], int e) {
    const int* l = entry_levels.of[e];
    return add(add(terms[0][l[0]], terms[1][l[1]]), terms[2][l[2]]);
}

// bgr_to_colour4 for processors with AVX2, sixteen pixels at a time: the
// same capped terms as nearest16_search's tables (its comment says why they
// give the exact answer), worked out for the five levels of each channel,
// and summed for each entry in turn, a later entry winning only when
// strictly nearer. The pixels after the last sixteen go one at a time.
__attribute__((target("avx2"))) void bgr_to_colour4_avx2(const std::uint8_t* in,
                                                         std::uint32_t width,
                                                         std::span<std::uint8_t> out) {
    using nearest16_search::nearest_avx2;
    std::uint8_t* o = out.data();
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16, in += 48) {
        Channels16 pixels = channels_of_16(in);
        const __m256i channels[3] = {pixels.red, pixels.green, pixels.blue};
        // terms[c][l]: the squared distance from channel c to level l,
        // capped; the red ones less 32768, so that the sums compare signed.
        __m256i terms[3][5];
        for (int c = 0; c < 3; ++c)
            for (int l = 0; l < 5; ++l) {
                __m256i d = sub(channels[c], lanes16(palette16_levels[l]));
                terms[c][l] =
                    _mm256_min_epu16(_mm256_mullo_epi16(d, d), lanes16(nearest16_search::cap));
                if (c == 0) terms[c][l] = sub(terms[c][l], lanes16(32768));
            }
        __m256i best = entry_distance(terms, 0), index = _mm256_setzero_si256();
        for (int e = 1; e < 16; ++e) {
            __m256i d = entry_distance(terms, e);
            index = _mm256_blendv_epi8(index, lanes16(e), _mm256_cmpgt_epi16(best, d));
            best = _mm256_min_epi16(best, d);
        }
        // Two indexes a byte, the left pixel's in the low four bits.
        __m256i pairs = _mm256_or_si256(
            _mm256_and_si256(index, _mm256_set1_epi32(0x0F)),
            _mm256_and_si256(_mm256_srli_epi32(index, 12), _mm256_set1_epi32(0xF0)));
        __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(pairs, pairs), pairs);
        auto first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(bytes));
        auto second = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
        std::memcpy(o + x / 2, &first, 4);
        std::memcpy(o + x / 2 + 4, &second, 4);
    }
    std::uint32_t whole = width / 2;
    for (std::uint32_t i = x / 2; i < whole; ++i, in += 6)
        o[i] = static_cast<std::uint8_t>(nearest_avx2(in[2], in[1], in[0]) |
                                         nearest_avx2(in[5], in[4], in[3]) << 4);
    if (width % 2 != 0) o[whole++] = nearest_avx2(in[2], in[1], in[0]);
    zero_padding(out, whole);
}
#endif

template <std::uint32_t bits>
void bgr_to_words(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = bgr_to_words_vector<bits>(in, width, o); x < width; ++x) {
        const std::uint8_t* p = in + 3 * x;
        std::uint32_t word = bits == 12 ? narrow4(p[2]) << 8 | narrow4(p[1]) << 4 | narrow4(p[0])
                                        : narrow5(p[2]) << 11 | narrow6(p[1]) << 5 | narrow5(p[0]);
        put_word(o + 2 * x, word);
    }
    zero_padding(out, std::size_t{2} * width);
}

// MBM cells of 1, 2 and 4 bits put the leftmost pixel in the low bits of a
// byte, BMP cells in the high bits; 2-bit grey becomes 4-bit BMP cells. One
// table per case turns a whole byte of MBM cells into BMP bytes.
template <std::uint32_t bits, std::uint32_t out_bits>
struct CellTable {
    static constexpr std::uint32_t per_byte = 8 / bits;
    static constexpr std::uint32_t out_bytes = per_byte * out_bits / 8;
    std::array<std::array<std::uint8_t, out_bytes>, 256> bmp{};
    constexpr CellTable() {
        for (std::uint32_t v = 0; v < 256; ++v)
            for (std::uint32_t slot = 0; slot < per_byte; ++slot) {
                std::uint32_t cell = v >> (slot * bits) & ((1u << bits) - 1);
                std::uint32_t at = slot * out_bits;  // bit position from the left
                bmp[v][at / 8] |= static_cast<std::uint8_t>(cell << (8 - out_bits - at % 8));
            }
    }
};

#if defined(__SSE2__)
// The same turning of MBM cells into BMP cells, by shifts and masks, for
// the first bytes of whole cells, sixteen at a time; returns how many it did.
template <std::uint32_t bits, std::uint32_t out_bits>
std::size_t mbm_cells_to_bmp_vector(const std::uint8_t* in, std::size_t bytes, std::uint8_t* out) {
    auto mask = [](int byte) { return _mm_set1_epi8(static_cast<char>(byte)); };
    // The bits of each byte swapped in groups of `width`, by masks that keep
    // the shifts of 16-bit lanes within their bytes.
    auto swap = [&](__m128i v, int width, int low) {
        __m128i m = mask(low);
        return _mm_or_si128(_mm_and_si128(_mm_srl_epi16(v, _mm_cvtsi32_si128(width)), m),
                            _mm_sll_epi16(_mm_and_si128(v, m), _mm_cvtsi32_si128(width)));
    };
    std::size_t n = bytes / 16 * 16;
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
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                             widen(_mm_unpacklo_epi8(v, zero)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16),
                             widen(_mm_unpackhi_epi8(v, zero)));
        } else {
            if constexpr (bits == 1) {
                v = swap(v, 1, 0x55);
                v = swap(v, 2, 0x33);
            }
            v = swap(v, 4, 0x0F);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        }
    }
    return n;
}
#else
template <std::uint32_t bits, std::uint32_t out_bits>
std::size_t mbm_cells_to_bmp_vector(const std::uint8_t*, std::size_t, std::uint8_t*) {
    return 0;
}
#endif

template <std::uint32_t bits, std::uint32_t out_bits>
void mbm_cells_to_bmp(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    static constexpr CellTable<bits, out_bits> table;
    constexpr std::uint32_t per_byte = 8 / bits;
    constexpr std::size_t out_bytes = table.out_bytes;
    std::uint8_t* o = out.data();
    std::size_t whole = width / per_byte;
    for (std::size_t i = mbm_cells_to_bmp_vector<bits, out_bits>(in, whole, o); i < whole; ++i)
        std::memcpy(o + i * out_bytes, table.bmp[in[i]].data(), out_bytes);
    std::size_t used = whole * out_bytes;
    if (std::uint32_t left = width % per_byte) {
        // Cells past the last pixel may hold anything in the MBM row.
        std::uint8_t last = static_cast<std::uint8_t>(in[whole] & ((1u << (left * bits)) - 1));
        std::size_t bytes = (left * out_bits + 7) / 8;
        std::memcpy(o + used, table.bmp[last].data(), bytes);
        used += bytes;
    }
    zero_padding(out, used);
}

}  // namespace

RowBytesFn bgr_to_mbm_row(Depth depth) {
    if (depth == Depth{24, ColourKind::colour}) return copy_bgr;
    if (depth.bits == 32) return bgr_to_bgra;
    if (depth.kind == ColourKind::grey) {
        switch (depth.bits) {
            case 1:
                return bgr_to_grey<1>;
            case 2:
                return bgr_to_grey<2>;
            case 4:
                return bgr_to_grey<4>;
            case 8:
                return bgr_to_grey<8>;
        }
        return nullptr;
    }
    switch (depth.bits) {
        case 4:
#if defined(BMCONV_CPU_DISPATCH)
            if (cpu_has_avx2()) return bgr_to_colour4_avx2;
#endif
            return bgr_to_colour4;
        case 8:
#if defined(BMCONV_CPU_DISPATCH)
            if (cpu_has_avx2()) return bgr_to_colour8_avx2;
#endif
            return bgr_to_colour8;
        case 12:
            return bgr_to_words<12>;
        case 16:
            return bgr_to_words<16>;
    }
    return nullptr;
}

RowBytesFn bgra_to_mbm_row(Depth depth, bool alpha) {
    if (depth == Depth{24, ColourKind::colour}) return bgrx_to_bgr;
    if (depth == Depth{32, ColourKind::colour}) return bgrx_to_bgra;
    if (depth == Depth{32, ColourKind::colour_alpha}) return alpha ? copy_bgra : bgrx_to_bgra;
    return nullptr;
}

std::size_t bytes_copied(RowBytesFn row, std::uint32_t width) {
    if (row == copy_byte) return width;
    if (row == copy_word16) return std::size_t{2} * width;
    if (row == copy_bgr) return std::size_t{3} * width;
    if (row == copy_bgra) return std::size_t{4} * width;
    return 0;
}

// Cells that keep their size are turned sixteen bytes at a time, each read
// before it is written, and a byte at a time after them.
bool works_in_place(RowBytesFn row) {
    return row == mbm_cells_to_bmp<1, 1> || row == mbm_cells_to_bmp<4, 4>;
}

RowBytesFn mbm_to_bmp_row(Depth depth) {
    switch (depth.bits) {
        case 1:
            return mbm_cells_to_bmp<1, 1>;
        case 2:
            return mbm_cells_to_bmp<2, 4>;
        case 4:
            return mbm_cells_to_bmp<4, 4>;
        case 8:
            return copy_byte;
        case 12:
            return word12_to_bgr;
        case 16:
            return copy_word16;
        case 24:
            return copy_bgr;
        case 32:
            return depth.kind == ColourKind::colour_alpha ? copy_bgra : copy_bgrx;
    }
    return nullptr;
}

}  // namespace bmconv
