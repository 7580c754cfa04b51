// The BMP reader, on bytes in memory. Whatever it accepts must survive a
// lossless round trip: packed into an MBM file without a switch (nothing
// lost), that read back, written as a BMP file at its own depth and that read
// again, the pixels are the same at every step. A 24-bit BMP is packed at
// every depth too: its rows go to MBM rows as bytes, on a path of their own,
// and must give what the general pixel code gives.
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
