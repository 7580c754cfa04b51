// The GIF reader, on bytes in memory. Whatever it accepts must give each
// frame's rows once at the screen's width, opaque pixels for a frame that
// says it has no alpha, the same pixels when a frame is read again after
// others, and survive a lossless round trip both ways: packed into an MBM
// file without a switch and read back, and written by the PNG writer as
// 8-bit RGBA (RGB without alpha) and read again, the pixels are the same.
#include "files/gif.hpp"
#include "files/png.hpp"
#include "format_support.hpp"
#include "fuzz_target.hpp"
#include "gif_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mbm::MemorySource file(std::span(data, size));
    mbm::PictureSources frames;
    try {
        frames = mbm::gif_pictures(file);
    } catch (const mbm::FormatError&) {
        return 0;
    }
    FUZZ_CHECK(!frames.empty());
    std::optional<fuzzing::Picture> first = fuzzing::read_picture(frames.front());
    for (const mbm::PictureSource& source : frames) {
        std::optional<fuzzing::Picture> picture = fuzzing::read_picture(source);
        if (!picture) return 0;
        if (!source.alpha)
            for (mbm::Rgba c : picture->pixels) FUZZ_CHECK(c.a == 255);

        std::vector<std::uint8_t> mbm = fuzzing::mbm_of(source, std::nullopt);
        mbm::MemorySource mbm_file(mbm);
        mbm::MbmSource packed{&mbm_file, mbm::read_mbm_info(mbm_file)};
        std::optional<fuzzing::Picture> back = fuzzing::read_picture(packed, 0);
        // A transparent pixel's colour is not kept: compare the alpha alone there.
        FUZZ_CHECK(back && back->pixels.size() == picture->pixels.size());
        for (std::size_t i = 0; i < picture->pixels.size(); ++i) {
            mbm::Rgba a = picture->pixels[i], b = back->pixels[i];
            FUZZ_CHECK(a.a == b.a && (a.a == 0 || a == b));
        }

        std::vector<std::uint8_t> png = fuzzing::png_of(*picture, source.alpha);
        mbm::MemorySource png_file(png);
        FUZZ_CHECK(fuzzing::read_picture(mbm::png_picture(png_file)) == picture);
    }
    FUZZ_CHECK(fuzzing::read_picture(frames.front()) == first);
    return 0;
}

// Small animations: a whole frame, then frames of each disposal method, with
// transparency, interlacing and a local palette.
std::vector<std::string> fuzz_seeds() {
    using test_support::GifFrameRecipe;
    std::vector<std::vector<GifFrameRecipe>> animations = {
        {{.width = 3, .height = 6, .indexes = "012123230301012123", .interlaced = true}},
        {{.width = 3, .height = 6, .indexes = "012123230301012123", .disposal = 1},
         {.left = 1, .top = 1, .indexes = "3", .disposal = 2},
         {.width = 2, .height = 2, .indexes = "0220", .disposal = 3, .transparent = 0},
         {.left = 0, .top = 5, .width = 3, .height = 1, .indexes = "000", .local_palette = true}},
    };
    std::vector<std::string> seeds;
    for (const auto& frames : animations) {
        std::vector<std::uint8_t> file = test_support::gif_of(3, 6, frames);
        seeds.emplace_back(file.begin(), file.end());
    }
    return seeds;
}
