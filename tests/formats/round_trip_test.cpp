// BMP -> MBM -> BMP through the library: every switch's quantisation, the
// lossless default, several bitmaps a file, resolution, large pictures
// converted in bands, and failures to write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "fixtures.hpp"
#include "test_threads.hpp"

namespace {

using namespace mbm;
using namespace fixtures;

std::uint8_t round_div8(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint8_t>((2 * a + b) / (2 * b));
}

template <std::size_t N>
Rgba nearest_by_trying_all(const std::array<Rgba, N>& palette, Rgba c) {
    auto d = [&](Rgba e) {
        return (c.r - e.r) * (c.r - e.r) + (c.g - e.g) * (c.g - e.g) + (c.b - e.b) * (c.b - e.b);
    };
    Rgba best = palette[0];
    for (Rgba e : palette)
        if (d(e) < d(best)) best = e;
    return best;
}

// A colour brought to a depth, worked out from the format's rules alone.
Rgba quantise(Rgba c, Depth depth) {
    if (depth.kind == ColourKind::grey) {
        std::uint32_t top = (1u << depth.bits) - 1;
        std::uint8_t y = round_div8(299u * c.r + 587u * c.g + 114u * c.b, 1000);
        std::uint8_t level = round_div8(std::uint64_t{y} * top, 255);
        std::uint8_t grey = round_div8(std::uint64_t{level} * 255, top);
        return rgba(grey, grey, grey);
    }
    auto channel = [](std::uint8_t v, std::uint32_t bits) {
        std::uint32_t top = (1u << bits) - 1;
        return round_div8(std::uint64_t{round_div8(std::uint64_t{v} * top, 255)} * 255, top);
    };
    switch (depth.bits) {
        case 4:
            return nearest_by_trying_all(palette16(), c);
        case 8:
            return nearest_by_trying_all(palette256(), c);
        case 12:
            return rgba(channel(c.r, 4), channel(c.g, 4), channel(c.b, 4));
        case 16:
            return rgba(channel(c.r, 5), channel(c.g, 6), channel(c.b, 5));
    }
    return rgba(c.r, c.g, c.b, depth.kind == ColourKind::colour_alpha ? c.a : 255);
}

Picture quantise(const Picture& p, Depth depth) {
    Picture q = p;
    for (Rgba& c : q.pixels) c = quantise(c, depth);
    return q;
}

// Colours that test the rounding: the palettes' own entries, the points
// half-way between 16-colour entries, greys, channel ramps, and some mixed
// colours with alpha.
std::vector<Rgba> test_colours() {
    std::vector<Rgba> colours(palette16().begin(), palette16().end());
    for (int i = 0; i < 256; i += 5) colours.push_back(palette256()[i]);
    for (std::uint32_t rgb : {0x400000u, 0x004000u, 0x000040u, 0x804000u, 0x800040u, 0x408000u,
                              0x959555u, 0x008040u, 0x400080u, 0x559595u, 0x004080u})
        colours.push_back(rgba(static_cast<std::uint8_t>(rgb >> 16),
                               static_cast<std::uint8_t>(rgb >> 8),
                               static_cast<std::uint8_t>(rgb)));
    for (int v : {3, 8, 9, 42, 43, 127, 128, 200, 254})
        colours.push_back(rgba(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v),
                               static_cast<std::uint8_t>(v)));
    for (int v = 0; v < 256; v += 3)
        colours.push_back(rgba(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v),
                               static_cast<std::uint8_t>(v * 7), static_cast<std::uint8_t>(v)));
    std::srand(1);
    for (int i = 0; i < 60; ++i)
        colours.push_back(
            rgba(static_cast<std::uint8_t>(std::rand()), static_cast<std::uint8_t>(std::rand()),
                 static_cast<std::uint8_t>(std::rand()), static_cast<std::uint8_t>(std::rand())));
    return colours;
}

// A picture `width` pixels wide holding every test colour.
Picture picture_of_width(std::uint32_t width) {
    std::vector<Rgba> colours = test_colours();
    auto height = static_cast<std::uint32_t>((colours.size() + width - 1) / width);
    Picture p{width, height, {}};
    for (std::uint32_t i = 0; i < width * height; ++i)
        p.pixels.push_back(colours[i % colours.size()]);
    return p;
}

constexpr std::uint32_t widths[] = {1, 2, 3, 5, 7, 8, 9, 17, 33};

struct Switch {
    std::string name;
    Depth depth;
    std::uint32_t bmp_bits;  // the depth of the BMP it unpacks to
};

class Switches : public testing::TestWithParam<Switch> {};

// Offsets of fields in the first bitmap header of an MBM file and in a BMP file.
constexpr std::size_t mbm_bits_at = 20 + 24, mbm_colour_at = 20 + 28;
constexpr std::size_t bmp_bits_at = 28, bmp_compression_at = 30;

