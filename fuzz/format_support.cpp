#include "format_support.hpp"

#include "bytes/little_endian.hpp"
#include "fuzz_target.hpp"
#include "png_builder.hpp"

namespace fuzzing {
namespace {

using mbm::ColourKind;
using mbm::Depth;

// Collects the rows a reader hands out; nullopt when it refuses them.
template <typename Read>
std::optional<Picture> collect(std::uint32_t width, std::uint32_t height, Read read) {
    if (std::uint64_t{width} * height > most_pixels) return std::nullopt;
    Picture picture{width, height, std::vector<mbm::Rgba>(std::size_t{width} * height)};
    std::vector<bool> seen(height);
    try {
        read([&](std::uint32_t y, std::span<const mbm::Rgba> row) {
            FUZZ_CHECK(y < height && !seen[y]);
            FUZZ_CHECK(row.size() == width);
            seen[y] = true;
            std::copy(row.begin(), row.end(), picture.pixels.begin() + std::size_t{y} * width);
        });
    } catch (const mbm::FormatError&) {
        return std::nullopt;
    }
    for (bool row_seen : seen) FUZZ_CHECK(row_seen);
    return picture;
}

// A 24-bit BMP of a few colours, grey and saturated, written byte by byte.
std::vector<std::uint8_t> small_bmp24() {
    constexpr std::uint32_t width = 5, height = 3, row = (width * 3 + 3) / 4 * 4;
    std::vector<std::uint8_t> out = {'B', 'M'};
    for (std::uint32_t v : {54 + row * height, 0u, 54u, 40u, width, height}) mbm::put_le32(out, v);
    mbm::put_le16(out, 1);
    mbm::put_le16(out, 24);
    for (std::uint32_t v : {0u, row * height, 2835u, 2835u, 0u, 0u}) mbm::put_le32(out, v);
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
    mbm::put_le32(word, v);
    std::copy(word.begin(), word.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The one bitmap of an MBM file as the writer makes it, its pixel data
// stored under a run-length scheme as runs of single items, for a seed that
// reaches the expanding code.
std::vector<std::uint8_t> compressed(const std::vector<std::uint8_t>& mbm, std::uint32_t scheme) {
    constexpr std::size_t data_at = 20 + 40;
    std::vector<std::uint8_t> data(mbm.begin() + data_at, mbm.begin() + mbm::le32(&mbm[16]));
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
    mbm::put_le32(out, 1);  // the trailer: one bitmap, at 20
    mbm::put_le32(out, 20);
    return out;
}

// Offsets of the BMP header fields the derived seeds below change.
constexpr std::size_t bmp_file_size_at = 2, bmp_data_offset_at = 10, bmp_header_size_at = 14,
                      bmp_height_at = 22, bmp_bits_at = 28, bmp_compression_at = 30,
                      bmp_image_bytes_at = 34;

// A 24-bit BMP with rows stored top row first (a negative height).
std::vector<std::uint8_t> top_down(std::vector<std::uint8_t> bmp) {
    std::uint32_t height = mbm::le32(&bmp[bmp_height_at]);
    std::size_t data = mbm::le32(&bmp[bmp_data_offset_at]);
    std::size_t row = (bmp.size() - data) / height;
    for (std::uint32_t y = 0; y < height / 2; ++y)
        std::swap_ranges(bmp.begin() + data + y * row, bmp.begin() + data + (y + 1) * row,
                         bmp.begin() + data + (height - 1 - y) * row);
    set_word(bmp, bmp_height_at, static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)));
    return bmp;
}

// A 24-bit BMP with the 12-byte header of OS/2 1.x (16-bit sides).
std::vector<std::uint8_t> os2_core(const std::vector<std::uint8_t>& bmp) {
    std::size_t data = mbm::le32(&bmp[bmp_data_offset_at]);
    std::vector<std::uint8_t> out(bmp.begin(), bmp.begin() + bmp_header_size_at);
    mbm::put_le32(out, 12);
    mbm::put_le16(out, mbm::le32(&bmp[18]));
    mbm::put_le16(out, mbm::le32(&bmp[bmp_height_at]));
    mbm::put_le16(out, 1);
    mbm::put_le16(out, 24);
    out.insert(out.end(), bmp.begin() + data, bmp.end());
    set_word(out, bmp_data_offset_at, 26);
    set_word(out, bmp_file_size_at, static_cast<std::uint32_t>(out.size()));
    return out;
}

// A 4- or 8-bit palette BMP with its pixels run-length coded (RLE4, RLE8):
// even rows as runs of one pixel, odd rows as one literal run.
std::vector<std::uint8_t> run_length_coded(const std::vector<std::uint8_t>& bmp) {
    std::uint32_t width = mbm::le32(&bmp[18]), height = mbm::le32(&bmp[bmp_height_at]);
    std::uint32_t bits = mbm::le16(&bmp[bmp_bits_at]);
    std::size_t data = mbm::le32(&bmp[bmp_data_offset_at]);
    std::size_t row = mbm::row_bytes(width, bits);
    auto index = [&](std::uint32_t y, std::uint32_t x) -> std::uint8_t {
        std::uint8_t byte = bmp[data + y * row + x * bits / 8];
        return bits == 8 ? byte : (x % 2 == 0 ? byte >> 4 : byte & 15);
    };
    std::vector<std::uint8_t> runs;
    for (std::uint32_t y = 0; y < height; ++y) {
        if (y % 2 == 0) {
            for (std::uint32_t x = 0; x < width; ++x)
                runs.insert(
                    runs.end(),
                    {1, static_cast<std::uint8_t>(bits == 8 ? index(y, x) : index(y, x) << 4)});
        } else {
            runs.insert(runs.end(), {0, static_cast<std::uint8_t>(width)});
            std::size_t start = runs.size();
            for (std::uint32_t x = 0; x < width; ++x) {
                if (bits == 8)
                    runs.push_back(index(y, x));
                else if (x % 2 == 0)
                    runs.push_back(static_cast<std::uint8_t>(index(y, x) << 4));
                else
                    runs.back() |= index(y, x);
            }
            if ((runs.size() - start) % 2) runs.push_back(0);  // literal runs end on a word
        }
        runs.insert(runs.end(), {0, 0});  // end of row
    }
    runs.back() = 1;  // the last end of row is the end of the picture
    std::vector<std::uint8_t> out(bmp.begin(), bmp.begin() + data);
    out.insert(out.end(), runs.begin(), runs.end());
    set_word(out, bmp_compression_at, bits == 8 ? 1 : 2);
    set_word(out, bmp_image_bytes_at, static_cast<std::uint32_t>(runs.size()));
    set_word(out, bmp_file_size_at, static_cast<std::uint32_t>(out.size()));
    return out;
}

// The run-length scheme that goes with a depth.
std::uint32_t scheme_of(Depth depth) {
    // Depths of 8 bits and fewer share the scheme that counts single bytes; the wider ones count
    // whole pixels. Colour kind plays no part, so both 32-bit depths get 5.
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

std::optional<Picture> read_picture(const mbm::PictureSource& source) {
    return collect(source.width, source.height,
                   [&](const mbm::RowFn& take) { mbm::read_rows(source, take); });
}

std::optional<Picture> read_picture(const mbm::MbmSource& source, std::size_t index) {
    const mbm::MbmBitmap& bitmap = source.info.bitmaps.at(index);
    return collect(bitmap.width, bitmap.height,
                   [&](const mbm::RowFn& take) { mbm::read_rows(source, index, take); });
}

std::vector<std::uint8_t> png_of(const Picture& picture, bool alpha) {
    mbm::PngPicture p;
    p.depth = alpha ? Depth{32, ColourKind::colour_alpha} : Depth{24, ColourKind::colour};
    p.width = picture.width;
    p.height = picture.height;
    mbm::MemorySink sink;
    mbm::PngWriter writer(p, sink, 1);
    for (std::size_t y = 0; y < picture.height; ++y)
        mbm::pack_png_row(p.depth,
                          std::span(picture.pixels).subspan(y * picture.width, picture.width),
                          writer.next_row());
    writer.finish();
    return sink.bytes();
}

Picture at_depth(const Picture& picture, Depth depth) {
    Picture out = picture;
    std::vector<std::uint8_t> row(mbm::mbm_row_bytes(picture.width, depth));
    for (std::size_t y = 0; y < picture.height; ++y) {
        std::size_t first = y * picture.width;
        mbm::encode_row(depth, mbm::RowFormat::mbm,
                        std::span(picture.pixels).subspan(first, picture.width), row);
        mbm::decode_mbm_row(depth, row.data(), std::span(out.pixels).subspan(first, picture.width));
    }
    return out;
}

std::vector<std::uint8_t> mbm_of(const mbm::PictureSource& source, std::optional<Depth> depth,
                                 bool compress, bool dither) {
    mbm::MemorySink sink;
    mbm::write_mbm(std::span(&source, 1), std::span(&depth, 1), sink, 1,
                   {.compress = compress, .mask = std::nullopt, .dither = dither});
    return sink.bytes();
}

std::vector<std::uint8_t> bmp_of(const mbm::MbmSource& source, std::size_t index,
                                 std::optional<Depth> depth) {
    mbm::MemorySink sink;
    mbm::write_bmp(source, index, depth, sink, 1);
    return sink.bytes();
}

void check_pictures(const mbm::PictureSources& pictures) {
    for (const mbm::PictureSource& source : pictures) {
        std::optional<Picture> picture = read_picture(source);
        if (!picture) return;
        if (!source.alpha)
            for (mbm::Rgba c : picture->pixels) FUZZ_CHECK(c.a == 255);
        std::vector<std::uint8_t> mbm = mbm_of(source, std::nullopt);
        mbm::MemorySource mbm_file(mbm);
        mbm::MbmSource packed{&mbm_file, mbm::read_mbm_info(mbm_file)};
        FUZZ_CHECK(read_picture(packed, 0) == picture);
    }
}

std::vector<Depth> mbm_depths() {
    // The bit count alone does not identify a depth: 4 and 8 occur as grey and as colour, 32 with
    // and without alpha.
    return {{1, ColourKind::grey},    {2, ColourKind::grey},         {4, ColourKind::grey},
            {8, ColourKind::grey},    {4, ColourKind::colour},       {8, ColourKind::colour},
            {12, ColourKind::colour}, {16, ColourKind::colour},      {24, ColourKind::colour},
            {32, ColourKind::colour}, {32, ColourKind::colour_alpha}};
}

std::vector<std::string> mbm_seeds() {
    std::vector<std::uint8_t> bmp = small_bmp24();
    mbm::MemorySource file(bmp);
    mbm::PictureSource source = mbm::bmp_picture(file);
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
    std::vector<std::uint8_t> bmp24 = small_bmp24();
    std::vector<std::vector<std::uint8_t>> bmps = {top_down(bmp24), os2_core(bmp24)};
    mbm::MemorySource file(bmp24);
    mbm::PictureSource source = mbm::bmp_picture(file);
    for (Depth depth : mbm_depths()) {
        std::vector<std::uint8_t> mbm = mbm_of(source, depth);
        mbm::MemorySource mbm_file(mbm);
        mbm::MbmSource packed{&mbm_file, mbm::read_mbm_info(mbm_file)};
        bmps.push_back(bmp_of(packed, 0, std::nullopt));
        std::uint32_t bits = mbm::le16(&bmps.back()[bmp_bits_at]);
        if (bits == 4 || bits == 8) bmps.push_back(run_length_coded(bmps.back()));
    }
    std::vector<std::string> seeds;
    for (const std::vector<std::uint8_t>& bmp : bmps) seeds.emplace_back(bmp.begin(), bmp.end());
    return seeds;
}

std::vector<std::string> png_seeds() {
    struct Kind {
        std::uint32_t colour_type, bits;
    };
    const Kind kinds[] = {{0, 1},  {0, 2}, {0, 4},  {0, 8}, {0, 16}, {4, 8}, {4, 16}, {2, 8},
                          {2, 16}, {6, 8}, {6, 16}, {3, 1}, {3, 2},  {3, 4}, {3, 8}};
    std::vector<std::string> seeds;
    auto add = [&](const std::vector<std::uint8_t>& png) {
        seeds.emplace_back(png.begin(), png.end());
    };
    for (bool interlaced : {false, true})
        for (Kind k : kinds) {
            test_support::PngRecipe r;
            r.width = 9;
            r.height = 5;
            r.colour_type = k.colour_type;
            r.bit_depth = k.bits;
            r.interlaced = interlaced;
            std::uint32_t channels = test_support::png_channels(k.colour_type);
            std::uint32_t most = (1u << k.bits) - 1;
            for (std::uint32_t i = 0; i < r.width * r.height * channels; ++i)
                r.samples.push_back(i * 2654435761u % (most + 1));
            if (k.colour_type == 3) {
                for (std::uint32_t i = 0; i <= most; ++i)
                    r.plte.insert(r.plte.end(), {static_cast<std::uint8_t>(i * 3),
                                                 static_cast<std::uint8_t>(255 - i), 99});
                r.trns = {0, 128};
            } else if (k.colour_type == 0 || k.colour_type == 2) {
                for (std::uint32_t c = 0; c < channels; ++c)
                    test_support::put_be16(r.trns, r.samples[c]);
            }
            r.phys = {{2835, 3780}};
            add(test_support::png_bytes(r));
        }
    // The writer's files of every depth.
    std::vector<std::uint8_t> bmp = small_bmp24();
    mbm::MemorySource file(bmp);
    mbm::PictureSource source = mbm::bmp_picture(file);
    for (Depth depth : mbm_depths()) {
        std::vector<std::uint8_t> mbm = mbm_of(source, depth);
        mbm::MemorySource mbm_file(mbm);
        mbm::MbmInfo info = mbm::read_mbm_info(mbm_file);
        const mbm::MbmBitmap& b = info.bitmaps[0];
        mbm::PngPicture p;
        p.depth = depth;
        p.width = b.width;
        p.height = b.height;
        mbm::MemorySink sink;
        mbm::write_png(mbm_file, b, p, sink, 1);
        add(sink.bytes());
    }
    return seeds;
}

}  // namespace fuzzing
