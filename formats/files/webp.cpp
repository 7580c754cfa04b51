#include "files/webp.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes/picture_memory.hpp"

namespace mbm {
namespace {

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

// The incremental decoder is given the file in pieces of this many bytes.
constexpr std::size_t webp_piece_bytes = 64 << 10;

std::vector<std::uint8_t> whole_file(const ByteSource& file) {
    if (file.size() > max_webp_file_bytes)
        refuse("a WebP file of " + std::to_string(file.size() >> 20) +
               " MiB is more than the largest taken, " + std::to_string(max_webp_file_bytes >> 20) +
               " MiB");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
    file.read(0, bytes);
    return bytes;
}

namespace webp {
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
}  // namespace webp

// Hands the rows of a picture decoded into 8-bit RGBA to `take`.
void hand_out(const WebpInfo& info, const std::uint8_t* decoded, const RowFn& take) {
    std::vector<Rgba> row(info.width);
    for (std::uint32_t y = 0; y < info.height; ++y) {
        const std::uint8_t* p = decoded + std::size_t{y} * info.width * 4;
        // A file that says it has no alpha is read as RGB (see decoded_pixels).
        if (info.alpha)
            for (Rgba& c : row) c = rgba(p[0], p[1], p[2], p[3]), p += 4;
        else
            for (Rgba& c : row) c = rgba(p[0], p[1], p[2], 255), p += 4;
        take(y, row);
    }
}

// The frames of an animation, composited on the canvas by libwebp's
// animation decoder, which goes through them in order: the pictures of one
// file share it, so that packing them in order decodes each frame once. A
// frame asked for again (a compressed bitmap is converted twice) is the one
// decoded last, or the decoder starts again from the first.
class Animation {
  public:
    explicit Animation(const ByteSource& file) : file_(file) {}

    // Hands frame `index`'s rows to `take`.
    void read_frame(std::uint32_t index, const WebpInfo& info, const RowFn& take) {
        std::lock_guard<std::mutex> held(lock_);
        if (!decoder_ || index < next_ - (next_ > 0 ? 1 : 0)) start(info);
        while (next_ <= index) {
            if (!WebPAnimDecoderHasMoreFrames(decoder_.get()))
                refuse("the animation has fewer frames than it said");
            int timestamp = 0;
            if (!WebPAnimDecoderGetNext(decoder_.get(), &frame_, &timestamp))
                refuse("broken WebP: frame " + std::to_string(next_ + 1) + " does not decode");
            ++next_;
        }
        hand_out(info, frame_, take);
    }

    // Reads and checks the animation's headers.
    static WebPAnimInfo info_of(std::span<const std::uint8_t> bytes) {
        Decoder decoder = open(bytes);
        WebPAnimInfo info;
        if (!WebPAnimDecoderGetInfo(decoder.get(), &info))
            refuse("broken WebP: the animation's headers do not read");
        return info;
    }

  private:
    using Decoder = std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)>;

    static Decoder open(std::span<const std::uint8_t> bytes) {
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options))
            throw std::logic_error("libwebp's version differs");
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        WebPData data{bytes.data(), bytes.size()};
        Decoder decoder(WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
        if (!decoder) refuse("broken WebP: the animation's frames do not read");
        return decoder;
    }

    void start(const WebpInfo& info) {
        decoder_.reset();
        bytes_ = whole_file(file_);
        WebpInfo now = webp::info_of(bytes_);
        if (now.width != info.width || now.height != info.height)
            refuse("the file changed while it was read");
        decoder_ = open(bytes_);
        next_ = 0;
        frame_ = nullptr;
    }

    const ByteSource& file_;
    std::mutex lock_;
    std::vector<std::uint8_t> bytes_;  // the decoder reads them
    Decoder decoder_{nullptr, WebPAnimDecoderDelete};
    std::uint32_t next_ = 0;         // the frame GetNext gives next
    std::uint8_t* frame_ = nullptr;  // the canvas of frame next_ - 1
};

}  // namespace

bool looks_like_webp(std::span<const std::uint8_t> head) {
    return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
           std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

WebpInfo read_webp_info(const ByteSource& file) {
    // The features are in the first chunks; 64 KiB holds them in any file
    // (a VP8X chunk's ICC profile comes after them).
    std::vector<std::uint8_t> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), 65536)));
    file.read(0, head);
    if (file.size() > max_webp_file_bytes) whole_file(file);  // refuses
    return webp::info_of(head);
}