TEST_P(Switches, PackingQuantisesAndUnpackingKeepsThePixels) {
    const Switch& s = GetParam();
    for (std::uint32_t width : widths) {
        SCOPED_TRACE("width " + std::to_string(width));
        Picture picture = picture_of_width(width);
        Bytes mbm = to_mbm({bmp_of(picture, true)}, {s.depth});
        EXPECT_EQ(get32(mbm, mbm_bits_at), s.depth.bits);
        EXPECT_EQ(get32(mbm, mbm_colour_at), static_cast<std::uint32_t>(s.depth.kind));
        Picture expected = quantise(picture, s.depth);
        EXPECT_EQ(read_mbm_picture(mbm), expected);

        Bytes bmp = to_bmp(mbm, 0, std::nullopt);
        EXPECT_EQ(get16(bmp, bmp_bits_at), s.bmp_bits);
        EXPECT_EQ(read_bmp_picture(bmp), expected);
    }
}

TEST_P(Switches, UnpackingWithTheSwitchQuantises) {
    const Switch& s = GetParam();
    for (std::uint32_t width : widths) {
        SCOPED_TRACE("width " + std::to_string(width));
        Picture picture = picture_of_width(width);
        Bytes mbm = to_mbm({bmp_of(picture, true)}, {std::nullopt});
        Bytes bmp = to_bmp(mbm, 0, s.depth);
        EXPECT_EQ(get16(bmp, bmp_bits_at), s.bmp_bits);
        EXPECT_EQ(read_bmp_picture(bmp), quantise(picture, s.depth));
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, Switches,
                         testing::Values(Switch{"grey1", {1, ColourKind::grey}, 1},
                                         Switch{"grey2", {2, ColourKind::grey}, 4},
                                         Switch{"grey4", {4, ColourKind::grey}, 4},
                                         Switch{"grey8", {8, ColourKind::grey}, 8},
                                         Switch{"c4", {4, ColourKind::colour}, 4},
                                         Switch{"c8", {8, ColourKind::colour}, 8},
                                         Switch{"c12", {12, ColourKind::colour}, 24},
                                         Switch{"c16", {16, ColourKind::colour}, 16},
                                         Switch{"c24", {24, ColourKind::colour}, 24},
                                         Switch{"c32", {32, ColourKind::colour_alpha}, 32}),
                         case_name<Switch>);

// The headers of the BMP files that unpacking writes, as the common readers
// take them: 12-bit colour as 24 bits, 16-bit colour with its masks in a
// 108-byte header rather than after a 40-byte one, like 32-bit alpha.
TEST(UnpackedHeaders, EachDepthGetsTheHeaderCommonReadersTake) {
    struct Case {
        std::string name;
        Depth depth;
        std::uint32_t header, bits, compression, colours;
        std::array<std::uint32_t, 4> masks;  // red, green, blue, alpha
    };
    const std::array<std::uint32_t, 4> none{};
    for (const Case& c : {
             Case{"grey1", {1, ColourKind::grey}, 40, 1, 0, 2, none},
             Case{"grey2", {2, ColourKind::grey}, 40, 4, 0, 4, none},
             Case{"grey8", {8, ColourKind::grey}, 40, 8, 0, 256, none},
             Case{"c4", {4, ColourKind::colour}, 40, 4, 0, 16, none},
             Case{"c8", {8, ColourKind::colour}, 40, 8, 0, 256, none},
             Case{"c12", {12, ColourKind::colour}, 40, 24, 0, 0, none},
             Case{"c16", {16, ColourKind::colour}, 108, 16, 3, 0, {0xF800, 0x07E0, 0x001F, 0}},
             Case{"c24", {24, ColourKind::colour}, 40, 24, 0, 0, none},
             Case{"c32_opaque", {32, ColourKind::colour}, 40, 32, 0, 0, none},
             Case{"c32",
                  {32, ColourKind::colour_alpha},
                  108,
                  32,
                  3,
                  0,
                  {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
         }) {
        SCOPED_TRACE(c.name);
        Picture picture = picture_of_width(3);
        Bytes bmp = to_bmp(to_mbm({bmp_of(picture, true)}, {std::nullopt}), 0, c.depth);
        std::uint32_t offset = 14 + c.header + 4 * c.colours;
        std::uint32_t row = (3 * c.bits + 31) / 32 * 4;
        EXPECT_EQ(get32(bmp, 2), bmp.size());
        EXPECT_EQ(get32(bmp, 10), offset);
        EXPECT_EQ(get32(bmp, 14), c.header);
        EXPECT_EQ(get16(bmp, bmp_bits_at), c.bits);
        EXPECT_EQ(get32(bmp, bmp_compression_at), c.compression);
        EXPECT_EQ(get32(bmp, 34), row * picture.height);  // the image size
        EXPECT_EQ(get32(bmp, 46), c.colours);
        if (c.header == 108) {
            for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(get32(bmp, 54 + 4 * i), c.masks[i]);
            EXPECT_EQ(get32(bmp, 70), 0x73524742u);  // sRGB
        }
        EXPECT_EQ(bmp.size(), offset + row * picture.height);
        EXPECT_EQ(read_bmp_picture(bmp), quantise(picture, c.depth));
    }
}

// 12-bit channels are widened exactly: v * 17.
TEST(UnpackedHeaders, TwelveBitChannelsWidenExactly) {
    Bytes word_of_each_level;
    for (std::uint32_t v = 0; v < 16; ++v) put16(word_of_each_level, v << 8 | (15 - v) << 4 | v);
    Bytes bmp =
        to_bmp(mbm_bytes({MbmBitmapRecipe{16, 1, 12, 1, 0, word_of_each_level}}), 0, std::nullopt);
    ASSERT_EQ(get16(bmp, bmp_bits_at), 24u);
    for (std::uint32_t v = 0; v < 16; ++v) {
        const std::uint8_t* p = &bmp[get32(bmp, 10) + 3 * v];
        EXPECT_EQ(p[0], v * 17);
        EXPECT_EQ(p[1], (15 - v) * 17);
        EXPECT_EQ(p[2], v * 17);
    }
}

TEST(Lossless, WithoutASwitchNothingIsLost) {
    Picture picture = picture_of_width(7);
    Picture opaque = picture;
    for (Rgba& c : opaque.pixels) c.a = 255;

    Bytes colour = to_mbm({bmp_of(opaque, false)}, {std::nullopt});
    EXPECT_EQ(get32(colour, mbm_bits_at), 24u);
    EXPECT_EQ(get32(colour, mbm_colour_at), 1u);
    Bytes bmp24 = to_bmp(colour, 0, std::nullopt);
    EXPECT_EQ(get16(bmp24, bmp_bits_at), 24u);
    EXPECT_EQ(read_bmp_picture(bmp24), opaque);

    Bytes alpha = to_mbm({bmp_of(picture, true)}, {std::nullopt});
    EXPECT_EQ(get32(alpha, mbm_bits_at), 32u);
    EXPECT_EQ(get32(alpha, mbm_colour_at), 2u);
    Bytes bmp32 = to_bmp(alpha, 0, std::nullopt);
    EXPECT_EQ(get32(bmp32, 14), 108u);                // a header with an alpha mask
    EXPECT_EQ(get32(bmp32, bmp_compression_at), 3u);  // bit fields
    EXPECT_EQ(get32(bmp32, 14 + 52), 0xFF000000u);
    EXPECT_EQ(read_bmp_picture(bmp32), picture);
}

// A 32-bit BMP without masks holds alpha in its fourth bytes unless they
// are all 0: without a switch it packs as 32-bit colour with alpha, /c32
// keeps the alpha, and all-zero fourth bytes pack as opaque 24-bit colour.
TEST(Lossless, AlphaInTheFourthByteOfThirtyTwoBitsWithoutMasksIsKept) {
    BmpRecipe recipe;
    recipe.width = 3;
    recipe.height = 1;
    recipe.bits = 32;
    recipe.data = {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255};
    Picture with_alpha{3, 1, {rgba(3, 2, 1, 0), rgba(6, 5, 4, 128), rgba(9, 8, 7, 255)}};
    for (std::optional<Depth> depth :
         {std::optional<Depth>{}, std::optional<Depth>{Depth{32, ColourKind::colour_alpha}}}) {
        Bytes mbm = to_mbm({bmp_bytes(recipe)}, {depth});
        EXPECT_EQ(get32(mbm, mbm_bits_at), 32u);
        EXPECT_EQ(get32(mbm, mbm_colour_at), 2u);
        EXPECT_EQ(read_mbm_picture(mbm), with_alpha);
        EXPECT_EQ(read_bmp_picture(to_bmp(mbm, 0, std::nullopt)), with_alpha);
    }
    for (std::size_t i = 3; i < recipe.data.size(); i += 4) recipe.data[i] = 0;
    Bytes mbm = to_mbm({bmp_bytes(recipe)}, {std::nullopt});
    EXPECT_EQ(get32(mbm, mbm_bits_at), 24u);
    EXPECT_EQ(read_mbm_picture(mbm),
              (Picture{3, 1, {rgba(3, 2, 1), rgba(6, 5, 4), rgba(9, 8, 7)}}));
}

TEST(Lossless, ThirtyTwoBitColourWithoutAlphaUnpacksOpaque) {
    Picture picture = picture_of_width(5);
    Bytes mbm = to_mbm({bmp_of(picture, true)}, {Depth{32, ColourKind::colour}});
    Bytes bmp = to_bmp(mbm, 0, std::nullopt);
    EXPECT_EQ(get32(bmp, 14), 40u);
    EXPECT_EQ(get32(bmp, bmp_compression_at), 0u);
    Picture opaque = picture;
    for (Rgba& c : opaque.pixels) c.a = 255;
    EXPECT_EQ(read_bmp_picture(bmp), opaque);
    // Its fourth bytes are 0, so that no reader takes them for alpha.
    for (std::size_t i = get32(bmp, 10) + 3; i < bmp.size(); i += 4) EXPECT_EQ(bmp[i], 0) << i;
    EXPECT_EQ(get32(to_mbm({bmp}, {std::nullopt}), mbm_bits_at), 24u);
}

TEST(Layout, SeveralBitmapsFollowOneAnotherAndTheTrailerListsThem) {
    Picture a = picture_of_width(3), b = picture_of_width(9), c = picture_of_width(1);
    std::vector<std::optional<Depth>> depths = {Depth{4, ColourKind::colour}, std::nullopt,
                                                Depth{2, ColourKind::grey}};
    Bytes mbm = to_mbm({bmp_of(a), bmp_of(b), bmp_of(c)}, depths);

    EXPECT_EQ(get32(mbm, 0), 0x10000037u);
    EXPECT_EQ(get32(mbm, 4), 0x10000042u);
    EXPECT_EQ(get32(mbm, 8), 0u);
    EXPECT_EQ(get32(mbm, 12), 0x47396439u);
    std::uint32_t trailer = get32(mbm, 16);
    ASSERT_EQ(get32(mbm, trailer), 3u);
    EXPECT_EQ(trailer + 16, mbm.size());
    std::uint32_t first = get32(mbm, trailer + 4), second = get32(mbm, trailer + 8),
                  third = get32(mbm, trailer + 12);
    EXPECT_EQ(first, 20u);
    EXPECT_EQ(second, first + get32(mbm, first));
    EXPECT_EQ(third, second + get32(mbm, second));
    EXPECT_EQ(trailer, third + get32(mbm, third));
    // Row bytes of 3 pixels of 4 bits: one word.
    EXPECT_EQ(get32(mbm, first), 40u + 4 * a.height);
    EXPECT_EQ(get32(mbm, first + 4), 40u);
    EXPECT_EQ(get32(mbm, first + 32), 0u);  // no palette
    EXPECT_EQ(get32(mbm, first + 36), 0u);  // no compression

    EXPECT_EQ(read_mbm_picture(mbm, 0), quantise(a, Depth{4, ColourKind::colour}));
    EXPECT_EQ(read_mbm_picture(mbm, 1), quantise(b, Depth{24, ColourKind::colour}));
    EXPECT_EQ(read_mbm_picture(mbm, 2), quantise(c, Depth{2, ColourKind::grey}));
    EXPECT_EQ(read_bmp_picture(to_bmp(mbm, 2, std::nullopt)),
              quantise(c, Depth{2, ColourKind::grey}));
}

TEST(Layout, FilesAreWrittenFromTheirStartToTheirEnd) {
    Picture large{2048, 1100, {}};
    for (std::uint32_t i = 0; i < large.width * large.height; ++i)
        large.pixels.push_back(rgba(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                    static_cast<std::uint8_t>(i >> 16)));
    std::vector<Bytes> bmps = {bmp_of(picture_of_width(3)), bmp_of(large),
                               bmp_of(picture_of_width(9))};
    std::vector<std::optional<Depth>> depths = {Depth{4, ColourKind::colour}, std::nullopt,
                                                Depth{8, ColourKind::grey}};
    InOrderSink mbm;
    pack_into(bmps, depths, mbm);
    EXPECT_EQ(mbm.bytes(), to_mbm(bmps, depths));
    // Compressed, which writes each bitmap's header once its size is known.
    mbm::MbmOptions compress{.compress = true, .mask = std::nullopt};
    InOrderSink compressed;
    pack_into(bmps, depths, compressed, compress);
    EXPECT_EQ(compressed.bytes(), to_mbm(bmps, depths, compress));

    MemorySource mbm_file(mbm.bytes());
    MbmSource packed{&mbm_file, read_mbm_info(mbm_file)};
    InOrderSink bmp;
    write_bmp(packed, 1, std::nullopt, bmp, test_threads);
    EXPECT_EQ(bmp.bytes(), to_bmp(mbm.bytes(), 1, std::nullopt));
}

// RLE8 or RLE4 data of rows of palette indexes, bottom row first: runs of
// equal indexes, the rest as literals of up to 255 pixels, each row ended.
// Rows that are all 0 are left to a move up, as some writers leave them
// black, and the end of the bitmap comes after the last row that is not.
Bytes rle_of(const std::vector<std::vector<std::uint32_t>>& rows, std::uint32_t bits) {
    Bytes out;
    std::size_t last = rows.size();
    while (last > 0 && std::all_of(rows[last - 1].begin(), rows[last - 1].end(),
                                   [](std::uint32_t v) { return v == 0; }))
        --last;
    for (std::size_t y = 0; y < last; ++y) {
        const std::vector<std::uint32_t>& row = rows[y];
        if (std::all_of(row.begin(), row.end(), [](std::uint32_t v) { return v == 0; })) {
            out.insert(out.end(), {0, 2, 0, 1});  // up a row
            continue;
        }
        for (std::size_t x = 0; x < row.size();) {
            std::size_t n = 1;
            while (x + n < row.size() && n < 255 && row[x + n] == row[x]) ++n;
            if (n >= 3 || row.size() - x < 3) {
                auto value = static_cast<std::uint8_t>(bits == 4 ? row[x] * 17 : row[x]);
                out.insert(out.end(), {static_cast<std::uint8_t>(n), value});
                x += n;
                continue;
            }
            n = std::min<std::size_t>(row.size() - x, 255);
            for (std::size_t k = x + 2; k < x + n; ++k)
                if (row[k] == row[k - 1] && row[k] == row[k - 2]) n = std::min(n, k - 2 - x);
            n = std::max<std::size_t>(n, 3);
            out.insert(out.end(), {0, static_cast<std::uint8_t>(n)});
            Bytes cells;
            for (std::size_t k = 0; k < n; ++k) {
                if (bits == 8)
                    cells.push_back(static_cast<std::uint8_t>(row[x + k]));
                else if (k % 2 == 0)
                    cells.push_back(static_cast<std::uint8_t>(row[x + k] << 4));
                else
                    cells.back() |= static_cast<std::uint8_t>(row[x + k]);
            }
            if (cells.size() % 2) cells.push_back(0);
            out.insert(out.end(), cells.begin(), cells.end());
            x += n;
        }
        out.insert(out.end(), {0, 0});
    }
    out.insert(out.end(), {0, 1});
    return out;
}

// MBM runs of the bytes of a bitmap's pixel data, across its rows: runs of
// up to 128 equal values of `unit` bytes, the rest as literals of up to 128.
Bytes mbm_runs_of(const Bytes& data, std::size_t unit) {
    Bytes out;
    auto same = [&](std::size_t a, std::size_t b) {
        return std::equal(data.begin() + a, data.begin() + a + unit, data.begin() + b);
    };
    for (std::size_t i = 0; i < data.size();) {
        std::size_t n = 1;
        while (i + (n + 1) * unit <= data.size() && n < 128 && same(i, i + n * unit)) ++n;
        if (n >= 2) {
            out.push_back(static_cast<std::uint8_t>(n - 1));
            out.insert(out.end(), data.begin() + i, data.begin() + i + unit);
        } else {
            while (i + (n + 1) * unit <= data.size() && n < 128 &&
                   !same(i + (n - 1) * unit, i + n * unit))
                ++n;
            out.push_back(static_cast<std::uint8_t>(256 - n));
            out.insert(out.end(), data.begin() + i, data.begin() + i + n * unit);
        }
        i += n * unit;
    }
    return out;
}

// 12-bit runs: words of the run length less one (up to 16) and the pixel.
Bytes twelve_bit_runs_of(const Bytes& data) {
    Bytes out;
    for (std::size_t i = 0; i < data.size();) {
        std::size_t n = 1;
        while (i + 2 * (n + 1) <= data.size() && n < 16 && data[i + 2 * n] == data[i] &&
               data[i + 2 * n + 1] == data[i + 1])
            ++n;
        out.insert(out.end(), {data[i], static_cast<std::uint8_t>((n - 1) << 4 | data[i + 1])});
        i += 2 * n;
    }
    return out;
}

// Compressed rows run the other way from the target's: an RLE BMP's
// bottom-up, a compressed MBM bitmap's top-down. Large pictures, of many
// bands and blocks of writes, still go out from the file's start to its
// end, with the pixels they hold.
TEST(Layout, CompressedRowsThatRunTheOtherWayAreWrittenInOrder) {
    for (std::uint32_t bits : {8u, 4u}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit RLE");
        BmpRecipe recipe;
        recipe.width = bits == 8 ? 2048 : 2049;
        recipe.height = 1100;
        recipe.bits = bits;
        recipe.compression = bits == 8 ? 1 : 2;
        std::uint32_t colours = 1u << bits;
        for (std::uint32_t i = 0; i < colours; ++i)
            recipe.palette.push_back(
                rgba(static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 11), 9));
        std::vector<std::vector<std::uint32_t>> rows;  // bottom-up
        for (std::uint32_t y = 0; y < 1100; ++y) {
            rows.emplace_back();
            for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(recipe.width); ++x) {
                bool blank = (y >= 300 && y < 310) || y >= 1050;  // moved over, after the end
                std::uint32_t v = x < 700 ? x / 64 + y : (x * 7919 + y * 104729) >> 5;
                rows.back().push_back(blank ? 0 : v % colours);
            }
        }
        recipe.data = rle_of(rows, bits);
        Bytes bmp = bmp_bytes(recipe);
        for (std::optional<Depth> depth :
             {std::optional<Depth>{}, std::optional<Depth>{Depth{8, ColourKind::colour}}}) {
            InOrderSink mbm;
            pack_into({bmp}, {depth}, mbm);
            EXPECT_EQ(mbm.bytes(), to_mbm({bmp}, {depth}));
            if (!depth) {
                EXPECT_EQ(read_mbm_picture(mbm.bytes()), read_bmp_picture(bmp));
            }
        }
    }

    struct Runs {
        std::uint32_t bits, compression, unit;
    };
    for (Runs runs : {Runs{8, 1, 1}, Runs{24, 4, 3}, Runs{12, 2, 2}}) {
        SCOPED_TRACE(std::to_string(runs.bits) + "-bit runs");
        constexpr std::uint32_t width = 2049, height = 1101;  // 3-byte values run across rows
        std::size_t row_bytes = (width * (runs.bits == 12 ? 16 : runs.bits) + 31) / 32 * 4;
        Bytes data(row_bytes * height);
        for (std::size_t i = 0; i < data.size(); ++i) {
            std::size_t y = i / row_bytes, x = i % row_bytes;
            data[i] = static_cast<std::uint8_t>(x < row_bytes / 2 ? x / 300 + y
                                                                  : (x * 7919 + y * 31) >> 3);
            if (runs.bits == 12 && i % 2) data[i] &= 0x0F;
        }
        Bytes compressed =
            runs.compression == 2 ? twelve_bit_runs_of(data) : mbm_runs_of(data, runs.unit);
        Bytes mbm =
            mbm_bytes({MbmBitmapRecipe{width, height, runs.bits, 1, runs.compression, compressed}});
        Bytes plain = mbm_bytes({MbmBitmapRecipe{width, height, runs.bits, 1, 0, data}});
        MemorySource file(mbm);
        MbmSource source{&file, read_mbm_info(file)};
        InOrderSink bmp;
        write_bmp(source, 0, std::nullopt, bmp, test_threads);
        EXPECT_EQ(bmp.bytes(), to_bmp(plain, 0, std::nullopt));
        EXPECT_EQ(read_bmp_picture(bmp.bytes()), read_mbm_picture(mbm));
    }
}

TEST(Resolution, TwipsComeFromPixelsPerMetreAndGoBack) {
    struct Case {
        std::int32_t x_ppm, y_ppm;
        std::uint32_t width, height;
        std::uint32_t width_twips, height_twips;  // round(pixels * 14400000 / (ppm * 254))
        std::uint32_t x_back, y_back;
    };
    for (Case c :
         {Case{2835, 1417, 127, 64, 2540, 2561, 2835, 1417},
          Case{0, 0, 10, 3, 150, 45, 3780, 3780},  // none: 96 dots per inch
          Case{3780, 3780, 1, 1, 15, 15, 3780, 3780}, Case{1, 1, 2, 2, 113386, 113386, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.x_ppm) + " x " + std::to_string(c.y_ppm));
        BmpRecipe recipe;
        recipe.width = static_cast<std::int32_t>(c.width);
        recipe.height = static_cast<std::int32_t>(c.height);
        recipe.x_pixels_per_metre = c.x_ppm;
        recipe.y_pixels_per_metre = c.y_ppm;
        recipe.data = bmp_rows(24, std::vector<std::vector<std::uint32_t>>(
                                       c.height, std::vector<std::uint32_t>(c.width, 0x123456)));
        Bytes mbm = to_mbm({bmp_bytes(recipe)}, {std::nullopt});
        EXPECT_EQ(get32(mbm, 20 + 16), c.width_twips);
        EXPECT_EQ(get32(mbm, 20 + 20), c.height_twips);
        Bytes bmp = to_bmp(mbm, 0, std::nullopt);
        EXPECT_EQ(get32(bmp, 38), c.x_back);
        EXPECT_EQ(get32(bmp, 42), c.y_back);
    }
    Bytes no_twips = mbm_bytes({MbmBitmapRecipe{1, 1, 24, 1, 0, {1, 2, 3, 0}, 0, 0}});
    Bytes bmp = to_bmp(no_twips, 0, std::nullopt);
    EXPECT_EQ(get32(bmp, 38), 0u);
    EXPECT_EQ(get32(bmp, 42), 0u);
}

// Unpacking writes only resolutions that BMCONV reads back: past the most it
// takes as plausible (1,000,000 pixels per metre), the resolution is that
// most. The file then packs again.
TEST(Resolution, EveryUnpackedResolutionReadsBack) {
    constexpr std::uint32_t huge = 0xFFFFFFFF;
    struct Case {
        std::uint32_t width, twips;
        std::uint32_t x_back, y_back;  // the height is 1 pixel of the same twips
    };
    for (Case c :
         {Case{1, 0, 0, 0}, Case{1, 1, 56693, 56693}, Case{1, 15, 3780, 3780}, Case{1, huge, 0, 0},
          Case{32768, 0, 0, 0}, Case{32768, 1, 1000000, 56693}, Case{32768, 15, 1000000, 3780},
          Case{32768, 32768 * 15, 3780, 0}, Case{32768, huge, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.width) + " pixels, " + std::to_string(c.twips) + " twips");
        Bytes row((c.width + 31) / 32 * 4);  // 1-bit grey
        Bytes bmp = to_bmp(mbm_bytes({MbmBitmapRecipe{c.width, 1, 1, 0, 0, row, c.twips, c.twips}}),
                           0, std::nullopt);
        EXPECT_EQ(get32(bmp, 38), c.x_back);
        EXPECT_EQ(get32(bmp, 42), c.y_back);
        EXPECT_EQ(bmp_refusal(bmp), "");
        EXPECT_EQ(mbm_refusal(to_mbm({bmp}, {std::nullopt})), "");
    }
}

// Large pictures are converted in bands on several threads; every row must
// still land at its place, whichever way the source's rows run.
TEST(Bands, LargePicturesComeOutTheSame) {
    Picture picture{2048, 1100, {}};
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x)
            picture.pixels.push_back(rgba(static_cast<std::uint8_t>(x),
                                          static_cast<std::uint8_t>(y),
                                          static_cast<std::uint8_t>(x * 3 + y)));
    Bytes top_down = bmp_of(picture);
    Bytes bottom_up = bottom_up_bmp_of(picture);

    for (const Bytes* source : {&top_down, &bottom_up}) {
        Bytes mbm = to_mbm({*source}, {std::nullopt});
        EXPECT_EQ(read_mbm_picture(mbm), picture);
        EXPECT_EQ(read_bmp_picture(to_bmp(mbm, 0, std::nullopt)), picture);
        Depth c16{16, ColourKind::colour};
        Bytes mbm16 = to_mbm({*source}, {c16});
        EXPECT_EQ(read_bmp_picture(to_bmp(mbm16, 0, std::nullopt)), quantise(picture, c16));
    }
}

