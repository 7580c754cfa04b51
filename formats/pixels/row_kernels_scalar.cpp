// The scalar row kernels: every kernel, in plain C++, for any processor. The
// SSE2 and AVX2 sets hand them the pixels after their last vector group.
#include <algorithm>
#include <array>
#include <cstring>

#include "pixels/dither_rows.hpp"
#include "pixels/palettes.hpp"
#include "pixels/row_kernel_sets.hpp"

namespace mbm {
namespace {

// The bytes of a row past its pixels, zeroed.
void zero_padding(std::span<std::uint8_t> out, std::size_t used) {
    std::memset(out.data() + used, 0, out.size() - used);
}

template <std::size_t pixel_bytes>
void copy_pixels(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::memcpy(out.data(), in, pixel_bytes * width);
    zero_padding(out, pixel_bytes * width);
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

void bgrx_to_bgr(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = 0; x < width; ++x) std::memcpy(o + 3 * x, in + 4 * x, 3);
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

void bgr_to_bgra(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = 0; x < width; ++x) {
        std::memcpy(o + 4 * x, in + 3 * x, 3);
        o[4 * x + 3] = 255;
    }
    zero_padding(out, std::size_t{4} * width);
}

// 12-bit words (red, green, blue from bit 8 down) to blue, green, red bytes,
// each channel widened exactly.
void word12_to_bgr(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t low = in[2 * x], high = in[2 * x + 1];
        o[3 * x] = static_cast<std::uint8_t>((low & 0x0F) * widen4_factor);
        o[3 * x + 1] = static_cast<std::uint8_t>((low >> 4) * widen4_factor);
        o[3 * x + 2] = static_cast<std::uint8_t>((high & 0x0F) * widen4_factor);
    }
    zero_padding(out, std::size_t{3} * width);
}

template <std::uint32_t bits>
void bgr_to_words(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = in + 3 * x;
        std::uint32_t word = bits == 12 ? narrow4(p[2]) << 8 | narrow4(p[1]) << 4 | narrow4(p[0])
                                        : narrow5(p[2]) << 11 | narrow6(p[1]) << 5 | narrow5(p[0]);
        o[2 * x] = static_cast<std::uint8_t>(word);
        o[2 * x + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    zero_padding(out, std::size_t{2} * width);
}

inline std::uint8_t luminance_of_bgr(const std::uint8_t* p) {
    return luminance_of_sum(weighted_sum(p[0], p[1], p[2]));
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
    const std::uint8_t* level = channel_tables.narrow[bits];
    if constexpr (bits == 8)
        pack_bgr<8>(in, width, out, luminance_of_bgr);
    else
        pack_bgr<bits>(in, width, out,
                       [&](const std::uint8_t* p) { return level[luminance_of_bgr(p)]; });
}

using Colour4Lookup = PaletteLookup<fixed16, nearest16_entry_by_entry>;

void bgr_to_colour4(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    pack_bgr<4>(in, width, out,
                [](const std::uint8_t* p) { return nearest16_entry_by_entry(p[2], p[1], p[0]); });
}

void bgr_to_colour8(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    pack_bgr<8>(in, width, out,
                [](const std::uint8_t* p) { return nearest256_of(p[2], p[1], p[0]); });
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

// Cells that keep their size are turned a byte at a time, each read before
// it is written, so the row may be turned in place.
template <std::uint32_t bits, std::uint32_t out_bits>
void mbm_cells_to_bmp(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    static constexpr CellTable<bits, out_bits> table;
    constexpr std::uint32_t per_byte = 8 / bits;
    constexpr std::size_t out_bytes = table.out_bytes;
    std::uint8_t* o = out.data();
    std::size_t whole = width / per_byte;
    for (std::size_t i = 0; i < whole; ++i)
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

template <std::size_t unit>
void equal_neighbours(const std::uint8_t* in, std::size_t count, std::uint64_t* mask) {
    for (std::size_t first = 0; first < count; first += 64) {
        std::size_t end = std::min(first + 64, count - 1);  // items with one after them
        std::uint64_t bits = 0;
        for (std::size_t j = first; j < end; ++j)
            if (std::memcmp(in + j * unit, in + (j + 1) * unit, unit) == 0)
                bits |= std::uint64_t{1} << (j - first);
        mask[first / 64] = bits;
    }
}

// Each word a run of as many equal values as there are, up to 16.
std::size_t word12_runs(const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    auto word = [in](std::size_t i) { return std::uint32_t{in[2 * i]} | in[2 * i + 1] << 8; };
    std::size_t size = 0, i = 0;
    while (i < count) {
        std::uint32_t value = word(i);
        if (value > 0x0FFF) return no_word12_runs;
        std::size_t end = i + 1, cap = std::min(count, i + 16);
        while (end < cap && word(end) == value) ++end;
        std::uint32_t coded = static_cast<std::uint32_t>(end - i - 1) << 12 | value;
        if (out) {
            out[size] = static_cast<std::uint8_t>(coded);
            out[size + 1] = static_cast<std::uint8_t>(coded >> 8);
        }
        size += 2;
        i = end;
    }
    return size;
}

}  // namespace

constinit const RowKernels scalar_row_kernels = {
    .bgr_to_grey1 = converts(bgr_to_grey<1>),
    .bgr_to_grey2 = converts(bgr_to_grey<2>),
    .bgr_to_grey4 = converts(bgr_to_grey<4>),
    .bgr_to_grey8 = converts(bgr_to_grey<8>),
    .bgr_to_colour4 = converts(bgr_to_colour4),
    .bgr_to_colour8 = converts(bgr_to_colour8),
    .bgr_to_colour12 = converts(bgr_to_words<12>),
    .bgr_to_colour16 = converts(bgr_to_words<16>),
    .copy_bgr = copies(copy_pixels<3>, 3),
    .bgr_to_bgra = converts(bgr_to_bgra),
    .bgrx_to_bgr = converts(bgrx_to_bgr),
    .bgrx_to_bgra = converts(bgrx_to_bgra),
    .copy_bgra = copies(copy_pixels<4>, 4),
    .cells1_to_bmp = converts_in_place(mbm_cells_to_bmp<1, 1>),
    .cells2_to_bmp = converts(mbm_cells_to_bmp<2, 4>),
    .cells4_to_bmp = converts_in_place(mbm_cells_to_bmp<4, 4>),
    .copy_byte = copies(copy_pixels<1>, 1),
    .word12_to_bgr = converts(word12_to_bgr),
    .copy_word16 = copies(copy_pixels<2>, 2),
    .copy_bgrx = converts(copy_bgrx),
    .equal_neighbours = {equal_neighbours<1>, equal_neighbours<2>, equal_neighbours<3>,
                         equal_neighbours<4>},
    .word12_runs = word12_runs,
    .nearest16 = nearest16_entry_by_entry,
    .sierra_lite_rows = {dither_rows_fns<SierraLite, GreyLookup<1>>(),
                         dither_rows_fns<SierraLite, GreyLookup<2>>(),
                         dither_rows_fns<SierraLite, GreyLookup<4>>(),
                         dither_rows_fns<SierraLite, Colour4Lookup>(),
                         dither_rows_fns<SierraLite, Colour8Lookup>(),
                         dither_rows_fns<SierraLite, Colour12Lookup>(),
                         dither_rows_fns<SierraLite, Colour16Lookup>()},
    .floyd_steinberg_grey1_rows = dither_rows_fns<FloydSteinberg, GreyLookup<1>>(),
};

}  // namespace mbm
