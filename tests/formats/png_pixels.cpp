// Writes the pixels of a PNG file as the format library reads them, as a
// PAM file of 8-bit RGBA, for checks against other readers.
//
//   png_pixels IN.png OUT.pam
//
// A file the library refuses: its reason on standard error, status 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/png.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: png_pixels IN.png OUT.pam\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be opened\n", argv[1]);
        return 2;
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    mbm::MemorySource file(bytes);
    std::vector<std::uint8_t> pixels;
    mbm::PngInfo info;
    try {
        info = mbm::read_png_info(file);
        pixels.resize(std::size_t{info.width} * info.height * 4);
        mbm::read_png_rows(file, info, [&](std::uint32_t y, std::span<const mbm::Rgba> row) {
            std::uint8_t* p = &pixels[std::size_t{y} * info.width * 4];
            for (mbm::Rgba c : row) p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a, p += 4;
        });
    } catch (const mbm::FormatError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << "P7\nWIDTH " << info.width << "\nHEIGHT " << info.height
        << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size()));
    return out ? 0 : 2;
}
