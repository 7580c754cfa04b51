// PNG files: reading them through libspng, and writing them with a small
// writer of our own on zlib.
//
// Read: every kind of PNG (grey of 1 to 16 bits, grey with alpha, RGB and
// RGBA of 8 and 16 bits, palettes of 1 to 8 bits), with tRNS (palette alpha,
// the transparent colour of grey and RGB pictures) and Adam7 interlacing;
// 16-bit channels become 8 bits as round(v * 255 / 65535). pHYs in pixels
// per metre gives the resolution; colour-space chunks (gAMA, cHRM, sRGB,
// iCCP) are not applied. Pictures without interlacing are read row by row;
// an interlaced one is decoded whole, within max_interlaced_bytes.
//
// Written: the smallest PNG that holds each depth exactly (see
// png_format_of), its rows compressed in pieces on several threads that are
// joined into one zlib stream.

// Reading is png_read.cpp, writing png_write.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bytes/byte_io.hpp"
#include "files/mbm.hpp"
#include "files/picture_source.hpp"
#include "pipeline/ordered_map.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// The eight bytes every PNG file starts with.
constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Whether a file's first bytes are the PNG signature.
bool looks_like_png(std::span<const std::uint8_t> head);

// An interlaced picture is decoded whole before its first row is complete;
// one that would take more than this many bytes decoded (8192 x 8192 pixels
// of 8-bit channels, 5792 x 5792 of 16-bit ones) is refused.
constexpr std::uint64_t max_interlaced_bytes = std::uint64_t{256} << 20;

// Ancillary chunks that libspng keeps while reading (text, profiles, Exif)
// may take no more than this many bytes in all; a file with more is refused.
constexpr std::uint64_t max_chunk_cache_bytes = std::uint64_t{8} << 20;

struct PngInfo {
    std::uint32_t width = 0, height = 0;
    std::uint32_t bit_depth = 0, colour_type = 0;
    bool interlaced = false;
    bool alpha = false;  // an alpha channel or a tRNS chunk
    std::uint32_t x_pixels_per_metre = 0, y_pixels_per_metre = 0;  // 0: not given
};

// Reads and checks the chunks of a PNG file up to its image data. Throws
// FormatError for a file that is broken or beyond the limits, before any
// picture-sized memory is taken.
PngInfo read_png_info(const ByteSource& file);

// Decodes the rows, top to bottom, and hands each to `take` once. Checks the
// whole file: every chunk's CRC, that the image data holds every row (data
// past the last row is ignored, as libpng and Pillow ignore it) and its
// checksum, the chunks after it. Throws FormatError for what does not decode.
void read_png_rows(const ByteSource& file, const PngInfo& info, const RowFn& take);

// A PNG file as a picture to pack (see read_png_info). Its rows are read
// whole, top to bottom, whatever the band. The file must outlive it.
PictureSource png_picture(const ByteSource& file);

// How a depth is written as a PNG: grey of 1, 2, 4 and 8 bits as grey of
// the same bits; 4- and 8-bit colour as palettes of those bits holding the
// fixed palette; 12-, 16-, 24- and 32-bit colour as 8-bit RGB (each channel
// widened exactly); 32-bit colour with alpha as 8-bit RGBA.
struct PngFormat {
    std::uint8_t bit_depth = 8, colour_type = 2;
    std::uint32_t channels = 3;  // samples a pixel
};
PngFormat png_format_of(Depth depth);

// Bytes of one row of a PNG picture, without its filter byte.
std::uint64_t png_row_bytes(PngFormat format, std::uint32_t width);

// Packs pixels of `depth` (as decode_mbm_row gives them: exactly the
// colours the depth holds) into one PNG row of png_format_of(depth).
void pack_png_row(Depth depth, std::span<const Rgba> pixels, std::span<std::uint8_t> out);

// zlib's compression levels for PNG files: the default, measured on the
// benchmark's 4096 x 4096 photo, gives a file no larger than Pillow's own
// default (level 6 and its filter choice) in 0.3 of the time zlib takes at
// level 6; the smallest takes about 30 times as long for files 12 % smaller.
constexpr int png_default_level = 4;
constexpr int png_smallest_level = 9;

// What a PNG file to write holds besides its rows.
struct PngPicture {
    Depth depth{24, ColourKind::colour};
    std::uint32_t width = 0, height = 0;
    std::uint32_t x_pixels_per_metre = 0, y_pixels_per_metre = 0;  // 0: no pHYs
    int level = png_default_level;
    PieceSizes sizes;  // how the rows are cut for compressing on several threads
};

// Writes a PNG file row by row: the signature, IHDR, PLTE for palettes and
// pHYs when a resolution is given at once, the rows in IDAT chunks as they
// come, IEND at the end. Rows are filtered and compressed in bands of rows
// on up to `threads` threads, the bands joined into one zlib stream and
// written in order from the calling thread. Throws FormatError for a picture
// that cannot be written, and passes on the sink's failures.
class PngWriter {
  public:
    PngWriter(const PngPicture& picture, ByteSink& sink, unsigned threads);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // The place for the next row, top to bottom: png_row_bytes of its
    // format, without the filter byte. Valid until the next call.
    std::span<std::uint8_t> next_row();
    // After the last row: writes what is left.
    void finish();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Writes a bitmap of an MBM file as a PNG file at picture.depth, bringing
// its pixels to that depth first when the bitmap has another.
void write_png(const ByteSource& file, const MbmBitmap& bitmap, const PngPicture& picture,
               ByteSink& sink, unsigned threads);

}  // namespace mbm
