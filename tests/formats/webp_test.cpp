// WebP files: lossless pictures give the very pixels encoded, lossy ones
// libwebp's own decoding, with alpha and without; every frame of an
// animation a picture, composited, in order or not; broken files refused.
#include "files/webp.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>
#include <random>
#include <string>

#include "fixtures.hpp"

namespace {

using namespace mbm;
using namespace fixtures;

Picture test_picture(std::uint32_t width, std::uint32_t height, bool alpha,
                     std::uint32_t seed = 0) {
    Picture p = test_support::blank_picture(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t v = (x * 37 + y * 91 + seed * 53) * 2654435761u >> 8;
            // Alpha never 0: lossless WebP may change the colour under it.
            p.pixels[y * width + x] =
                rgba(static_cast<std::uint8_t>(x * 255 / width + seed * 40),
                     static_cast<std::uint8_t>(y * 255 / height), static_cast<std::uint8_t>(v),
                     alpha ? static_cast<std::uint8_t>(1 + v % 255) : 255);
        }
    return p;
}

// The same with noise in its low bits, which neither kind of WebP
// compresses well: files of many bytes.
Picture noisy_picture(std::uint32_t width, std::uint32_t height, bool alpha) {
    Picture p = test_picture(width, height, alpha);
    std::mt19937 random(7);
    for (Rgba& c : p.pixels) {
        std::uint32_t noise = random();
        c.r ^= noise & 15, c.g ^= noise >> 4 & 15, c.b ^= noise >> 8 & 15;
    }
    return p;
}

std::vector<std::uint8_t> rgba_bytes(const Picture& p) {
    std::vector<std::uint8_t> out;
    for (Rgba c : p.pixels) out.insert(out.end(), {c.r, c.g, c.b, c.a});
    return out;
}

Bytes encoded(const Picture& p, bool lossless, bool alpha) {
    std::vector<std::uint8_t> pixels = rgba_bytes(p);
    std::uint8_t* out = nullptr;
    auto w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    std::size_t size;
    if (alpha)
        size = lossless ? WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &out)
                        : WebPEncodeRGBA(pixels.data(), w, h, w * 4, 90, &out);
    else {
        std::vector<std::uint8_t> rgb;
        for (Rgba c : p.pixels) rgb.insert(rgb.end(), {c.r, c.g, c.b});
        size = lossless ? WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out)
                        : WebPEncodeRGB(rgb.data(), w, h, w * 3, 90, &out);
    }
    Bytes bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

Picture libwebp_decoding(const Bytes& bytes) {
    int w = 0, h = 0;
    std::uint8_t* rgba_out = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    Picture p =
        test_support::blank_picture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    for (std::size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] =
            rgba(rgba_out[4 * i], rgba_out[4 * i + 1], rgba_out[4 * i + 2], rgba_out[4 * i + 3]);
    WebPFree(rgba_out);
    return p;
}

TEST(WebpReading, LosslessIsExactAndLossyIsLibwebpsOwnDecoding) {
    for (bool lossless : {true, false})
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(lossless ? "lossless" : "lossy") + (alpha ? " alpha" : ""));
            Picture p = test_picture(41, 17, alpha);
            Bytes bytes = encoded(p, lossless, alpha);
            MemorySource file(bytes);
            PictureSources pictures = webp_pictures(file);
            ASSERT_EQ(pictures.size(), 1u);
            EXPECT_EQ(pictures[0].alpha, alpha);
            EXPECT_EQ(pictures[0].x_pixels_per_metre, 0u);
            Picture got = read_source_picture(pictures[0]);
            if (lossless) {
                EXPECT_EQ(got, p);
            }
            EXPECT_EQ(got, libwebp_decoding(bytes));
        }
}

// The picture as a source that hands out libwebp's decoding of it as pixels,
// as every source did before sources decoded into the pipeline's memory.
PictureSource handing_out(const PictureSource& source, const Picture& decoding) {
    PictureSource plain = source;
    plain.row_bytes = std::uint64_t{source.width} * sizeof(Rgba);
    plain.decoded = std::nullopt;
    plain.read_rows = [&decoding](RowBand, const RowFn& take) {
        for (std::uint32_t y = 0; y < decoding.height; ++y)
            take(y, std::span(decoding.pixels)
                        .subspan(std::size_t{y} * decoding.width, decoding.width));
    };
    return plain;
}