// A source in memory whose reads on any thread but the one that made it run
// out of memory, as a helper's would under a tight limit.
class HelpersOutOfMemory final : public ByteSource {
  public:
    explicit HelpersOutOfMemory(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        if (std::this_thread::get_id() != owner_) throw std::bad_alloc();
        bytes_.read(offset, into);
    }

  private:
    MemorySource bytes_;
    std::thread::id owner_ = std::this_thread::get_id();
};

JoinFn no_thread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Helpers that cannot be started, or that run out of memory, leave their
// chunks to the others, down to the writer alone: the file is the same.
TEST(Bands, WithoutRoomForHelpersTheWriterConvertsAlone) {
    Picture picture{2048, 1100, {}};
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x)
            picture.pixels.push_back(
                rgba(static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(y), 7));
    Bytes bmp = bmp_of(picture);
    std::vector<std::optional<Depth>> depths{Depth{4, ColourKind::colour}};
    Bytes expected = to_mbm({bmp}, depths);
    HelpersOutOfMemory short_of_memory(bmp);
    MemorySource plain(bmp);
    for (StartThreadFn start : {mbm_test::test_thread_starter(), no_thread}) {
        set_thread_starter(start);
        const ByteSource& file =
            start == no_thread ? static_cast<const ByteSource&>(plain) : short_of_memory;
        std::vector<PictureSource> sources{open_picture(file)};
        MemorySink out;
        write_mbm(sources, depths, out, test_threads);
        EXPECT_EQ(out.bytes(), expected);
    }
    set_thread_starter(mbm_test::test_thread_starter());
}

