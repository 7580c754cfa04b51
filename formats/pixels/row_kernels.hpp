// Row kernels: functions that turn the bytes of one row of pixels straight
// into the bytes of one row of another layout, padding zeroed, with the same
// result as decoding the row into pixels and encoding them (pixels.hpp),
// without the pixels in between. A set also holds the inner loops that pick
// colours pixel by pixel: the 16-colour search and error diffusion.
//
// They come in sets, one per instruction set: scalar (row_kernels_scalar.cpp),
// SSE2 (row_kernels_sse2.cpp) and AVX2 (row_kernels_avx2.cpp). The scalar set
// has every kernel; each later set starts from the one before and replaces
// the kernels that gain from its instructions. The set in use is picked once,
// on first use: the best this build and processor can run, or a lower one
// that the environment variable BMCONV_KERNELS names ("scalar", "sse2" or
// "avx2"; any other value, or a set the processor cannot run, picks the best).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pixels/colour.hpp"

namespace mbm {

// A row kernel and what the code that moves rows needs to know of it.
struct RowBytesFn {
    using Run = void (*)(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out);

    Run run = nullptr;
    // Bytes of each pixel it copies as they are, when all it does is copy
    // them and zero the padding; 0 for any other.
    std::uint32_t copied_per_pixel = 0;
    // Whether it may be given one row as both its input and its output, of
    // the same size.
    bool in_place = false;

    constexpr RowBytesFn() = default;
    constexpr RowBytesFn(std::nullptr_t) {}
    constexpr RowBytesFn(Run run, std::uint32_t copied_per_pixel, bool in_place)
        : run(run), copied_per_pixel(copied_per_pixel), in_place(in_place) {}

    void operator()(const std::uint8_t* in, std::uint32_t width,
                    std::span<std::uint8_t> out) const {
        run(in, width, out);
    }
    explicit operator bool() const { return run != nullptr; }
};

// For the run-length encoder: marks which of `count` items of a fixed size
// at `in` equal the item after them, item j in bit j % 64 of mask[j / 64],
// and fills all (count + 63) / 64 words; the last item and the bits past it
// are 0.
using EqualNeighboursFn = void (*)(const std::uint8_t* in, std::size_t count, std::uint64_t* mask);

// For the run-length encoder: the runs of `count` 16-bit little-endian words
// of 12-bit values at `in`, each word of the output a run of 1 to 16 equal
// values (the run's length less one in its top 4 bits); writes them to
// `out` unless it is null, and may write 16 bytes past them. Returns their
// bytes, or no_word12_runs when a word has any of its top 4 bits set.
using Word12RunsFn = std::size_t (*)(const std::uint8_t* in, std::size_t count, std::uint8_t* out);
constexpr std::size_t no_word12_runs = ~std::size_t{0};

// Error diffusion of one row of each of one, two or four bands at once, `n`
// pixels wide, right to left when `backwards`; `along`: the bands' last
// rows, whose errors all go along the row (see dither_rows.hpp).
struct RowWork;
using DitherRowsFn = void (*)(const RowWork* rows, int n, bool backwards, bool along);
using DitherRowsFns = std::array<DitherRowsFn, 3>;  // for one, two and four rows

// The depths that dither, in the order of RowKernels::sierra_lite_rows.
constexpr int dithered_depth_count = 7;

// One set of kernels.
struct RowKernels {
    // From rows of 24-bit BMP pixels (blue, green, red) to MBM rows: grey of
    // 1, 2, 4 and 8 bits, colour of 4, 8, 12, 16, 24 and 32 bits.
    RowBytesFn bgr_to_grey1, bgr_to_grey2, bgr_to_grey4, bgr_to_grey8;
    RowBytesFn bgr_to_colour4, bgr_to_colour8, bgr_to_colour12, bgr_to_colour16;
    RowBytesFn copy_bgr, bgr_to_bgra;
    // From rows of 32-bit BMP pixels (blue, green, red, and alpha or a byte
    // that is not used) to 24-bit, 32-bit and 32-bit alpha MBM rows.
    RowBytesFn bgrx_to_bgr, bgrx_to_bgra, copy_bgra;
    // From MBM rows to BMP rows of the same depth: cells of 1, 2 and 4 bits
    // (the order of their bits turned, 2-bit cells widened to 4), bytes,
    // 12-bit words widened to 24-bit pixels, 16-bit words, 32-bit pixels
    // without alpha.
    RowBytesFn cells1_to_bmp, cells2_to_bmp, cells4_to_bmp;
    RowBytesFn copy_byte, word12_to_bgr, copy_word16, copy_bgrx;
    // Equal neighbours among items of 1, 2, 3 and 4 bytes, at [bytes - 1].
    EqualNeighboursFn equal_neighbours[4];
    Word12RunsFn word12_runs;
    // The 16-colour search of one colour (palettes.hpp).
    std::uint8_t (*nearest16)(std::uint8_t r, std::uint8_t g, std::uint8_t b);
    // Error diffusion: Sierra Lite for grey of 1, 2 and 4 bits and colour
    // of 4, 8, 12 and 16 bits, in that order; Floyd-Steinberg for 1-bit grey.
    std::array<DitherRowsFns, dithered_depth_count> sierra_lite_rows;
    DitherRowsFns floyd_steinberg_grey1_rows;
};

enum class KernelSet { scalar, sse2, avx2 };

// The sets this build and processor can run, the lowest first.
std::span<const KernelSet> kernel_sets_here();

// The kernels of one of those sets.
const RowKernels& row_kernels(KernelSet set);

// The set in use, picked on first use (see above).
KernelSet kernel_set_in_use();

// The name of a set, as BMCONV_KERNELS takes it.
const char* kernel_set_name(KernelSet set);

// The kernel from a row of 24-bit BMP pixels to an MBM row of `depth`;
// empty where there is none and rows go through pixels.
RowBytesFn bgr_to_mbm_row(Depth depth, const RowKernels& kernels);
RowBytesFn bgr_to_mbm_row(Depth depth);

// The kernel from a row of 32-bit BMP pixels (alpha when `alpha`) to an MBM
// row of `depth`; empty where there is none.
RowBytesFn bgra_to_mbm_row(Depth depth, bool alpha, const RowKernels& kernels);
RowBytesFn bgra_to_mbm_row(Depth depth, bool alpha);

// The kernel from an MBM row of `depth` to a BMP row of the same depth;
// empty where there is none.
RowBytesFn mbm_to_bmp_row(Depth depth, const RowKernels& kernels);
RowBytesFn mbm_to_bmp_row(Depth depth);

}  // namespace mbm
