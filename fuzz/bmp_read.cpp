// The BMP reader, on bytes in memory. Whatever it accepts must survive a
// lossless round trip: packed into an MBM file without a switch (nothing
// lost), that read back, written as a BMP file at its own depth and that read
// again, the pixels are the same at every step. A 24-bit BMP is packed at
// every depth too: its rows go to MBM rows as bytes, on a path of their own,
// and must give what the general pixel code gives. Every picture is packed
// with dithering at the depths that lose colour (up to a million pixels): the
// bitmap must read back, at the picture's size, in colours of its depth alone,
// and the same compressed.
#include "dither.hpp"
#include "format_support.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmconv::MemorySource file(std::span(data, size));
    bmconv::PictureSource source;
    try {
        source = bmconv::bmp_picture(file);
    } catch (const bmconv::FormatError&) {
        return 0;
    }
    std::optional<fuzzing::Picture> picture = fuzzing::read_picture(source);
    if (!picture) return 0;

    std::vector<std::uint8_t> mbm = fuzzing::mbm_of(source, std::nullopt);
    bmconv::MemorySource mbm_file(mbm);
    bmconv::MbmSource packed{&mbm_file, bmconv::read_mbm_info(mbm_file)};
    FUZZ_CHECK(fuzzing::read_picture(packed, 0) == picture);

    std::vector<std::uint8_t> bmp = fuzzing::bmp_of(packed, 0, std::nullopt);
    bmconv::MemorySource bmp_file(bmp);
    bmconv::PictureSource again = bmconv::bmp_picture(bmp_file);
    FUZZ_CHECK(fuzzing::read_picture(again) == picture);

    // Up to a million pixels, so that large pictures do not take the
    // fuzzer's time from the rest.
    for (bmconv::Depth depth : fuzzing::mbm_depths()) {
        if (!bmconv::dithers(depth) || picture->pixels.size() > (1u << 20)) continue;
        std::vector<std::uint8_t> dithered = fuzzing::mbm_of(source, depth, false, true);
        bmconv::MemorySource dithered_file(dithered);
        bmconv::MbmSource read_back{&dithered_file, bmconv::read_mbm_info(dithered_file)};
        std::optional<fuzzing::Picture> colours = fuzzing::read_picture(read_back, 0);
        FUZZ_CHECK(colours && colours->width == picture->width &&
                   colours->height == picture->height);
        FUZZ_CHECK(fuzzing::at_depth(*colours, depth) == *colours);
        // Compressed, the same pixels.
        std::vector<std::uint8_t> runs = fuzzing::mbm_of(source, depth, true, true);
        bmconv::MemorySource runs_file(runs);
        bmconv::MbmSource runs_back{&runs_file, bmconv::read_mbm_info(runs_file)};
        FUZZ_CHECK(fuzzing::read_picture(runs_back, 0) == colours);
    }

    if (!source.stored || source.stored->pixels != bmconv::StoredPixels::bgr) return 0;
    for (bmconv::Depth depth : fuzzing::mbm_depths()) {
        std::vector<std::uint8_t> at_depth = fuzzing::mbm_of(source, depth);
        bmconv::MemorySource at_depth_file(at_depth);
        bmconv::MbmSource converted{&at_depth_file, bmconv::read_mbm_info(at_depth_file)};
        FUZZ_CHECK(fuzzing::read_picture(converted, 0) == fuzzing::at_depth(*picture, depth));
    }
    return 0;
}

std::vector<std::string> fuzz_seeds() { return fuzzing::bmp_seeds(); }
