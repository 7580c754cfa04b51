// JPEG files compressed by libjpeg itself for the tests and the fuzz seeds:
// any colour space it writes (YCCK too), subsampling, progressive, restart markers,
// JFIF densities and an APP1 segment (EXIF) of the caller's.
#pragma once

#include <jpeglib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace test_support {

// How a test file is compressed.
struct JpegRecipe {
    std::uint32_t width = 37, height = 21;
    J_COLOR_SPACE colours = JCS_RGB;  // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
    // The file's colour space when not libjpeg's default for `colours`:
    // JCS_YCCK from CMYK, with the Adobe marker libjpeg writes for it.
    J_COLOR_SPACE stored = JCS_UNKNOWN;
    int h_sampling = 2, v_sampling = 2;  // of the first component
    bool progressive = false;
    int restart_rows = 0;
    std::uint8_t density_unit = 0;  // JFIF's: 1 dots per inch, 2 per cm
    std::uint16_t x_density = 1, y_density = 1;
    std::vector<std::uint8_t> app1{};  // written as it is, after JFIF
    int quality = 90;
};

// Samples that vary across the picture, and flat 8 x 8 blocks in part of it.
inline std::uint8_t jpeg_sample(std::uint32_t x, std::uint32_t y, int c) {
    if (y < 8) return static_cast<std::uint8_t>(x / 8 * 50 + c * 30);
    return static_cast<std::uint8_t>((x * 7 + y * 13 + c * 71) * 2654435761u >> 24);
}

inline std::vector<std::uint8_t> jpeg_of(const JpegRecipe& r) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = r.width;
    c.image_height = r.height;
    c.input_components = r.colours == JCS_GRAYSCALE ? 1 : r.colours == JCS_CMYK ? 4 : 3;
    c.in_color_space = r.colours;
    jpeg_set_defaults(&c);
    if (r.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, r.stored);
    jpeg_set_quality(&c, r.quality, TRUE);
    c.comp_info[0].h_samp_factor = r.h_sampling;
    c.comp_info[0].v_samp_factor = r.v_sampling;
    if (c.jpeg_color_space == JCS_YCCK) {  // libjpeg samples K as it samples Y
        c.comp_info[3].h_samp_factor = r.h_sampling;
        c.comp_info[3].v_samp_factor = r.v_sampling;
    }
    if (r.progressive) jpeg_simple_progression(&c);
    c.restart_in_rows = r.restart_rows;
    c.density_unit = r.density_unit;
    c.X_density = r.x_density;
    c.Y_density = r.y_density;
    jpeg_start_compress(&c, TRUE);
    if (!r.app1.empty())
        jpeg_write_marker(&c, JPEG_APP0 + 1, r.app1.data(), static_cast<unsigned>(r.app1.size()));
    std::vector<std::uint8_t> row(std::size_t{r.width} * c.input_components);
    for (std::uint32_t y = 0; y < r.height; ++y) {
        for (std::uint32_t x = 0; x < r.width; ++x)
            for (int k = 0; k < c.input_components; ++k)
                row[x * c.input_components + k] = jpeg_sample(x, y, k);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<std::uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

}  // namespace test_support
