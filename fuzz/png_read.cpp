// The PNG reader, on bytes in memory. Whatever it accepts must give each
// row once at the picture's width, opaque pixels when it says the picture
// has no alpha, and survive a lossless round trip: written by the PNG writer
// as 8-bit RGBA (RGB without alpha) and read again, the pixels are the same.
#include "format_support.hpp"
#include "fuzz_target.hpp"
#include "png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmconv::MemorySource file(std::span(data, size));
    bmconv::PngInfo info;
    try {
        info = bmconv::read_png_info(file);
    } catch (const bmconv::FormatError&) {
        return 0;
    }
    std::optional<fuzzing::Picture> picture = fuzzing::read_picture(file, info);
    if (!picture) return 0;
    if (!info.alpha)
        for (bmconv::Rgba c : picture->pixels) FUZZ_CHECK(c.a == 255);

    std::vector<std::uint8_t> png = fuzzing::png_of(*picture, info.alpha);
    bmconv::MemorySource png_file(png);
    bmconv::PngInfo again = bmconv::read_png_info(png_file);
    FUZZ_CHECK(again.width == info.width && again.height == info.height);
    FUZZ_CHECK(fuzzing::read_picture(png_file, again) == picture);
    return 0;
}

std::vector<std::string> fuzz_seeds() { return fuzzing::png_seeds(); }
