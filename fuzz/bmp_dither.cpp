// The BMP reader's pictures, packed with dithering at every depth that loses
// colour: the bitmap must read back at the picture's size, in colours of its
// depth alone, and the same compressed. A target of its own, on pictures of
// at most 4096 pixels (tall and narrow ones still span many bands), so that
// bmp_read's lossless round trip does not wait on fourteen dithered packs an
// input.
#include "format_support.hpp"
#include "fuzz_target.hpp"
#include "pixels/dither.hpp"

namespace {

constexpr std::uint64_t most_dithered_pixels = 1 << 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mbm::MemorySource file(std::span(data, size));
    mbm::PictureSource source;
    try {
        source = mbm::bmp_picture(file);
    } catch (const mbm::FormatError&) {
        return 0;
    }
    if (std::uint64_t{source.width} * source.height > most_dithered_pixels) return 0;
    std::optional<fuzzing::Picture> picture = fuzzing::read_picture(source);
    if (!picture) return 0;

    for (mbm::Depth depth : fuzzing::mbm_depths()) {
        if (!mbm::dithers(depth)) continue;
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
    return 0;
}

std::vector<std::string> fuzz_seeds() { return fuzzing::bmp_seeds(); }
