// Error diffusion: each pixel's colour is looked up in the depth's palette
// (the same exact searches and narrowing as without it) after the errors of
// the pixels before it have been added, and its own error, what it wanted
// less what it got, is spread over the pixels after it. Seen from a reading
// distance the picture then keeps its shades where plain lookup gives flat
// bands.
//
// Rows are dithered in bands (see dither_band_rows_for), each started afresh
// from no error and ending with its last row's errors spread along that row,
// so that bands can go to different threads and the rows come out the same
// whatever the number of threads. A band keeps the errors of its next row or
// two, no more.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "files/picture_source.hpp"
#include "pixels/pixels.hpp"
#include "pixels/row_kernels.hpp"

namespace mbm {

struct RowWork;
struct BandRow;

// Whether error diffusion changes the pixels of this depth: grey of 1, 2 and
// 4 bits, colour of 4, 8, 12 and 16 bits. The others lose nothing (8-bit grey
// is the luminance itself) and are written as without it.
bool dithers(Depth depth);

// The most rows of a band.
constexpr std::uint32_t dither_band_rows = 256;

// The rows of the bands that a picture of this width is packed in at this
// depth (bands start at multiples of it): dither_band_rows, fewer where rows
// are wide, so that a band of target rows takes no more than 64 KiB, but at
// least 16. The same whatever the threads.
std::uint32_t dither_band_rows_for(std::uint32_t width, Depth depth);

// 1-bit grey is dithered two ways, band by band, and each band keeps the
// rows of the way whose luminance, blurred as the eye sees it at reading
// distance, strays less from the band's (the first way on a tie): the
// default, Sierra Lite in serpentine order, which does better on most
// photos, and Floyd-Steinberg in raster order, better on some large smooth
// shades. The choice rests on the band's own pixels alone.
constexpr bool dithers_two_ways(Depth depth) {
    return depth.kind == ColourKind::grey && depth.bits == 1;
}

// How a band is dithered: BMCONV's way for every depth, Sierra Lite's
// weights with rows running left to right and right to left in turn (two
// rows each way for 2-bit grey, one for the others); or, for 1-bit grey
// alone, its second way, Floyd-Steinberg's weights with every row left to
// right. A channel with its errors added goes no further than 32 levels
// past 0 and 255 (64 in the second way), and a band's last row spreads its
// errors along the row alone.
enum class DitherWay { serpentine, raster };

// Dithers the rows of one band, top to bottom: give it each row of the band
// in turn.
class BandDitherer {
  public:
    // first_row: the band's first row in the picture (its place decides
    // which way a row runs in serpentine order); rows: how many it has.
    // set: the kernel set that dithers the rows; each gives the same rows.
    BandDitherer(Depth depth, std::uint32_t width, std::uint32_t first_row, std::uint32_t rows,
                 DitherWay way = DitherWay::serpentine, KernelSet set = kernel_set_in_use());

    // Dithers the next row of pixels (alpha plays no part) and packs the
    // colours it chose into `out`, one row of `format` (see encode_row).
    void next_row(std::span<const Rgba> pixels, RowFormat format, std::span<std::uint8_t> out);

    friend void next_rows(std::span<const BandRow> rows, RowFormat format);

  private:
    RowWork work(std::span<const Rgba> pixels, RowFormat format);
    void finish_row(RowFormat format, std::span<std::uint8_t> out);
    bool backwards() const;
    bool last_row() const;
    bool goes_with(const BandDitherer& other) const;
    template <std::size_t count>
    static void next_rows_of(std::span<const BandRow> rows, RowFormat format);

    Depth depth_;
    std::uint32_t width_, row_, end_;
    bool serpentine_;
    std::uint32_t rows_per_turn_;
    const DitherRowsFns* rows_fns_;  // of the depth, the way and the kernel set
    // The errors spread so far into this row and the next, per channel,
    // with two pixels of margin at either end.
    std::vector<std::int32_t> errors_[2];
    std::vector<std::uint16_t> codes_;  // what goes into the row, a pixel at a time
    std::vector<Rgba> chosen_;
};

// The next row of each of several bands (of the same way of spreading the
// error): the same as next_row of each in turn, but faster, as the processor
// works on up to four rows at once where none waits on another.
struct BandRow {
    BandDitherer* ditherer;
    std::span<const Rgba> pixels;
    std::span<std::uint8_t> out;
};
void next_rows(std::span<const BandRow> rows, RowFormat format);

// Where row y (from the top) of the target goes: one MBM row.
using RowPlaceFn = std::function<std::span<std::uint8_t>(std::uint32_t y)>;

// About the most bytes of source pixels that dither_bands holds at once, on
// each thread.
constexpr std::uint64_t dither_slice_bytes = std::uint64_t{256} << 10;

// The bytes that dither_bands holds on each thread for a picture of this
// width and depth, besides the target rows: source pixels, and the errors of
// four bands; for 1-bit grey, which is dithered two ways, also the rows of
// the other way and what each way strays from the band.
constexpr std::uint64_t dither_thread_bytes(std::uint32_t width, Depth depth) {
    std::uint64_t bytes = dither_slice_bytes + std::uint64_t{4} * 32 * (width + 4);
    if (dithers_two_ways(depth))
        bytes += std::uint64_t{4} * (dither_band_rows * (width / 8 + 4) + 2 * 4 * 12 * width) +
                 std::uint64_t{4} * 32 * (width + 4);
    return bytes;
}

// Dithers picture rows `rows` of a source `width` pixels wide, which are
// whole bands of band_rows rows (the last one of the picture may be
// shorter), four bands together, reading a few rows of each at a time with
// `read` (see ReadRowsFn; it must read bands on their own), into MBM rows.
void dither_bands(Depth depth, std::uint32_t width, std::uint32_t height, std::uint32_t band_rows,
                  RowBand rows, const ReadRowsFn& read, const RowPlaceFn& out);

}  // namespace mbm
