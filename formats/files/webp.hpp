// WebP files, read through libwebp: lossy and lossless, with and without
// alpha. The pixels are those of libwebp's own decoding to 8-bit RGBA with
// straight (not premultiplied) alpha, with its default fancy upsampling of
// lossy chroma; animations frame by frame. WebP files hold no resolution.
// A picture is decoded whole, within max_webp_decoded_bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bytes/byte_io.hpp"
#include "files/picture_source.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// A RIFF container ("RIFF", its size, "WEBP") of the WebP kind.
bool looks_like_webp(std::span<const std::uint8_t> head);

// The file is read whole into memory, the picture decoded whole: files of
// more bytes, or pictures of more decoded bytes (8192 x 8192 pixels), are
// refused before either is taken.
constexpr std::uint64_t max_webp_file_bytes = std::uint64_t{256} << 20;
constexpr std::uint64_t max_webp_decoded_bytes = std::uint64_t{256} << 20;

struct WebpInfo {
    std::uint32_t width = 0, height = 0;
    bool alpha = false;
    bool animated = false;
};

// Reads and checks a WebP file's headers. Throws FormatError for a file that
// is broken or beyond the limits.
WebpInfo read_webp_info(const ByteSource& file);

// A still WebP file as a picture to pack, whose rows are decoded as blue,
// green and red bytes (and alpha, when the file has it) into the memory the
// pipeline gives. The file must outlive it. Reading it throws FormatError
// for data that does not decode.
PictureSource webp_picture(const ByteSource& file);

// Every picture of a WebP file: the still one, or each frame of an
// animation in order, composited on the canvas as it is shown (each frame
// drawn over what the ones before left, or over transparent black, as
// libwebp's animation decoder does; the file's background colour is not
// used). Frames are best read in order: each is decoded from the one before.
PictureSources webp_pictures(const ByteSource& file);

}  // namespace mbm
