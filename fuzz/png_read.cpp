// The PNG reader, on bytes in memory. Whatever it accepts must give each
// row once at the picture's width, opaque pixels when it says the picture
// has no alpha, and survive a lossless round trip both ways: packed into an
// MBM file without a switch and read back, and written by the PNG writer as
// 8-bit RGBA (RGB without alpha) and read again, the pixels are the same.
#include "files/png.hpp"
#include "format_support.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mbm::MemorySource file(std::span(data, size));
    mbm::PictureSource source;
    try {
        source = mbm::png_picture(file);
    } catch (const mbm::FormatError&) {
        return 0;
    }
    std::optional<fuzzing::Picture> picture = fuzzing::read_picture(source);
    if (!picture) return 0;
    if (!source.alpha)
        for (mbm::Rgba c : picture->pixels) FUZZ_CHECK(c.a == 255);

    std::vector<std::uint8_t> mbm = fuzzing::mbm_of(source, std::nullopt);
    mbm::MemorySource mbm_file(mbm);
    mbm::MbmSource packed{&mbm_file, mbm::read_mbm_info(mbm_file)};
    FUZZ_CHECK(fuzzing::read_picture(packed, 0) == picture);

    std::vector<std::uint8_t> png = fuzzing::png_of(*picture, source.alpha);
    mbm::MemorySource png_file(png);
    FUZZ_CHECK(fuzzing::read_picture(mbm::png_picture(png_file)) == picture);
    return 0;
}

std::vector<std::string> fuzz_seeds() { return fuzzing::png_seeds(); }
