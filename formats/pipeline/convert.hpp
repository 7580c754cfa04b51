// The format library's conversions: pictures (see picture_source.hpp) packed into
// MBM files, and MBM bitmaps written as BMP files, row by row, so that memory stays small whatever
// the picture's size.
//
// The library reads from byte sources and writes to byte sinks that the
// caller gives it (see byte_io.hpp); it knows no files and no names. Every
// failure of its own is a FormatError whose message is the reason alone.
// Large pictures are converted in pieces of rows on as many threads as the
// caller allows (see ordered_map.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bytes/byte_io.hpp"
#include "files/bmp.hpp"
#include "files/mbm.hpp"
#include "files/picture_source.hpp"
#include "files/png.hpp"
#include "pipeline/ordered_map.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// An MBM file whose identifiers, trailer and bitmap headers have been read
// and checked (read_mbm_info). The bytes must outlive it.
struct MbmSource {
    const ByteSource* file;
    MbmInfo info;
};

// The number of bitmaps in an MBM file (at least 1).
std::size_t bitmap_count(const MbmSource& source);

// Hands every row of one of an MBM file's bitmaps to `take`, top to bottom;
// see RowFn. (Pictures to pack: see picture_source.hpp.)
void read_rows(const MbmSource& source, std::size_t index, const RowFn& take);

// How an MBM file is packed. With `compress`, each bitmap is run-length
// compressed (see mbm_runs.hpp) when that makes it smaller: it is converted
// once to learn its compressed size, which its header gives before its data,
// and once to be written. With a mask depth (see masks.hpp), every picture
// is followed by its mask, so that picture k is bitmap 2k. With `dither`,
// pictures at the depths that lose colour are dithered (see dither.hpp).
struct MbmOptions {
    bool compress = false;
    std::optional<Depth> mask;
    bool dither = false;
};

// Where each bitmap goes in an MBM file being written. The offsets and sizes
// are those of uncompressed bitmaps until write_mbm_bitmap has written them.
struct MbmPlan {
    std::vector<MbmBitmap> bitmaps;
    std::uint32_t trailer_offset = 0;
    MbmOptions options;
    PieceSizes sizes;  // how the work is cut and spread over threads
};

// Lays out an MBM file holding one bitmap per source, and its mask after it
// when options.mask says so, in order. depths[i] is the depth asked for
// source i, or nullopt for none (24-bit colour, or 32-bit colour with alpha
// when the source has an alpha channel). Throws FormatError when the bitmaps
// do not fit in an MBM file.
MbmPlan plan_mbm(std::span<const PictureSource> sources,
                 std::span<const std::optional<Depth>> depths, const MbmOptions& options = {});

// The source that bitmap `index` of the plan is made from.
std::size_t source_of(const MbmPlan& plan, std::size_t index);

// An MBM file of a plan is written from its start to its end, as file
// systems without sparse files (the FAT of memory cards, most network
// shares) would otherwise fill a gap with zeros first: write_mbm_start, then
// write_mbm_bitmap for each bitmap in order, then write_mbm_end. With
// compression the file header, which says where the trailer is, is written
// once more at the end.

// Sets the whole file's room aside (with compression, as much as it would
// take uncompressed) and writes the file header.
void write_mbm_start(const MbmPlan& plan, ByteSink& sink);

// Writes the header and pixels of bitmap `index` of the plan from its
// source (see source_of), on at most `threads` threads, and puts its size,
// compression and place, and those of the bitmaps after it, into the plan.
// Failures other than the sink's are those of reading the source.
void write_mbm_bitmap(MbmPlan& plan, std::size_t index, const PictureSource& source, ByteSink& sink,
                      unsigned threads);

// Writes the trailer, which lists the bitmaps.
void write_mbm_end(const MbmPlan& plan, ByteSink& sink);

// All of the above: an MBM file of the sources.
void write_mbm(std::span<const PictureSource> sources, std::span<const std::optional<Depth>> depths,
               ByteSink& sink, unsigned threads, const MbmOptions& options = {});

// How bitmap `index` of an MBM file is written as a BMP file: at its own
// depth when depth is nullopt, otherwise first brought to that depth. Throws
// FormatError when the MBM file has no such bitmap or the picture is too
// large for a BMP file.
struct BmpPlan {
    std::size_t index = 0;
    Depth depth{24, ColourKind::colour};
    BmpLayout layout;
    PieceSizes sizes;  // how the work is cut and spread over threads
};
BmpPlan plan_bmp(const MbmSource& source, std::size_t index, std::optional<Depth> depth);

// Writes the BMP file of a plan, on at most `threads` threads. Failures are
// those of reading the source.
void write_bmp(const MbmSource& source, const BmpPlan& plan, ByteSink& sink, unsigned threads);

// Both of the above.
void write_bmp(const MbmSource& source, std::size_t index, std::optional<Depth> depth,
               ByteSink& sink, unsigned threads);

// Writes the picture of pair `pair` of an MBM file of pictures and masks
// (bitmaps 2 pair and 2 pair + 1, see masks.hpp) as a 32-bit BMP file with
// alpha, the alpha taken from the mask. Throws FormatError when the file
// does not go in pairs (check_mask_pairs) or has no such pair.
void write_bmp_with_mask(const MbmSource& source, std::size_t pair, ByteSink& sink);

// The same as an RGBA PNG file with 8-bit channels, compressed at a zlib
// level on at most `threads` threads.
void write_png_with_mask(const MbmSource& source, std::size_t pair, int level, ByteSink& sink,
                         unsigned threads);

// How bitmap `index` of an MBM file is written as a PNG file, at its own
// depth or brought to `depth` first (see png_format_of), compressed at a
// zlib level. Throws FormatError when the MBM file has no such bitmap.
struct PngPlan {
    std::size_t index = 0;
    PngPicture picture;
};
PngPlan plan_png(const MbmSource& source, std::size_t index, std::optional<Depth> depth,
                 int level = png_default_level);

// Writes the PNG file of a plan, compressing on at most `threads` threads.
void write_png(const MbmSource& source, const PngPlan& plan, ByteSink& sink, unsigned threads);

}  // namespace mbm
