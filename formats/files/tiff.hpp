// TIFF files, read through libtiff: strips and tiles, in one plane or a plane
// a sample; 1, 2, 4, 8 and 16 bits a sample; grey (white or black as zero),
// RGB, palettes, with an alpha sample or without; uncompressed, PackBits,
// LZW, Deflate, JPEG (YCbCr turned to RGB by libjpeg) and the CCITT codes of
// bilevel scans; either byte order, classic and BigTIFF.
//
// Samples become 8 bits as round(v * 255 / max); palette entries, which are
// 16 bits, keep their high byte. Unassociated alpha is kept as it is;
// associated (premultiplied) colour is divided by its alpha, truncating
// and clipped to 255, transparent pixels becoming transparent black. Extra
// samples of unspecified meaning are ignored. XResolution and YResolution,
// in inches or centimetres, give the resolution; the Orientation tag is not
// applied.
//
// Strips in one plane are read row by row, so that memory stays bounded at
// any size; tiles, and strips of a plane a sample, a row of tiles (or of
// strips) at a time, within max_tiff_band_bytes. libtiff's own warnings are
// dropped and its errors become the FormatError's reason: it never prints.
#pragma once

#include <cstdint>
#include <span>

#include "bytes/byte_io.hpp"
#include "files/picture_source.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// "II*\0" or "MM\0*" (classic), "II+\0" or "MM\0+" (BigTIFF).
bool looks_like_tiff(std::span<const std::uint8_t> head);

// A row of tiles, or of strips of a plane a sample each, is decoded whole:
// one that would take more bytes is refused.
constexpr std::uint64_t max_tiff_band_bytes = std::uint64_t{64} << 20;

// A file of more pages (image directories) is refused.
constexpr std::uint32_t max_tiff_pages = 65535;

// Every page of a TIFF file, in order, as a picture to pack: its tags read
// and checked. Throws FormatError for a page that is broken or of a kind not
// read. The file must outlive them.
PictureSources tiff_pictures(const ByteSource& file);

// The first page alone.
PictureSource tiff_picture(const ByteSource& file);

}  // namespace mbm