namespace {

// The layout a still picture is decoded to: blue, green and red bytes, the
// layout that most of the row kernels take, and straight alpha after them
// when the file has it. A file that says it has no alpha is read as RGB, as
// Pillow and libvips read it: lossless data may still hold other alpha values.
StoredPixels decoded_pixels(const WebpInfo& info) {
    return info.alpha ? StoredPixels::bgra : StoredPixels::bgr;
}

// Decodes a still picture whole, a piece of the file at a time, and copies
// each row that is finished into the place `place` gives for it, so that the
// rows are converted while the rest decode.
void decode_webp_rows(const ByteSource& file, const WebpInfo& info, const RowMemoryFn& place) {
    std::vector<std::uint8_t> bytes = whole_file(file);
    WebpInfo now = webp::info_of(bytes);
    if (now.width != info.width || now.height != info.height || now.alpha != info.alpha)
        refuse("the file changed while it was read");
    std::size_t row_bytes = std::size_t{info.width} * bytes_per_pixel(decoded_pixels(info));
    std::size_t size = row_bytes * info.height;
    // libwebp writes each row before it is copied out.
    PictureMemory whole(size);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw std::logic_error("libwebp's version differs");
    config.output.colorspace = info.alpha ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = whole.data();
    config.output.u.RGBA.stride = static_cast<int>(row_bytes);
    config.output.u.RGBA.size = size;
    std::unique_ptr<WebPIDecoder, decltype(&WebPIDelete)> decoder(WebPIDecode(nullptr, 0, &config),
                                                                  WebPIDelete);
    if (!decoder) throw std::bad_alloc();
    std::uint32_t copied = 0;
    // libwebp writes no row again once it has said the row is done, and
    // reads none it has written.
    auto copy_rows = [&](std::uint32_t to) {
        for (; copied < to; ++copied)
            std::memcpy(place(copied), whole.data() + copied * row_bytes, row_bytes);
        whole.done_with(copied * row_bytes);
    };
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    for (std::size_t given = 0; given < bytes.size() && status == VP8_STATUS_SUSPENDED;) {
        // The decoder reads the file where it lies, the first `given` bytes.
        given = std::min(bytes.size(), given + webp_piece_bytes);
        status = WebPIUpdate(decoder.get(), bytes.data(), given);
        int last_y = 0;
        if ((status == VP8_STATUS_OK || status == VP8_STATUS_SUSPENDED) &&
            WebPIDecGetRGB(decoder.get(), &last_y, nullptr, nullptr, nullptr))
            copy_rows(std::min(static_cast<std::uint32_t>(std::max(last_y, 0)), info.height));
    }
    if (status == VP8_STATUS_SUSPENDED) status = VP8_STATUS_NOT_ENOUGH_DATA;
    if (status != VP8_STATUS_OK) refuse(reason_of(status));
    copy_rows(info.height);
}

}  // namespace

PictureSource webp_picture(const ByteSource& file) {
    WebpInfo info = read_webp_info(file);
    StoredPixels pixels = decoded_pixels(info);
    DecodeRowsFn decode = [&file, info](const RowMemoryFn& place) {
        decode_webp_rows(file, info, place);
    };
    return {.file = &file,
            .width = info.width,
            .height = info.height,
            .alpha = info.alpha,
            .x_pixels_per_metre = 0,
            .y_pixels_per_metre = 0,
            .bottom_up = false,
            .in_bands = false,
            .row_bytes = std::uint64_t{info.width} * bytes_per_pixel(pixels),
            .read_rows = reader_of_decoded(decode, pixels, info.width, info.alpha),
            .index_rows = nullptr,
            .stored = std::nullopt,
            .decoded = DecodedRows{pixels, decode}};
}

}  // namespace mbm

namespace mbm {

PictureSources webp_pictures(const ByteSource& file) {
    WebpInfo info = read_webp_info(file);
    if (!info.animated) return {webp_picture(file)};
    WebPAnimInfo animation = Animation::info_of(whole_file(file));
    if (animation.frame_count == 0) refuse("an animation of no frames");
    auto frames = std::make_shared<Animation>(file);
    PictureSources pictures;
    for (std::uint32_t k = 0; k < animation.frame_count; ++k) {
        // Frames are composited as pixels, and fed as their bytes.
        PictureSource picture = webp_picture(file);
        picture.row_bytes = std::uint64_t{info.width} * sizeof(Rgba);
        picture.read_rows = [frames, k, info](RowBand, const RowFn& take) {
            frames->read_frame(k, info, take);
        };
        picture.decoded = std::nullopt;
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

}  // namespace mbm
