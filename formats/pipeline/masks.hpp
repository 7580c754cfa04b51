// Masks: greyscale bitmaps that follow their pictures in an MBM file and say
// where each is transparent, white where it is opaque. Packing with masks
// makes picture k bitmap 2k and its mask bitmap 2k + 1; unpacking them puts
// each mask's grey back as its picture's alpha.
#pragma once

#include <span>

#include "files/mbm.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// The depth of a mask: 1-bit (white where alpha is at least 128) or 8-bit
// (the alpha as the grey level).
constexpr Depth mask_depth(bool eight_bit) { return {eight_bit ? 8u : 1u, ColourKind::grey}; }

// The pixel a mask shows for a pixel: the grey of its alpha. Brought to a
// mask's depth it is white where the pixel is opaque: at 1 bit, where alpha
// is at least 128; at 8 bits the grey level is the alpha itself.
constexpr Rgba mask_pixel(Rgba c) { return rgba(c.a, c.a, c.a); }

// Turns a row of pixels into their mask pixels, in place.
void to_mask_pixels(std::span<Rgba> row);

// Gives each pixel of a picture's row the alpha of its mask's row: the
// mask's grey, as read from a greyscale bitmap.
void take_alpha(std::span<Rgba> picture, std::span<const Rgba> mask);

// Checks that the bitmaps of an MBM file go in pairs of picture and mask:
// an even count, every second bitmap greyscale and of its picture's size.
// Throws FormatError naming the bitmap that does not.
void check_mask_pairs(const MbmInfo& info);

}  // namespace mbm
