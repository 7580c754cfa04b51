#include "format_support.hpp"

#include "fuzz_target.hpp"
#include "little_endian.hpp"

namespace fuzzing {
namespace {

using bmconv::ColourKind;
using bmconv::Depth;

// Collects the rows a reader hands out; nullopt when it refuses them.
template <typename Read>
std::optional<Picture> collect(std::uint32_t width, std::uint32_t height, Read read) {
    if (std::uint64_t{width} * height > most_pixels) return std::nullopt;
    Picture picture{width, height, std::vector<bmconv::Rgba>(std::size_t{width} * height)};
    std::vector<bool> seen(height);
    try {
        read([&](std::uint32_t y, std::span<const bmconv::Rgba> row) {
            FUZZ_CHECK(y < height && !seen[y]);
            FUZZ_CHECK(row.size() == width);
            seen[y] = true;
            std::copy(row.begin(), row.end(), picture.pixels.begin() + std::size_t{y} * width);
        });
    } catch (const bmconv::FormatError&) {
        return std::nullopt;
    }
    for (bool row_seen : seen) FUZZ_CHECK(row_seen);
    return picture;
}

// A 24-bit BMP of a few colours, grey and saturated, written byte by byte.
std::vector<std::uint8_t> small_bmp24() {
    constexpr std::uint32_t width = 5, height = 3, row = (width * 3 + 3) / 4 * 4;
    std::vector<std::uint8_t> out = {'B', 'M'};
    for (std::uint32_t v : {54 + row * height, 0u, 54u, 40u, width, height})
        bmconv::put_le32(out, v);
    bmconv::put_le16(out, 1);
    bmconv::put_le16(out, 24);
    for (std::uint32_t v : {0u, row * height, 2835u, 2835u, 0u, 0u}) bmconv::put_le32(out, v);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t v = static_cast<std::uint8_t>(x * 60 + y * 20);
            for (std::uint8_t channel : {v, static_cast<std::uint8_t>(255 - v),
                                         static_cast<std::uint8_t>(y == 1 ? v : 128)})
                out.push_back(channel);
        }
        out.resize(54 + row * (y + 1), 0);
    }
    return out;
}

void set_word(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    std::vector<std::uint8_t> word;
    bmconv::put_le32(word, v);
    std::copy(word.begin(), word.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The one bitmap of an MBM file as the writer makes it, its pixel data
// stored under a run-length scheme as runs of single items, for a seed that
// reaches the expanding code.
std::vector<std::uint8_t> compressed(const std::vector<std::uint8_t>& mbm, std::uint32_t scheme) {
    constexpr std::size_t data_at = 20 + 40;
    std::vector<std::uint8_t> data(mbm.begin() + data_at, mbm.begin() + bmconv::le32(&mbm[16]));
    std::vector<std::uint8_t> runs;
    if (scheme == 2) {
        runs = data;  // 12-bit pixels in 16-bit words whose top 4 bits say "once"
    } else {
        std::size_t item = scheme == 1 ? 1 : scheme - 1;  // 3: two bytes, 4: three, 5: four
        std::size_t items = data.size() / item;
        for (std::size_t i = 0; i < items; i += 128) {
            std::size_t n = std::min<std::size_t>(128, items - i);
            runs.push_back(static_cast<std::uint8_t>(-static_cast<int>(n)));
            runs.insert(runs.end(), data.begin() + i * item, data.begin() + (i + n) * item);
        }
    }
    std::vector<std::uint8_t> out(mbm.begin(), mbm.begin() + data_at);
    out.insert(out.end(), runs.begin(), runs.end());
    set_word(out, 20, static_cast<std::uint32_t>(40 + runs.size()));
    set_word(out, 20 + 36, scheme);
    set_word(out, 16, static_cast<std::uint32_t>(out.size()));
    bmconv::put_le32(out, 1);  // the trailer: one bitmap, at 20
    bmconv::put_le32(out, 20);
    return out;
}

// The run-length scheme that goes with a depth.
std::uint32_t scheme_of(Depth depth) {
    switch (depth.bits) {
        case 12:
            return 2;
        case 16:
            return 3;
        case 24:
            return 4;
        case 32:
            return 5;
        default:
            return 1;
    }
}

}  // namespace

std::optional<Picture> read_picture(const bmconv::BmpSource& source) {
    return collect(source.info.width, source.info.height,
                   [&](const bmconv::RowFn& take) { bmconv::read_rows(source, take); });
}

std::optional<Picture> read_picture(const bmconv::MbmSource& source, std::size_t index) {
    const bmconv::MbmBitmap& bitmap = source.info.bitmaps.at(index);
    return collect(bitmap.width, bitmap.height,
                   [&](const bmconv::RowFn& take) { bmconv::read_rows(source, index, take); });
}

std::vector<std::uint8_t> mbm_of(const bmconv::BmpSource& source, std::optional<Depth> depth) {
    bmconv::MemorySink sink;
    bmconv::write_mbm(std::span(&source, 1), std::span(&depth, 1), sink, 1);
    return sink.bytes();
}

std::vector<std::uint8_t> bmp_of(const bmconv::MbmSource& source, std::size_t index,
                                 std::optional<Depth> depth) {
    bmconv::MemorySink sink;
    bmconv::write_bmp(source, index, depth, sink, 1);
    return sink.bytes();
}

std::vector<Depth> mbm_depths() {
    return {{1, ColourKind::grey},    {2, ColourKind::grey},         {4, ColourKind::grey},
            {8, ColourKind::grey},    {4, ColourKind::colour},       {8, ColourKind::colour},
            {12, ColourKind::colour}, {16, ColourKind::colour},      {24, ColourKind::colour},
            {32, ColourKind::colour}, {32, ColourKind::colour_alpha}};
}

std::vector<std::string> mbm_seeds() {
    std::vector<std::uint8_t> bmp = small_bmp24();
    bmconv::MemorySource file(bmp);
    bmconv::BmpSource source{&file, bmconv::read_bmp_info(file)};
    std::vector<std::string> seeds;
    for (Depth depth : mbm_depths()) {
        std::vector<std::uint8_t> mbm = mbm_of(source, depth);
        seeds.emplace_back(mbm.begin(), mbm.end());
        std::vector<std::uint8_t> runs = compressed(mbm, scheme_of(depth));
        seeds.emplace_back(runs.begin(), runs.end());
    }
    return seeds;
}

std::vector<std::string> bmp_seeds() {
    std::vector<std::string> seeds;
    for (const std::string& seed : mbm_seeds()) {
        bmconv::MemorySource file(
            std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
        bmconv::MbmSource source{&file, bmconv::read_mbm_info(file)};
        std::vector<std::uint8_t> bmp = bmp_of(source, 0, std::nullopt);
        seeds.emplace_back(bmp.begin(), bmp.end());
    }
    return seeds;
}

}  // namespace fuzzing
