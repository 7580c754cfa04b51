// The WebP reader, on bytes in memory: every picture it accepts (the still
// one, or each frame of an animation) passes check_pictures.
#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>

#include "files/webp.hpp"
#include "format_support.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mbm::MemorySource file(std::span(data, size));
    mbm::PictureSources pictures;
    try {
        pictures = mbm::webp_pictures(file);
    } catch (const mbm::FormatError&) {
        return 0;
    }
    fuzzing::check_pictures(pictures);
    return 0;
}

namespace {

std::vector<std::uint8_t> pixels(int width, int height, int seed) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < width * height; ++i)
        for (int c = 0; c < 4; ++c)
            out.push_back(
                static_cast<std::uint8_t>((i * 37 + c * 91 + seed * 53) * (c == 3 ? 3 : 1)));
    return out;
}

}  // namespace

// Lossy and lossless stills with and without alpha, and a lossless
// animation of three frames.
std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    const int w = 13, h = 7;
    std::vector<std::uint8_t> rgba = pixels(w, h, 0);
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3) rgb.push_back(rgba[i]);
    for (int kind = 0; kind < 4; ++kind) {
        std::uint8_t* out = nullptr;
        std::size_t n = kind == 0   ? WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &out)
                        : kind == 1 ? WebPEncodeRGBA(rgba.data(), w, h, w * 4, 80, &out)
                        : kind == 2 ? WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out)
                                    : WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
        seeds.emplace_back(reinterpret_cast<const char*>(out), n);
        WebPFree(out);
    }
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    std::unique_ptr<WebPAnimEncoder, decltype(&WebPAnimEncoderDelete)> encoder(
        WebPAnimEncoderNew(w, h, &options), WebPAnimEncoderDelete);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    for (int k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> frame = pixels(w, h, k);
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.use_argb = 1;
        picture.width = w;
        picture.height = h;
        WebPPictureImportRGBA(&picture, frame.data(), w * 4);
        WebPAnimEncoderAdd(encoder.get(), &picture, k * 100, &config);
        WebPPictureFree(&picture);
    }
    WebPAnimEncoderAdd(encoder.get(), nullptr, 300, nullptr);
    WebPData data;
    WebPDataInit(&data);
    if (WebPAnimEncoderAssemble(encoder.get(), &data))
        seeds.emplace_back(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    return seeds;
}
