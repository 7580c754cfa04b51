// The JPEG reader, on bytes in memory. Whatever it accepts must give each
// row once at the picture's width, opaque pixels, and survive a lossless
// round trip both ways: packed into an MBM file without a switch and read
// back, and written by the PNG writer as 8-bit RGB and read again, the pixels
// are the same.
#include "files/jpeg.hpp"
#include "format_support.hpp"
#include "fuzz_target.hpp"
#include "jpeg_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mbm::MemorySource file(std::span(data, size));
    mbm::PictureSource source;
    try {
        source = mbm::jpeg_picture(file);
    } catch (const mbm::FormatError&) {
        return 0;
    }
    FUZZ_CHECK(!source.alpha);
    std::optional<fuzzing::Picture> picture = fuzzing::read_picture(source);
    if (!picture) return 0;
    for (mbm::Rgba c : picture->pixels) FUZZ_CHECK(c.a == 255);

    std::vector<std::uint8_t> mbm = fuzzing::mbm_of(source, std::nullopt);
    mbm::MemorySource mbm_file(mbm);
    mbm::MbmSource packed{&mbm_file, mbm::read_mbm_info(mbm_file)};
    FUZZ_CHECK(fuzzing::read_picture(packed, 0) == picture);

    std::vector<std::uint8_t> png = fuzzing::png_of(*picture, false);
    mbm::MemorySource png_file(png);
    FUZZ_CHECK(fuzzing::read_picture(mbm::png_picture(png_file)) == picture);
    return 0;
}

// Small files of every kind the reader takes: grey, RGB of three
// subsamplings, CMYK, YCCK, progressive, restart markers, turned by EXIF.
std::vector<std::string> fuzz_seeds() {
    using test_support::JpegRecipe;
    const std::vector<std::uint8_t> turned = {'E', 'x', 'i', 'f', 0, 0,    'I',  'I', 42, 0, 8,
                                              0,   0,   0,   1,   0, 0x12, 0x01, 3,   0,  1, 0,
                                              0,   0,   6,   0,   0, 0,    0,    0,   0,  0};
    std::vector<JpegRecipe> recipes = {
        {.width = 13, .height = 9},
        {.width = 13, .height = 9, .h_sampling = 1, .v_sampling = 1},
        {.width = 13, .height = 9, .h_sampling = 2, .v_sampling = 1},
        {.width = 13, .height = 9, .colours = JCS_GRAYSCALE, .h_sampling = 1, .v_sampling = 1},
        {.width = 13, .height = 9, .colours = JCS_CMYK, .h_sampling = 1, .v_sampling = 1},
        {.width = 13, .height = 9, .colours = JCS_CMYK, .stored = JCS_YCCK},
        {.width = 13, .height = 9, .progressive = true},
        {.width = 13, .height = 9, .restart_rows = 1},
        {.width = 13, .height = 9, .app1 = turned},
    };
    std::vector<std::string> seeds;
    for (const JpegRecipe& r : recipes) {
        std::vector<std::uint8_t> file = test_support::jpeg_of(r);
        seeds.emplace_back(file.begin(), file.end());
    }
    return seeds;
}
