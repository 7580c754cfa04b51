// JPEG files, read through libjpeg-turbo with its defaults (the accurate
// integer DCT, smooth upsampling), so that the pixels are those every other
// reader built on it gives.
//
// Read: baseline and progressive, 8-bit, grey (a grey picture), YCbCr of any
// subsampling, RGB, restart markers, CMYK and YCCK. CMYK becomes RGB as
// R = (255 - C)(255 - K) / 255, rounded, and so on; a file with an Adobe
// marker holds its inks inverted (255: none), as Adobe writes it, and is
// read so. Colour profiles are not applied.
//
// The EXIF orientation is applied, so that the picture is the way up a
// viewer shows it (width and height swap for orientations 5 to 8). JFIF's
// resolution, or else EXIF's, gives the resolution.
//
// A baseline picture in its stored orientation is read row by row, at a
// memory of a few rows. A progressive or multi-scan one is decoded from all
// its coefficients, and one to be turned from the whole picture: each is
// checked against max_jpeg_whole_bytes before it is allocated.
//
// Every error of the library, and every warning that it gives for corrupt
// data (which it would otherwise fill in with grey), refuses the file.
#pragma once

#include <cstdint>
#include <span>

#include "bytes/byte_io.hpp"
#include "files/picture_source.hpp"

namespace mbm {

// Whether a file's first bytes are a JPEG file's: the start-of-image
// marker and the first byte of the next marker.
bool looks_like_jpeg(std::span<const std::uint8_t> head);

// The coefficients of a progressive picture (128 bytes for every 8 x 8
// block of each component), or a whole picture to be turned (4 bytes a
// pixel), may take no more than this: 8192 x 8192 pixels of 4:2:0 YCbCr
// coefficients, or 8192 x 8192 turned.
constexpr std::uint64_t max_jpeg_whole_bytes = std::uint64_t{256} << 20;

// A JPEG file as a picture to pack; its headers are read and checked, and
// its rows read whole, top to bottom, whatever the band. The file must
// outlive it. Throws FormatError for a broken file or one beyond the limits.
PictureSource jpeg_picture(const ByteSource& file);

}  // namespace mbm
