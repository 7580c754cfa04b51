// What the two reader targets share: pictures read whole through the format
// library, the lossless round trip, and seed files made with the library's
// own writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/png.hpp"
#include "pipeline/convert.hpp"

namespace fuzzing {

// Pictures larger than this many pixels are only read as far as their
// headers: a few bytes of run-length data can stand for a huge picture, and
// every pixel costs much under the fuzzer's instrumentation. Rows as wide as
// the largest side still fit, several to a chunk of the converter.
constexpr std::uint64_t most_pixels = 1 << 17;

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<mbm::Rgba> pixels;  // row by row from the top
    friend bool operator==(const Picture&, const Picture&) = default;
};

// The pixels of a BMP file or of one bitmap of an MBM file; nullopt when the
// reader refuses them (FormatError). Checks that every row comes once, at
// the picture's width.
std::optional<Picture> read_picture(const mbm::PictureSource& source);
std::optional<Picture> read_picture(const mbm::MbmSource& source, std::size_t index);

// A PNG file of a picture by the PNG writer: 8-bit RGBA, or RGB without alpha.
std::vector<std::uint8_t> png_of(const Picture& picture, bool alpha);

// The picture as a bitmap of `depth` holds it, through the general pixel
// code: each row packed as an MBM row and unpacked again.
Picture at_depth(const Picture& picture, mbm::Depth depth);

// An MBM file of the one BMP, at the depth asked for (nullopt: nothing lost),
// run-length compressed where that makes it smaller when `compress`, and
// dithered when `dither`.
std::vector<std::uint8_t> mbm_of(const mbm::PictureSource& source, std::optional<mbm::Depth> depth,
                                 bool compress = false, bool dither = false);
// A BMP file of one bitmap of an MBM file (nullopt: at its own depth).
std::vector<std::uint8_t> bmp_of(const mbm::MbmSource& source, std::size_t index,
                                 std::optional<mbm::Depth> depth);

// What a reader of several pictures (frames, pages) must give for each: its
// rows once at its width, opaque pixels when it says it has no alpha, and
// the same pixels back from an MBM file packed without a switch.
void check_pictures(const mbm::PictureSources& pictures);

// Every depth an MBM bitmap can have.
std::vector<mbm::Depth> mbm_depths();

// A small picture in a few colours, as an MBM file at every depth, each also
// with the run-length scheme that goes with its depth; and as BMP files of
// every layout the writer makes, the palette ones also run-length coded, and
// at 24 bits also top-down and with the 12-byte header of OS/2.
std::vector<std::string> mbm_seeds();
std::vector<std::string> bmp_seeds();
// Small PNG files of every kind, with and without tRNS and interlacing, and
// the PNG writer's file of each depth.
std::vector<std::string> png_seeds();

}  // namespace fuzzing
