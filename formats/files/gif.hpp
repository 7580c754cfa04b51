// GIF files, read through giflib: every frame is one picture, composited as
// a viewer shows the animation.
//
// The logical screen starts transparent. Each frame is drawn at its place
// with its own palette or else the global one, its transparent index (of
// its graphic control extension) leaving what is beneath; interlaced frames
// are put in row order. Before the next frame, the frame's disposal method
// applies: 0 and 1 keep it, 2 clears its rectangle (to transparent for a
// frame with a transparent index, otherwise to the background colour, as
// Pillow and libvips do), 3 puts back what was there before it was drawn.
// A frame whose screen has any transparent pixel has alpha; one without is
// opaque. An index beyond its palette is black, as in other readers.
//
// The whole file is read and checked when it is opened: frames beyond the
// logical screen, LZW data that does not decode, a file that ends before
// its trailer (even after whole frames) are refused. Its structure is read
// in order first, and then its frames' LZW data is decoded, each frame on
// its own, on several threads; the failure reported is the one first in
// the file. Its frames' pixels are kept as palette indexes, within
// max_gif_bytes, and composited in order when their rows are read; a
// frame's picture is complete before its rows are handed out, top to
// bottom.
#pragma once

#include <cstdint>
#include <span>

#include "bytes/byte_io.hpp"
#include "files/picture_source.hpp"

namespace mbm {

// Whether a file's first bytes are a GIF signature, "GIF87a" or "GIF89a".
bool looks_like_gif(std::span<const std::uint8_t> head);

// The most frames taken from one file.
constexpr std::uint32_t max_gif_frames = 10000;

// The frames' pixels (a byte each) may take no more than this, and the
// logical screen (4 bytes a pixel, twice over for disposal method 3) no more
// than a quarter of it.
constexpr std::uint64_t max_gif_bytes = std::uint64_t{256} << 20;

// Every frame of a GIF file as a picture to pack, in order; the file is read
// and checked whole, its frames decoded on up to `threads` threads. The file
// must outlive them. Throws FormatError for a broken file or one beyond the
// limits.
PictureSources gif_pictures(const ByteSource& file, unsigned threads = 1);

}  // namespace mbm
