// MBM multi-bitmap files: reading their headers and rows, and their layout
// for writing.
//
// Compression goes with the depth: byte runs (1) for 1, 2, 4 and 8 bits,
// 12-bit runs (2) for 12 bits, 16-bit runs (3) for 16, 24-bit runs (4) for 24
// and 32-bit runs (5) for 32 (see mbm_runs.hpp); any depth may be
// uncompressed (0). A bitmap whose compression does not go with its depth is
// refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes/byte_io.hpp"
#include "files/mbm_headers.hpp"
#include "files/picture_source.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// A bitmap's header, checked.
struct MbmBitmap {
    std::uint32_t index = 0;   // its place in the file, from 0
    std::uint64_t offset = 0;  // of its header
    std::uint32_t bytes = 0;   // header and pixel data
    std::uint32_t width = 0, height = 0;
    std::uint32_t width_twips = 0, height_twips = 0;
    Depth depth{24, ColourKind::colour};
    std::uint32_t compression = 0;  // see mbm_runs.hpp
};

struct MbmInfo {
    std::vector<MbmBitmap> bitmaps;  // at least one, in the trailer's order
};

// Where an MBM file's trailer lies and how many bitmaps it lists.
struct MbmTrailer {
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
};

// Reads and checks the identifiers and the trailer's place and count, before
// any bitmap header: read_mbm_info starts with it, and the image loader
// calls it to refuse more bitmaps than it takes, with the reasons BMCONV
// gives for a broken file. Throws FormatError.
MbmTrailer read_mbm_trailer(const ByteSource& file);

// Reads and checks the identifiers, trailer and every bitmap header of an
// MBM file. Entries of the trailer that share an offset are one bitmap,
// listed at each place. Throws FormatError when they do not agree.
MbmInfo read_mbm_info(const ByteSource& file);

// Whether bands of rows can be read on their own (the data is uncompressed).
bool can_read_in_bands(const MbmBitmap& bitmap);

// Reads the rows of a band of a bitmap, top to bottom, and hands each to
// `take` once; compressed data is always read whole, expanding its runs.
// Throws FormatError when the data does not agree with the header.
void read_mbm_rows(const ByteSource& file, const MbmBitmap& bitmap, RowBand band,
                   const RowFn& take);

// A reader of bands of a bitmap's rows, top to bottom, that reads each band
// on its own, as read_mbm_rows does for uncompressed data. Compressed data
// is first expanded once, and checked, to find the state of its runs at the
// start of each row; each band is then expanded from there. Throws
// FormatError as read_mbm_rows does.
ReadRowsFn mbm_band_reader(const ByteSource& file, const MbmBitmap& bitmap);

// Whether a file's first bytes are an MBM file's first identifier.
bool looks_like_mbm(std::span<const std::uint8_t> head);

// A bitmap of an MBM file as a picture to pack. The file must outlive it.
PictureSource mbm_bitmap_picture(const ByteSource& file, const MbmBitmap& bitmap);

// An MBM file of one bitmap as a picture to pack; one of several bitmaps is
// refused, as a single name cannot say which is meant. Throws FormatError as
// read_mbm_info does.
PictureSource mbm_picture(const ByteSource& file);

// The bytes of the 20-byte file header, for a trailer at trailer_offset.
std::vector<std::uint8_t> mbm_file_header(std::uint32_t trailer_offset);

// The bytes of a bitmap header.
std::vector<std::uint8_t> mbm_bitmap_header(const MbmBitmap& bitmap);

// The bytes of the trailer: the count, then each bitmap's offset.
std::vector<std::uint8_t> mbm_trailer(const std::vector<MbmBitmap>& bitmaps);

// Bytes of one uncompressed row of a bitmap.
std::uint64_t mbm_row_bytes(std::uint32_t width, Depth depth);

// Resolutions beyond this (25400 dots per inch) are taken for a broken
// header when read, and written as this.
constexpr std::uint32_t max_pixels_per_metre = 1000000;

// Twips for a side of `pixels` at a resolution in pixels per metre (0: unknown,
// taken as 96 dots per inch), and the resolution back from twips.
std::uint32_t twips_of(std::uint32_t pixels, std::uint32_t pixels_per_metre);
std::uint32_t pixels_per_metre_of(std::uint32_t pixels, std::uint32_t twips);

}  // namespace mbm
