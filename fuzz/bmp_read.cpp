// The BMP reader, on bytes in memory. Whatever it accepts must survive a
// lossless round trip: packed into an MBM file without a switch (nothing
// lost), that read back, written as a BMP file at its own depth and that read
// again, the pixels are the same at every step. A 24-bit BMP of at most 4096
// pixels is packed at every depth too: its rows go to MBM rows as bytes, on a
// path of their own, and must give what the general pixel code gives (eleven
// packs an input: on larger pictures they would take most of the fuzzer's
// time). Dithered packs have a target of their own, bmp_dither.
#include "format_support.hpp"
#include "fuzz_target.hpp"

namespace {

constexpr std::uint64_t most_pixels_at_every_depth = 1 << 12;

}  // namespace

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

    if (picture->pixels.size() > most_pixels_at_every_depth) return 0;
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