Bytes packed(const PictureSource& source, const MbmOptions& options) {
    std::vector<std::optional<Depth>> depths = {std::nullopt,
                                                Depth{1, ColourKind::grey},
                                                Depth{8, ColourKind::grey},
                                                Depth{4, ColourKind::colour},
                                                Depth{8, ColourKind::colour},
                                                Depth{16, ColourKind::colour},
                                                Depth{24, ColourKind::colour},
                                                Depth{32, ColourKind::colour}};
    std::vector<PictureSource> sources(depths.size(), source);
    MemorySink out;
    write_mbm(sources, depths, out, test_threads, options);
    return out.bytes();
}

// Pictures wider than libwebp's threads start at and files of several of the
// pieces the decoder is given, so that rows are decoded into the pieces a
// part at a time: the MBM file is the one that libwebp's own decoding, handed
// out as pixels, packs into, at every depth and under every option that
// keeps pieces alike (compressed runs start afresh at each piece).
TEST(WebpReading, PicturesDecodedIntoThePiecesPackAsLibwebpsDecoding) {
    for (bool lossless : {false, true})
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(lossless ? "lossless" : "lossy") + (alpha ? " alpha" : ""));
            Bytes bytes = encoded(noisy_picture(901, 401, alpha), lossless, alpha);
            ASSERT_GT(bytes.size(), std::size_t{2} << 16);
            MemorySource file(bytes);
            PictureSource source = webp_picture(file);
            ASSERT_TRUE(source.decoded);
            Picture decoding = libwebp_decoding(bytes);
            for (const MbmOptions& options :
                 {MbmOptions{}, MbmOptions{.mask = std::nullopt, .dither = true},
                  MbmOptions{.mask = Depth{8, ColourKind::grey}},
                  MbmOptions{.mask = Depth{1, ColourKind::grey}, .dither = true}})
                EXPECT_EQ(packed(source, options), packed(handing_out(source, decoding), options))
                    << "dither " << options.dither << ", mask " << options.mask.has_value();
        }
}

// An animation of frames that change part of the canvas: each frame is the
// whole canvas as shown, whichever frame is read first.
TEST(WebpReading, EveryFrameOfAnAnimationIsThePictureShown) {
    const int w = 30, h = 20;
    std::vector<Picture> frames = {test_picture(w, h, true, 0), test_picture(w, h, true, 1),
                                   test_picture(w, h, false, 2)};
    // The second frame changes only a corner, which the encoder stores as a
    // small frame blended over the first.
    for (int y = 5; y < h; ++y)
        for (int x = 0; x < w; ++x) frames[1].pixels[y * w + x] = frames[0].pixels[y * w + x];
    WebPAnimEncoderOptions options;
    ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
    std::unique_ptr<WebPAnimEncoder, decltype(&WebPAnimEncoderDelete)> encoder(
        WebPAnimEncoderNew(w, h, &options), WebPAnimEncoderDelete);
    WebPConfig config;
    ASSERT_TRUE(WebPConfigInit(&config));
    config.lossless = 1;
    int timestamp = 0;
    for (const Picture& frame : frames) {
        std::vector<std::uint8_t> pixels = rgba_bytes(frame);
        WebPPicture picture;
        ASSERT_TRUE(WebPPictureInit(&picture));
        picture.use_argb = 1;
        picture.width = w;
        picture.height = h;
        ASSERT_TRUE(WebPPictureImportRGBA(&picture, pixels.data(), w * 4));
        ASSERT_TRUE(WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config));
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    ASSERT_TRUE(WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr));
    WebPData data;
    WebPDataInit(&data);
    ASSERT_TRUE(WebPAnimEncoderAssemble(encoder.get(), &data));
    Bytes bytes(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);

    MemorySource file(bytes);
    PictureSources pictures = webp_pictures(file);
    ASSERT_EQ(pictures.size(), frames.size());
    for (std::size_t k : {0, 1, 2, 2, 1, 0, 2})
        EXPECT_EQ(read_source_picture(pictures[k]), frames[k]) << k;
}

TEST(WebpReading, BrokenFilesAreRefusedWithTheReason) {
    Bytes good = encoded(test_picture(64, 64, true), false, true);
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    Bytes garbled = good;
    for (std::size_t i = 60; i < garbled.size(); i += 3) garbled[i] ^= 0x5A;
    for (const Refusal& c : std::vector<Refusal>{
             {"cut", cut, "truncated"},
             {"garbled", garbled, "broken WebP"},
             {"header", Bytes(good.begin(), good.begin() + 12), "truncated"},
         }) {
        SCOPED_TRACE(c.name);
        MemorySource file(c.file);
        std::string message;
        try {
            for (const PictureSource& picture : webp_pictures(file)) read_source_picture(picture);
        } catch (const FormatError& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

}  // namespace
