// Masks: greyscale bitmaps that follow their pictures in an MBM file and say
// where each is transparent, white where it is opaque. Packing with masks
// makes picture k bitmap 2k and its mask bitmap 2k + 1; unpacking them puts
// each mask's grey back as its picture's alpha.
//
// The one rule of what a mask is, used by /u --mask, by --list and by the
// image loader: bitmap 2k + 1 is the mask of bitmap 2k when it is greyscale
// of 1 or 8 bits (what --mask and --mask=8 write) with its picture's width,
// height and twips (which --mask copies). A file holds masks when it has an
// even number of bitmaps and every odd one is its picture's mask. Greyscale
// of 2 and 4 bits is never a mask: --mask writes neither, and a picture
// packed under /2 or /4 after another of its size is a picture of its own,
// which taken for a mask could make the picture before it invisible.
#pragma once

#include <span>
#include <string>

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

// Why `mask` is not the mask of `picture`, as "is not greyscale"; empty
// when it is.
std::string why_not_mask(const MbmBitmap& mask, const MbmBitmap& picture);

// Whether the bitmaps of an MBM file go in pairs of picture and mask.
bool holds_masks(const MbmInfo& info);

// Checks that the bitmaps of an MBM file go in pairs of picture and mask.
// Throws FormatError naming the first bitmap that does not.
void check_mask_pairs(const MbmInfo& info);

}  // namespace mbm
