#include "files/webp.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace mbm {
namespace {

[[noreturn]] void refuse(const std::string& reason) { throw FormatError(reason); }

std::string reason_of(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "truncated: the file ends too early";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "broken WebP: the compressed data does not decode";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "a WebP feature that libwebp does not support";
        case VP8_STATUS_OUT_OF_MEMORY:
            throw std::bad_alloc();
        default:
            return "broken WebP: libwebp's status " + std::to_string(static_cast<int>(status));
    }
}

std::vector<std::uint8_t> whole_file(const ByteSource& file) {
    if (file.size() > max_webp_file_bytes)
        refuse("a WebP file of " + std::to_string(file.size() >> 20) +
               " MiB is more than the largest taken, " +
               std::to_string(max_webp_file_bytes >> 20) + " MiB");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
    file.read(0, bytes);
    return bytes;
}

WebpInfo info_of(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) refuse(reason_of(status));
    auto width = static_cast<std::uint32_t>(features.width);
    auto height = static_cast<std::uint32_t>(features.height);
    if (width == 0 || height == 0 || width > max_side || height > max_side)
        refuse(std::to_string(width) + " x " + std::to_string(height) +
               " pixels is not a picture that can be taken");
    std::uint64_t decoded = std::uint64_t{width} * height * 4;
    if (decoded > max_webp_decoded_bytes)
        refuse("a picture of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels is decoded whole, which would take " + std::to_string(decoded >> 20) +
               " MiB, more than the " + std::to_string(max_webp_decoded_bytes >> 20) +
               " MiB allowed");
    return {width, height, features.has_alpha != 0, features.has_animation != 0};
}

void hand_out(const WebpInfo& info, const std::uint8_t* decoded, const RowFn& take) {
    std::vector<Rgba> row(info.width);
    for (std::uint32_t y = 0; y < info.height; ++y) {
        const std::uint8_t* p = decoded + std::size_t{y} * info.width * 4;
        for (Rgba& c : row) c = rgba(p[0], p[1], p[2], p[3]), p += 4;
        take(y, row);
    }
}

}  // namespace

bool looks_like_webp(std::span<const std::uint8_t> head) {
    return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
           std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

WebpInfo read_webp_info(const ByteSource& file) {
    // The features are in the first chunks; 64 KiB holds them in any file
    // (a VP8X chunk's ICC profile comes after them).
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), 65536)));
    file.read(0, head);
    if (file.size() > max_webp_file_bytes) whole_file(file);  // refuses
    return info_of(head);
}

void read_webp_rows(const ByteSource& file, const WebpInfo& info, const RowFn& take) {
    std::vector<std::uint8_t> bytes = whole_file(file);
    WebpInfo now = info_of(bytes);
    if (now.width != info.width || now.height != info.height)
        refuse("the file changed while it was read");
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw std::logic_error("libwebp's version differs");
    std::vector<std::uint8_t> rgba(std::size_t{info.width} * info.height * 4);
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgba.data();
    config.output.u.RGBA.stride = static_cast<int>(info.width * 4);
    config.output.u.RGBA.size = rgba.size();
    VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) refuse(reason_of(status));
    bytes = {};
    hand_out(info, rgba.data(), take);
}

PictureSource webp_picture(const ByteSource& file) {
    WebpInfo info = read_webp_info(file);
    return {.file = &file,
            .width = info.width,
            .height = info.height,
            .alpha = info.alpha,
            .x_pixels_per_metre = 0,
            .y_pixels_per_metre = 0,
            .bottom_up = false,
            .in_bands = false,
            .row_bytes = std::uint64_t{info.width} * sizeof(Rgba),
            .read_rows = [&file, info](RowBand,
                                       const RowFn& take) { read_webp_rows(file, info, take); },
            .index_rows = nullptr,
            .stored = std::nullopt};
}

}  // namespace mbm