// Rows that are only copied are read straight into their places; whatever
// the source has in its row padding, the target's padding is 0, for 24-bit
// rows both ways and 32-bit rows with alpha unpacked.
TEST(Bands, PaddingOfRowsCopiedAsTheyAreIsZeroed) {
    constexpr std::uint32_t width = 201, height = 5;  // 603 bytes of pixels, a byte of padding
    constexpr std::size_t used = 3 * width, stride = used + 1;
    Bytes rows(stride * height);
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<std::uint8_t>(i % stride == used ? 0xEE : i * 7);
    auto padding_is_zero = [&](std::span<const std::uint8_t> pixels, std::size_t row_bytes,
                               std::size_t row_used) {
        for (std::size_t i = row_used; i < pixels.size(); i += row_bytes)
            for (std::size_t j = i; j < i + row_bytes - row_used; ++j)
                if (pixels[j] != 0) return false;
        return true;
    };

    BmpRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.data = rows;
    Bytes mbm = to_mbm({bmp_bytes(recipe)}, {std::nullopt});
    EXPECT_TRUE(padding_is_zero(std::span(mbm).subspan(20 + 40, stride * height), stride, used));
    Bytes bmp =
        to_bmp(mbm_bytes({MbmBitmapRecipe{width, height, 24, 1, 0, rows}}), 0, std::nullopt);
    EXPECT_TRUE(
        padding_is_zero(std::span(bmp).subspan(bmp.size() - stride * height), stride, used));

    // 32-bit rows have no padding: the rows are read into place whole.
    Bytes wide(4 * width * height);
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint8_t>(i * 13);
    Bytes bmp32 =
        to_bmp(mbm_bytes({MbmBitmapRecipe{width, height, 32, 2, 0, wide}}), 0, std::nullopt);
    for (std::uint32_t y = 0; y < height; ++y)
        EXPECT_TRUE(std::equal(wide.begin() + 4 * width * y, wide.begin() + 4 * width * (y + 1),
                               bmp32.end() - 4 * width * (y + 1)))
            << "row " << y;
}

