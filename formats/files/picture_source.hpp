// Pictures to pack, whatever file they come from. A source is known by its
// first bytes, not by its name: open_pictures() tries each reader of the
// table in picture_source.cpp and hands back a PictureSource for each
// picture the file holds (one for most files, one per frame of an animation
// or page of a document), which is all that planning and converting need to
// know of it.
//
// A new kind of source file is a reader of its own (a file beside bmp.cpp
// with a `looks_like_*` test and a `*_picture` or `*_pictures` function) and
// one line in the table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/byte_io.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// Reads picture rows [band.first, band.first + band.count), numbered from the
// top, and hands each to `take` once: top-down, or bottom-up when the source
// says so (PictureSource::bottom_up), and in no other order. A source that
// cannot read bands on its own (PictureSource::in_bands false) hands out every
// row whatever the band, in the same order; one whose file holds its rows in
// another order (interlaced passes) puts them in order before it hands any
// out. Packing checks the order and throws std::logic_error for a source
// that breaks it. Throws FormatError for pixel data that does not agree with
// the headers.
using ReadRowsFn = std::function<void(RowBand band, const RowFn& take)>;

// How the stored rows' bytes are laid out, where a row kernel can turn them
// into a target's rows without pixels in between.
enum class StoredPixels {
    bgr,   // 3 bytes a pixel: blue, green, red
    bgra,  // 4 bytes a pixel: blue, green, red, then alpha (or nothing, without alpha)
    rgb,   // 3 bytes a pixel: red, green, blue (decoded rows only)
};

constexpr std::uint32_t bytes_per_pixel(StoredPixels pixels) {
    return pixels == StoredPixels::bgra ? 4 : 3;
}

// Unpacks a row of `pixels` bytes into as many pixels as `out` holds; without
// alpha they come out opaque.
void unpack_row(StoredPixels pixels, const std::uint8_t* row, std::span<Rgba> out, bool alpha);

// How a source read whole decodes its rows straight into the memory they
// are converted from, as tightly packed bytes of a StoredPixels layout.
struct DecodedRows {
    StoredPixels pixels;
    DecodeRowsFn decode;
};

// Uncompressed rows of a fixed size, one after another from `offset` of the file.
struct StoredRows {
    StoredPixels pixels;
    std::uint64_t offset = 0;  // of the first row the file holds
};

// A picture whose headers have been read and checked. The file must outlive it.
struct PictureSource {
    const ByteSource* file = nullptr;
    std::uint32_t width = 0, height = 0;
    bool alpha = false;  // whether its pixels can be other than opaque
    std::uint32_t x_pixels_per_metre = 0, y_pixels_per_metre = 0;  // 0: unknown
    bool bottom_up = false;       // the file holds the last row first
    bool in_bands = true;         // read_rows reads a band on its own
    std::uint64_t row_bytes = 0;  // a row's bytes in the file, or about as many
    ReadRowsFn read_rows;
    // For a source not read in bands whose rows run bottom-up: reads all its
    // rows once, checking them, and returns a reader of bands that decodes
    // each on its own from where that pass found it to start, so that a
    // target whose rows run top-down is written from its start to its end.
    std::function<ReadRowsFn()> index_rows;
    std::optional<StoredRows> stored;  // when rows can be moved as bytes
    // For a source not read in bands that can, how it decodes its rows
    // into memory it is given; its read_rows hands out the same rows (see
    // reader_of_decoded).
    std::optional<DecodedRows> decoded;
};

// The pictures of one file, in order.
using PictureSources = std::vector<PictureSource>;

// A kind of source file: how its name usually ends, how its first bytes are
// known, and its reader, which reads and checks the headers of every picture
// the file holds (at least one) and throws FormatError for a broken file;
// it may decode on up to `threads` threads while it does.
struct PictureFormat {
    std::string_view name;                      // "BMP"
    std::span<const std::string_view> endings;  // ".BMP"; upper case
    bool (*looks_like)(std::span<const std::uint8_t> head);
    PictureSources (*open)(const ByteSource& file, unsigned threads);
};

// Every kind of source file, in the order they are tried.
std::span<const PictureFormat> picture_formats();

// "BMP, MBM or PNG": the formats' names for a message; with `named`, only
// those whose files have name endings of their own (the formats a user
// names, where MBM files are packed as sources too).
std::string picture_format_names(bool named = false);

// The most first bytes that any looks_like() is given.
constexpr std::size_t picture_head_bytes = 16;

// The format whose first bytes the file has, or nullptr.
const PictureFormat* sniff_picture(const ByteSource& file);

// Reads and checks the headers of the pictures of a file of any known
// format, and for a format read whole when it is opened (GIF), the whole
// file, on up to `threads` threads. Throws FormatError when the file is of
// none or cannot be read.
PictureSources open_pictures(const ByteSource& file, unsigned threads = 1);

// The same for a file that holds one picture; throws FormatError for one
// that holds several.
PictureSource open_picture(const ByteSource& file);

// The reader of the rows that `decode` decodes, `width` pixels in the layout
// `pixels` (with alpha when `alpha`), a row at a time.
ReadRowsFn reader_of_decoded(DecodeRowsFn decode, StoredPixels pixels, std::uint32_t width,
                             bool alpha);

// Hands every row of a source to `take`, top-down, or bottom-up when the
// source says so.
void read_rows(const PictureSource& source, const RowFn& take);

// A source not read in bands, made one that is through its index_rows.
PictureSource read_in_bands(const PictureSource& source);

}  // namespace mbm
