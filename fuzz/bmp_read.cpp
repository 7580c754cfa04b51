// The BMP reader, on bytes in memory. Whatever it accepts must survive a
// lossless round trip: packed into an MBM file without a switch (nothing
// lost), that read back, written as a BMP file at its own depth and that read
// again, the pixels are the same at every step. A 24-bit BMP is packed at
// every depth too: its rows go to MBM rows as bytes, on a path of their own,
// and must give what the general pixel code gives. Every picture is packed
// with dithering at the depths that lose colour (up to a million pixels): the
// bitmap must read back, at the picture's size, in colours of its depth alone,
// and the same compressed.
#include "format_support.hpp"
#include "fuzz_target.hpp"
#include "pixels/dither.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mbm::MemorySource file(std::span(data, size));
    mbm::PictureSource source;
    try {
        source = mbm::bmp_picture(file);
    } catch (const mbm::FormatError&) {
        return 0;
    }
    std::optional<fuzzing::Picture> picture = fuzzing::read_picture(source);
    if (!picture) return 0;

    std::vector<std::uint8_t> mbm = fuzzing::mbm_of(source, std::nullopt);
    mbm::MemorySource mbm_file(mbm);
    mbm::MbmSource packed{&mbm_file, mbm::read_mbm_info(mbm_file)};
    FUZZ_CHECK(fuzzing::read_picture(packed, 0) == picture);

    std::vector<std::uint8_t> bmp = fuzzing::bmp_of(packed, 0, std::nullopt);
    mbm::MemorySource bmp_file(bmp);
    mbm::PictureSource again = mbm::bmp_picture(bmp_file);
    FUZZ_CHECK(fuzzing::read_picture(again) == picture);

    // Up to a million pixels, so that large pictures do not take the
    // fuzzer's time from the rest.
    for (mbm::Depth depth : fuzzing::mbm_depths()) {
        if (!mbm::dithers(depth) || picture->pixels.size() > (1u << 20)) continue;
        std::vector<std::uint8_t> dithered = fuzzing::mbm_of(source, depth, false, true);
        mbm::MemorySource dithered_file(dithered);
        mbm::MbmSource read_back{&dithered_file, mbm::read_mbm_info(dithered_file)};
        std::optional<fuzzing::Picture> colours = fuzzing::read_picture(read_back, 0);
        FUZZ_CHECK(colours && colours->width == picture->width &&
                   colours->height == picture->height);
        FUZZ_CHECK(fuzzing::at_depth(*colours, depth) == *colours);
        // Compressed, the same pixels.
        std::vector<std::uint8_t> runs = fuzzing::mbm_of(source, depth, true, true);
        mbm::MemorySource runs_file(runs);
        mbm::MbmSource runs_back{&runs_file, mbm::read_mbm_info(runs_file)};
        FUZZ_CHECK(fuzzing::read_picture(runs_back, 0) == colours);
    }

    if (!source.stored || source.stored->pixels != mbm::StoredPixels::bgr) return 0;
    for (mbm::Depth depth : fuzzing::mbm_depths()) {
        std::vector<std::uint8_t> at_depth = fuzzing::mbm_of(source, depth);
        mbm::MemorySource at_depth_file(at_depth);
        mbm::MbmSource converted{&at_depth_file, mbm::read_mbm_info(at_depth_file)};
        FUZZ_CHECK(fuzzing::read_picture(converted, 0) == fuzzing::at_depth(*picture, depth));
    }
    return 0;
}

std::vector<std::string> fuzz_seeds() { return fuzzing::bmp_seeds(); }