// A fault in the rows of one band fails the whole conversion.
TEST(Bands, AFaultInAnyBandIsReported) {
    BmpRecipe recipe;
    recipe.width = 2048;
    recipe.height = 1100;
    recipe.bits = 8;
    recipe.palette = {rgba(1, 2, 3), rgba(4, 5, 6)};
    std::vector<std::vector<std::uint32_t>> rows(1100, std::vector<std::uint32_t>(2048, 1));
    rows[1050][7] = 2;  // near the top: in the last band
    recipe.data = bmp_rows(8, rows);
    Bytes bmp = bmp_bytes(recipe);
    MemorySource file(bmp);
    std::vector<PictureSource> sources{open_picture(file)};
    std::vector<std::optional<Depth>> depths{std::nullopt};
    MemorySink out;
    try {
        write_mbm(sources, depths, out, test_threads);
        ADD_FAILURE() << "an index past the palette went through";
    } catch (const FormatError& e) {
        EXPECT_EQ(std::string(e.what()), "row 49 uses colour 2, past the palette of 2 colours");
    }
}

// A sink that takes `room` bytes and then fails as a full disk would.
class FullSink final : public ByteSink {
  public:
    explicit FullSink(std::uint64_t room) : room_(room) {}
    void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        if (offset + bytes.size() > room_) throw std::runtime_error("No space left on device");
    }

  private:
    std::uint64_t room_;
};

