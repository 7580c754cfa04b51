// Dithers a BMP file to one of the depths that lose colour and writes the
// result as a BMP file, through the format library alone: what
// scripts/dither-measure.py compares with other tools, and what it times.
//
//   dither_picture [OPTIONS] DEPTH IN.BMP OUT.BMP
//
// DEPTH: 1, 2, 4 (grey), c4, c8, c12, c16. The rows are BMCONV's; OPTIONS:
//   --band=N            rows of a band (0: one band; default: as BMCONV)
//   --threads=N         bands dithered on N threads at once
//   --plain             no dithering: nearest colours, as BMCONV without --dither
//   --repeat=N          dither N times, write the last, and print the
//                       milliseconds each took (the median)
// BMCONV_KERNELS picks the kernel set, as for BMCONV.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bytes/byte_io.hpp"
#include "files/bmp.hpp"
#include "files/mbm.hpp"
#include "pixels/dither.hpp"

namespace {

using namespace mbm;

std::vector<std::uint8_t> read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Depth depth_of(const std::string& text) {
    static const std::map<std::string, Depth> depths = {
        {"1", {1, ColourKind::grey}},     {"2", {2, ColourKind::grey}},
        {"4", {4, ColourKind::grey}},     {"c4", {4, ColourKind::colour}},
        {"c8", {8, ColourKind::colour}},  {"c12", {12, ColourKind::colour}},
        {"c16", {16, ColourKind::colour}}};
    auto found = depths.find(text);
    if (found == depths.end()) throw std::runtime_error("not a depth: " + text);
    return found->second;
}

struct Options {
    std::optional<std::uint32_t> band_rows;  // default: BMCONV's
    unsigned threads = 1, repeat = 1;
    bool plain = false;
};

// Dithers the picture (rows top first) into BMP rows (bottom row first), as
// BMCONV does into MBM rows, four bands at a time, the groups of four shared
// out among the threads.
void dither(const std::vector<Rgba>& pixels, std::uint32_t width, std::uint32_t height, Depth depth,
            const Options& options, std::uint64_t row_bytes, std::vector<std::uint8_t>& out) {
    std::uint32_t band = !options.band_rows        ? dither_band_rows_for(width, depth)
                         : *options.band_rows == 0 ? height
                                                   : *options.band_rows;
    std::uint32_t bands = (height + band - 1) / band;
    std::atomic<std::uint32_t> next{0};
    auto row_of = [&](std::uint32_t y) {
        return std::span<const Rgba>(pixels.data() + std::size_t{y} * width, width);
    };
    auto out_of = [&](std::uint32_t y) {
        return std::span<std::uint8_t>(out.data() + (height - 1 - y) * row_bytes, row_bytes);
    };
    const RowBytesFn to_bmp = mbm_to_bmp_row(depth);
    constexpr std::uint32_t together = 4;
    auto work = [&] {
        std::vector<std::uint8_t> mbm_rows;
        const std::size_t mbm_bytes = mbm_row_bytes(width, depth);
        for (std::uint32_t k; (k = together * next++) < bands;) {
            std::uint32_t first = k * band;
            std::uint32_t end = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(height, first + together * band));
            if (options.plain) {
                for (std::uint32_t y = first; y < end; ++y)
                    encode_row(depth, RowFormat::bmp, row_of(y), out_of(y));
                continue;
            }
            mbm_rows.resize(mbm_bytes * (end - first));
            auto read = [&](RowBand rows, const RowFn& take) {
                for (std::uint32_t y = rows.first; y < rows.first + rows.count; ++y)
                    take(y, row_of(y));
            };
            dither_bands(depth, width, height, band, {first, end - first}, read,
                         [&](std::uint32_t y) {
                             return std::span<std::uint8_t>(
                                 mbm_rows.data() + (y - first) * mbm_bytes, mbm_bytes);
                         });
            for (std::uint32_t y = first; y < end; ++y)
                to_bmp(mbm_rows.data() + (y - first) * mbm_bytes, width, out_of(y));
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < options.threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
}

int run(int argc, char** argv) {
    Options options;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&] { return arg.substr(arg.find('=') + 1); };
        if (arg.starts_with("--band="))
            options.band_rows = static_cast<std::uint32_t>(std::stoul(value()));
        else if (arg.starts_with("--threads="))
            options.threads = static_cast<unsigned>(std::max(1, std::stoi(value())));
        else if (arg.starts_with("--repeat="))
            options.repeat = static_cast<unsigned>(std::max(1, std::stoi(value())));
        else if (arg == "--plain")
            options.plain = true;
        else
            names.push_back(arg);
    }
    if (names.size() != 3) {
        std::fputs("usage: dither_picture [OPTIONS] DEPTH IN.BMP OUT.BMP\n", stderr);
        return 2;
    }
    Depth depth = depth_of(names[0]);
    std::vector<std::uint8_t> bytes = read_file(names[1]);
    MemorySource source(bytes);
    BmpInfo info = read_bmp_info(source);
    std::vector<Rgba> pixels(std::size_t{info.width} * info.height);
    read_bmp_rows(source, info, {0, info.height}, [&](std::uint32_t y, std::span<const Rgba> row) {
        std::copy(row.begin(), row.end(), pixels.begin() + std::size_t{y} * info.width);
    });
    BmpLayout layout = bmp_layout(depth, info.width, info.height, info.x_pixels_per_metre,
                                  info.y_pixels_per_metre);
    std::vector<std::uint8_t> rows(layout.row_bytes * info.height);
    std::vector<double> times;
    for (unsigned i = 0; i < options.repeat; ++i) {
        auto start = std::chrono::steady_clock::now();
        dither(pixels, info.width, info.height, depth, options, layout.row_bytes, rows);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    if (options.repeat > 1) {
        std::sort(times.begin(), times.end());
        std::printf("%.2f\n", times[times.size() / 2]);
    }
    std::ofstream out(names[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(layout.headers.data()),
              static_cast<std::streamsize>(layout.headers.size()));
    out.write(reinterpret_cast<const char*>(rows.data()),
              static_cast<std::streamsize>(rows.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + names[2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dither_picture: %s\n", e.what());
        return 1;
    }
}