// The sink's own failure comes through as it is, from whichever band or
// header met it, for both directions.
TEST(WriteFailures, TheSinksFailureComesThroughUnchanged) {
    Picture picture = picture_of_width(9);
    Bytes bmp = bmp_of(picture);
    MemorySource file(bmp);
    std::vector<PictureSource> sources{open_picture(file)};
    std::vector<std::optional<Depth>> depths{std::nullopt};
    Bytes mbm = to_mbm({bmp}, depths);
    MemorySource mbm_file(mbm);
    MbmSource packed{&mbm_file, read_mbm_info(mbm_file)};
    for (std::uint64_t room : {0, 30, 100}) {
        SCOPED_TRACE(room);
        FullSink mbm_sink(room), bmp_sink(room);
        EXPECT_THROW(
            {
                try {
                    write_mbm(sources, depths, mbm_sink, test_threads);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "No space left on device");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_THROW(
            {
                try {
                    write_bmp(packed, 0, std::nullopt, bmp_sink, test_threads);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "No space left on device");
                    throw;
                }
            },
            std::runtime_error);
    }
}

// A 32768 x 32768 picture of nothing but an end-of-bitmap code: all black.
Bytes huge_black_bmp() {
    BmpRecipe recipe;
    recipe.width = recipe.height = 32768;
    recipe.bits = 8;
    recipe.compression = 1;
    recipe.palette = {rgba(0, 0, 0)};
    recipe.data = {0, 1};
    return bmp_bytes(recipe);
}

TEST(Limits, PicturesTooLargeForTheTargetAreRefusedBeforeAnythingIsWritten) {
    Bytes bmp = huge_black_bmp();
    MemorySource file(bmp);
    std::vector<PictureSource> one{open_picture(file)};
    std::vector<PictureSource> two{one[0], one[0]};
    struct Case {
        std::span<const PictureSource> sources;
        std::vector<std::optional<Depth>> depths;
    };
    for (const Case& c : {Case{one, {Depth{32, ColourKind::colour_alpha}}},
                          Case{two, {std::nullopt, std::nullopt}}}) {
        MemorySink out;
        try {
            write_mbm(c.sources, c.depths, out, test_threads);
            ADD_FAILURE() << "wrote more than 4 GiB";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(out.bytes().empty());
    }

    // 1-bit grey, 32768 x 32768: 128 MiB of zero bytes in runs of 128.
    MbmBitmapRecipe b{32768, 32768, 1, 0, 1, {}};
    for (int run = 0; run < (1 << 20); ++run) b.data.insert(b.data.end(), {127, 0});
    Bytes mbm = mbm_bytes({b});
    MemorySource mbm_file(mbm);
    MbmSource source{&mbm_file, read_mbm_info(mbm_file)};
    MemorySink out;
    try {
        write_bmp(source, 0, Depth{32, ColourKind::colour_alpha}, out, test_threads);
        ADD_FAILURE() << "wrote more than 4 GiB";
    } catch (const FormatError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("too large for a BMP file", 0), 0u) << e.what();
    }
    EXPECT_TRUE(out.bytes().empty());
}

}  // namespace
