// The BMP reader, fed files built here: every header size, depth, coding and
// row order it takes, and the files it must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "fixtures.hpp"

namespace {

using namespace mbm;
using namespace fixtures;

// Sixteen distinct colours for palettes.
std::vector<Rgba> colours(std::size_t n) {
    std::vector<Rgba> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(rgba(static_cast<std::uint8_t>(15 * i + 10),
                           static_cast<std::uint8_t>(250 - 13 * i),
                           static_cast<std::uint8_t>(37 * i % 256)));
    return out;
}

const Rgba K = rgba(0, 0, 0);  // where compressed data leaves pixels out

using Grid = std::vector<std::vector<std::uint32_t>>;  // values, top row first

// A channel of `bits` bits as 8 bits, v * 255 / (2^bits - 1) to the nearest
// whole number: worked out in floating point here, apart from the library's
// integer rounding (the quotient is never a half, as 2^bits - 1 is odd).
std::uint8_t to8(std::uint32_t v, int bits) {
    return static_cast<std::uint8_t>(std::lround(v * 255.0 / ((1u << bits) - 1)));
}

Picture picture_of(const Grid& grid, const std::function<Rgba(std::uint32_t)>& colour_of) {
    Picture p{
        static_cast<std::uint32_t>(grid[0].size()), static_cast<std::uint32_t>(grid.size()), {}};
    for (const auto& row : grid)
        for (std::uint32_t v : row) p.pixels.push_back(colour_of(v));
    return p;
}

Grid bottom_up(Grid grid) {
    std::reverse(grid.begin(), grid.end());
    return grid;
}

struct ReadCase {
    std::string name;
    BmpRecipe recipe;
    Picture expected;
};

// A 5 x 3 picture of palette indexes, as a file with the given header,
// depth, palette size and row order.
ReadCase indexed(std::string name, std::uint32_t header, std::uint32_t bits,
                 std::size_t palette_size, bool top_down = false) {
    std::uint32_t top =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(palette_size), 1u << bits);
    Grid grid(3, std::vector<std::uint32_t>(5));
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) grid[y][x] = (x + 2 * y) % top;
    ReadCase c{name, {}, {}};
    c.recipe.header = header;
    c.recipe.width = 5;
    c.recipe.height = top_down ? -3 : 3;
    c.recipe.bits = bits;
    c.recipe.palette = colours(palette_size);
    c.recipe.data = bmp_rows(bits, top_down ? grid : bottom_up(grid));
    std::vector<Rgba> palette = c.recipe.palette;
    c.expected = picture_of(grid, [palette](std::uint32_t v) { return palette[v]; });
    return c;
}

// A picture of words of `bits` bits, stored with these masks.
ReadCase fields(std::string name, std::uint32_t header, std::uint32_t bits,
                std::uint32_t compression, std::array<std::uint32_t, 4> masks, const Grid& grid,
                const std::function<Rgba(std::uint32_t)>& colour_of) {
    ReadCase c{name, {}, picture_of(grid, colour_of)};
    c.recipe.header = header;
    c.recipe.width = static_cast<std::int32_t>(grid[0].size());
    c.recipe.height = static_cast<std::int32_t>(grid.size());
    c.recipe.bits = bits;
    c.recipe.compression = compression;
    c.recipe.masks = masks;
    c.recipe.data = bmp_rows(bits, bottom_up(grid));
    return c;
}

ReadCase rle(std::string name, std::uint32_t bits, std::int32_t width, std::int32_t height,
             Bytes data, Picture expected) {
    ReadCase c{name, {}, expected};
    c.recipe.width = width;
    c.recipe.height = height;
    c.recipe.bits = bits;
    c.recipe.compression = bits == 8 ? 1 : 2;
    c.recipe.palette = colours(16);
    c.recipe.data = data;
    return c;
}

Picture of_indexes(const std::vector<std::vector<int>>& rows) {
    std::vector<Rgba> palette = colours(16);
    Picture p{
        static_cast<std::uint32_t>(rows[0].size()), static_cast<std::uint32_t>(rows.size()), {}};
    for (const auto& row : rows)
        for (int v : row) p.pixels.push_back(v < 0 ? K : palette[static_cast<std::size_t>(v)]);
    return p;
}

std::vector<ReadCase> read_cases() {
    std::vector<ReadCase> cases;
    for (std::uint32_t header : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
        cases.push_back(indexed("header" + std::to_string(header), header, 8, 16));
    for (std::uint32_t bits : {1u, 2u, 4u, 8u})
        cases.push_back(indexed("indexed" + std::to_string(bits), 40, bits,
                                std::size_t{1} << std::min(bits, 4u)));
    cases.push_back(indexed("top_down", 40, 8, 16, true));
    cases.push_back(indexed("short_palette4", 40, 4, 5));
    cases.push_back(indexed("short_palette8", 40, 8, 3));
    cases.push_back(indexed("core_header_1bit", 12, 1, 2));

    Grid words = {{0x000000, 0x123456, 0xFFFFFF}, {0xFF0000, 0x00FF00, 0x0000FF}};
    cases.push_back(fields("bgr24", 40, 24, 0, {}, words, [](std::uint32_t v) {
        return rgba(static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                    static_cast<std::uint8_t>(v));
    }));
    ReadCase top_down_bgr = cases.back();
    top_down_bgr.name = "bgr24_top_down";
    top_down_bgr.recipe.height = -2;
    top_down_bgr.recipe.data = bmp_rows(24, words);
    cases.push_back(top_down_bgr);

    // 16-bit without masks: 5 bits a channel; the top bit is not alpha.
    Grid w555 = {{0x8000 | 31 << 10, 1 << 5 | 2}, {0x7FFF, 0x8000}};
    cases.push_back(fields("rgb16", 40, 16, 0, {}, w555, [](std::uint32_t v) {
        return rgba(to8(v >> 10 & 31, 5), to8(v >> 5 & 31, 5), to8(v & 31, 5));
    }));
    Grid w565 = {{0xF800, 0x07E0, 0x001F}, {0x0821, 0xFFFF, 0}};
    cases.push_back(
        fields("rgb16_565", 40, 16, 3, {0xF800, 0x07E0, 0x001F}, w565, [](std::uint32_t v) {
            return rgba(to8(v >> 11, 5), to8(v >> 5 & 63, 6), to8(v & 31, 5));
        }));
    Grid w4444 = {{0xF123, 0x0FED}, {0x8000, 0x7777}};
    cases.push_back(fields(
        "rgba16_4444", 124, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, w4444, [](std::uint32_t v) {
            return rgba(to8(v >> 8 & 15, 4), to8(v >> 4 & 15, 4), to8(v & 15, 4), to8(v >> 12, 4));
        }));
    // 32-bit without masks: the fourth byte is alpha when any pixel's is not
    // 0; when all are 0 the picture is opaque.
    Grid w888 = {{0xAB123456, 0x00FFFFFF}, {0x01000000, 0xFF808080}};
    cases.push_back(fields("rgb32_alpha_in_fourth_byte", 40, 32, 0, {}, w888, [](std::uint32_t v) {
        return rgba(static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                    static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 24));
    }));
    Grid w888_opaque = {{0x00123456, 0x00FFFFFF}, {0x00000000, 0x00808080}};
    for (std::uint32_t header : {40u, 108u})
        cases.push_back(fields("rgb32_fourth_bytes_zero_" + std::to_string(header), header, 32, 0,
                               {}, w888_opaque, [](std::uint32_t v) {
                                   return rgba(static_cast<std::uint8_t>(v >> 16),
                                               static_cast<std::uint8_t>(v >> 8),
                                               static_cast<std::uint8_t>(v));
                               }));
    // Fields wider than 8 bits round down to 8.
    Grid w1010102 = {{0x3FF00000, 0x000FFC00}, {0xC00003FF, 0x40100401}};
    cases.push_back(fields("rgba32_1010102", 56, 32, 3, {0x3FF00000, 0x000FFC00, 0x3FF, 0xC0000000},
                           w1010102, [](std::uint32_t v) {
                               return rgba(to8(v >> 20 & 1023, 10), to8(v >> 10 & 1023, 10),
                                           to8(v & 1023, 10), to8(v >> 30, 2));
                           }));
    Grid wabgr = {{0x11223344, 0xFF000000}};
    cases.push_back(fields(
        "alpha_bit_fields", 40, 32, 6, {0xFF000000, 0xFF00, 0xFF, 0xFF0000}, wabgr,
        [](std::uint32_t v) {
            return rgba(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 8),
                        static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 16));
        }));
    cases.push_back(fields("v5_without_alpha", 124, 32, 3, {0xFF000000, 0xFF0000, 0xFF00, 0}, wabgr,
                           [](std::uint32_t v) {
                               return rgba(static_cast<std::uint8_t>(v >> 24),
                                           static_cast<std::uint8_t>(v >> 16),
                                           static_cast<std::uint8_t>(v >> 8));
                           }));

    // RLE8: runs, a literal, end of line, a move right, end of bitmap.
    cases.push_back(rle("rle8", 8, 5, 3,
                        {3, 1, 2, 4, 0, 0,              // bottom row: 1 1 1 4 4
                         0, 5, 1, 2, 3, 4, 5, 0, 0, 0,  // 1 2 3 4 5, padded to a word
                         0, 2, 2, 0, 2, 7, 0, 1},       // skip 2, then 7 7, end
                        of_indexes({{-1, -1, 7, 7, -1}, {1, 2, 3, 4, 5}, {1, 1, 1, 4, 4}})));
    // A move up leaves the rest of its row and the rows between undefined.
    cases.push_back(
        rle("rle8_move_up", 8, 4, 4, {4, 2, 0, 0, 0, 2, 1, 2, 2, 3, 0, 1},
            of_indexes({{-1, 3, 3, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {2, 2, 2, 2}})));
    // An end of bitmap before the last row: the rest is black.
    cases.push_back(
        rle("rle8_cut", 8, 2, 3, {2, 9, 0, 1}, of_indexes({{-1, -1}, {-1, -1}, {9, 9}})));
    // RLE4: runs alternate two values; literals of an odd count. The data may
    // end without an end-of-bitmap code once every pixel is set.
    cases.push_back(rle("rle4", 4, 5, 2, {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 2, 0x67},
                        of_indexes({{3, 4, 5, 6, 7}, {1, 2, 1, 2, 1}})));
    // Runs and literals may go on into the row's padding, up to its stored
    // width in pixels (8 for 5 pixels of RLE8, 12 for 10); those pixels are
    // dropped. So may a move that ends there.
    cases.push_back(rle("rle8_run_into_padding", 8, 5, 2, {8, 3, 0, 0, 2, 4, 6, 5, 0, 1},
                        of_indexes({{4, 4, 5, 5, 5}, {3, 3, 3, 3, 3}})));
    cases.push_back(rle("rle8_literal_into_padding", 8, 5, 1, {0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 0, 1},
                        of_indexes({{1, 2, 3, 4, 5}})));
    cases.push_back(rle("rle8_ten_wide", 8, 10, 1, {5, 1, 5, 2, 2, 3, 0, 1},
                        of_indexes({{1, 1, 1, 1, 1, 2, 2, 2, 2, 2}})));
    cases.push_back(rle("rle8_move_in_padding", 8, 5, 2, {0, 2, 7, 0, 1, 9, 0, 0, 5, 1, 0, 1},
                        of_indexes({{1, 1, 1, 1, 1}, {-1, -1, -1, -1, -1}})));
    // RLE4: a run of an odd width's row may end one nibble past it, or fill
    // the padding (8 pixels for 3).
    cases.push_back(rle("rle4_nibble_past_odd_width", 4, 3, 2, {4, 0x12, 0, 0, 8, 0x34, 0, 1},
                        of_indexes({{3, 4, 3}, {1, 2, 1}})));
    // An RLE move may land just past the last row when the end of the bitmap
    // follows, as some writers end their pictures.
    ReadCase move_to_end =
        rle("rle8_move_to_the_end", 8, 3, 2, {3, 1, 0, 0, 1, 2, 0, 2, 0, 1, 0, 1},
            of_indexes({{2, -1, -1}, {1, 1, 1}}));
    cases.push_back(move_to_end);
    cases.push_back(rle("rle4_move_to_the_end", 4, 3, 2, {3, 0x12, 0, 2, 0, 2, 0, 1},
                        of_indexes({{-1, -1, -1}, {1, 2, 1}})));

    // Writers get the file size and the image size wrong; the pixels that the
    // width, height and depth need are there, so the picture is read.
    for (std::uint32_t factor : {1u, 10u, 16u}) {
        ReadCase c = indexed("file_size_larger_x" + std::to_string(factor), 40, 8, 16);
        c.recipe.file_size = static_cast<std::uint32_t>(bmp_bytes(c.recipe).size() * factor + 1);
        cases.push_back(c);
    }
    ReadCase small_size = indexed("file_size_smaller", 40, 8, 16);
    small_size.recipe.file_size = 20;
    cases.push_back(small_size);
    ReadCase image_size = indexed("image_size_past_end", 40, 4, 16);
    image_size.recipe.image_size =
        static_cast<std::uint32_t>(bmp_bytes(image_size.recipe).size() * 10);
    cases.push_back(image_size);
    ReadCase rle_size = move_to_end;
    rle_size.name = "rle_image_size_past_end";
    rle_size.recipe.image_size = static_cast<std::uint32_t>(bmp_bytes(rle_size.recipe).size() * 10);
    cases.push_back(rle_size);
    return cases;
}

class BmpReading : public testing::TestWithParam<ReadCase> {};

TEST_P(BmpReading, GivesThePixelsOfThePicture) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(bmp_refusal(bmp_bytes(c.recipe)), "");
    EXPECT_EQ(read_bmp_picture(bmp_bytes(c.recipe)), c.expected);
    for (std::uint32_t rows : {1, 2})
        EXPECT_EQ(read_bmp_picture_in_bands(bmp_bytes(c.recipe), rows), c.expected)
            << "in bands of " << rows;
}

INSTANTIATE_TEST_SUITE_P(Variants, BmpReading, testing::ValuesIn(read_cases()),
                         case_name<ReadCase>);

TEST(BmpHeaders, AlphaFromANonZeroAlphaMaskOrFourthByte) {
    auto alpha_of = [](BmpRecipe recipe) {
        Bytes bytes = bmp_bytes(recipe);
        return read_bmp_info(MemorySource(bytes)).alpha;
    };
    BmpRecipe recipe;
    recipe.bits = 32;
    recipe.data = {1, 2, 3, 0};
    EXPECT_FALSE(alpha_of(recipe));  // plain 32-bit, fourth byte 0
    recipe.data = {1, 2, 3, 4};
    EXPECT_TRUE(alpha_of(recipe));  // plain 32-bit, alpha in the fourth byte
    recipe.header = 108;
    EXPECT_TRUE(alpha_of(recipe));  // a V4 header, but no bit fields
    recipe.compression = 3;
    recipe.masks = {0xFF0000, 0xFF00, 0xFF, 0};
    EXPECT_FALSE(alpha_of(recipe));  // masks without alpha: the fourth byte is unused
    recipe.masks[3] = 0xFF000000;
    EXPECT_TRUE(alpha_of(recipe));
    recipe.header = 56;
    EXPECT_TRUE(alpha_of(recipe));
    recipe.header = 40;
    recipe.compression = 6;
    EXPECT_TRUE(alpha_of(recipe));
}

// The fourth bytes are looked at in blocks of about a megabyte: one set in
// the last pixel of a picture of several blocks is found.
TEST(BmpHeaders, AlphaInTheFourthByteOfTheLastPixelOfALargePicture) {
    BmpRecipe recipe;
    recipe.width = 1024;
    recipe.height = 700;  // 2.8 MB of pixels
    recipe.bits = 32;
    recipe.data.assign(4u * 1024 * 700, 0x40);
    for (std::size_t i = 3; i < recipe.data.size(); i += 4) recipe.data[i] = 0;
    Bytes opaque = bmp_bytes(recipe);
    EXPECT_FALSE(read_bmp_info(MemorySource(opaque)).alpha);
    recipe.data.back() = 1;  // rows run bottom-up: the top row's last pixel
    Bytes alpha = bmp_bytes(recipe);
    EXPECT_TRUE(read_bmp_info(MemorySource(alpha)).alpha);
    Picture picture = read_bmp_picture(alpha);
    EXPECT_EQ(picture.at(1023, 0), rgba(0x40, 0x40, 0x40, 1));
    EXPECT_EQ(picture.at(0, 699), rgba(0x40, 0x40, 0x40, 0));
}

TEST(BmpHeaders, ResolutionIsKept) {
    BmpRecipe recipe;
    recipe.x_pixels_per_metre = 1234;
    recipe.y_pixels_per_metre = 5678;
    recipe.data = {1, 2, 3, 0};
    Bytes bytes = bmp_bytes(recipe);
    MemorySource file(bytes);
    PictureSource source = open_picture(file);
    EXPECT_EQ(source.x_pixels_per_metre, 1234u);
    EXPECT_EQ(source.y_pixels_per_metre, 5678u);
}

// A valid 4 x 2 picture of 8-bit indexes into a palette of 4.
BmpRecipe base() {
    BmpRecipe recipe;
    recipe.width = 4;
    recipe.height = 2;
    recipe.bits = 8;
    recipe.palette = colours(4);
    recipe.data = bmp_rows(8, {{0, 1, 2, 3}, {3, 2, 1, 0}});
    return recipe;
}

BmpRecipe rle8(Bytes data, std::int32_t height = 2, std::int32_t width = 4) {
    BmpRecipe recipe = base();
    recipe.compression = 1;
    recipe.width = width;
    recipe.height = height;
    recipe.data = std::move(data);
    return recipe;
}

BmpRecipe rle4(Bytes data, std::int32_t width) {
    BmpRecipe recipe = rle8(std::move(data), 2, width);
    recipe.bits = 4;
    recipe.compression = 2;
    return recipe;
}

BmpRecipe with(const std::function<void(BmpRecipe&)>& change) {
    BmpRecipe recipe = base();
    change(recipe);
    return recipe;
}

Bytes patched(BmpRecipe recipe, std::size_t at, std::uint32_t value) {
    Bytes bytes = bmp_bytes(recipe);
    set32(bytes, at, value);
    return bytes;
}

std::vector<Refusal> refusals() {
    Bytes good = bmp_bytes(base());
    Bytes not_bm = good;
    not_bm[1] = 'A';
    Bytes cut_header(good.begin(), good.begin() + 20);
    Bytes cut_pixels(good.begin(), good.end() - 3);
    auto masks16 = [](std::array<std::uint32_t, 4> masks) {
        return with([masks](BmpRecipe& s) {
            s.bits = 16;
            s.compression = 3;
            s.palette.clear();
            s.masks = masks;
            s.data = bmp_rows(16, {{1, 2, 3, 4}, {5, 6, 7, 8}});
        });
    };
    auto coded = [](std::uint32_t header, std::uint32_t bits, std::uint32_t compression) {
        return with([=](BmpRecipe& s) {
            s.header = header;
            s.bits = bits;
            s.compression = compression;
        });
    };
    return {
        {"empty", {}, "not a BMP file"},
        {"not_bm", not_bm, "not a BMP file"},
        {"cut_in_header", cut_header, "truncated"},
        {"cut_in_pixels", cut_pixels, "truncated"},
        {"stated_size_garbage", bmp_bytes(with([&](BmpRecipe& s) { s.file_size = 0x7DDDDDDD; })),
         "header gives a size of 2111692253 bytes"},
        {"offset_past_end", patched(base(), 10, static_cast<std::uint32_t>(good.size() + 1)),
         "past the end"},
        {"offset_in_headers", patched(base(), 10, 40), "inside the headers"},
        {"header_size", bmp_bytes(with([](BmpRecipe& s) { s.header = 20; })),
         "unknown BMP header size 20"},
        {"planes", bmp_bytes(with([](BmpRecipe& s) { s.planes = 2; })), "2 planes"},
        {"bits3", bmp_bytes(with([](BmpRecipe& s) { s.bits = 3; })), "3 bits per pixel"},
        {"bits64", bmp_bytes(with([](BmpRecipe& s) { s.bits = 64; })), "64 bits per pixel"},
        {"width0", bmp_bytes(with([](BmpRecipe& s) { s.width = 0; })), "width of 0"},
        {"negative_width", bmp_bytes(with([](BmpRecipe& s) { s.width = -4; })), "width of -4"},
        {"height0", bmp_bytes(with([](BmpRecipe& s) { s.height = 0; })), "height of 0"},
        {"too_wide", bmp_bytes(with([](BmpRecipe& s) { s.width = 32769; })),
         "more than the largest"},
        {"too_tall", bmp_bytes(with([](BmpRecipe& s) { s.height = -32769; })),
         "more than the largest"},
        {"jpeg", bmp_bytes(coded(124, 0, 4)), "JPEG"},
        {"png", bmp_bytes(coded(124, 0, 5)), "PNG"},
        {"huffman", bmp_bytes(coded(64, 1, 3)), "Huffman"},
        {"huffman_in_40", bmp_bytes(coded(40, 1, 3)), "Huffman"},
        {"rle24", bmp_bytes(coded(64, 24, 4)), "RLE24"},
        {"rle8_of_4_bits", bmp_bytes(coded(40, 4, 1)), "RLE8 compression with 4 bits"},
        {"rle4_of_8_bits", bmp_bytes(coded(40, 8, 2)), "RLE4 compression with 8 bits"},
        {"fields_of_24_bits", bmp_bytes(coded(40, 24, 3)), "bit fields with 24 bits"},
        {"unknown_compression", bmp_bytes(coded(40, 8, 9)), "unknown compression 9"},
        {"zero_mask", bmp_bytes(masks16({0xF800, 0x07E0, 0, 0})), "mask is 0"},
        {"overlapping_masks", bmp_bytes(masks16({0xF800, 0x1FE0, 0x1F, 0})), "overlap"},
        {"gap_in_mask", bmp_bytes(masks16({0x0F0F, 0x00F0, 0xF000, 0})), "not one run of bits"},
        {"mask_beyond_16_bits", bmp_bytes(masks16({0x1F0000, 0x07E0, 0x1F, 0})),
         "does not fit in 16 bits"},
        {"palette_too_large", bmp_bytes(with([](BmpRecipe& s) { s.colours_used = 1000; })),
         "palette of 1000 colours does not fit"},
        {"index_past_palette", bmp_bytes(with([](BmpRecipe& s) {
             s.data = bmp_rows(8, {{0, 1, 2, 3}, {3, 4, 1, 0}});
         })),
         "uses colour 4, past the palette of 4 colours"},
        {"negative_resolution", bmp_bytes(with([](BmpRecipe& s) { s.x_pixels_per_metre = -1; })),
         "not plausible"},
        {"huge_resolution", bmp_bytes(with([](BmpRecipe& s) { s.y_pixels_per_metre = 2000000; })),
         "not plausible"},
        {"rle_run_past_edge", bmp_bytes(rle8({5, 1, 0, 1})), "runs past the right edge"},
        {"rle_run_past_padding", bmp_bytes(rle8({9, 1, 0, 1}, 2, 5)), "runs past the right edge"},
        {"rle_literal_past_padding", bmp_bytes(rle8({6, 1, 0, 3, 1, 1, 1, 0, 0, 1}, 2, 5)),
         "runs past the right edge"},
        {"rle4_run_past_padding", bmp_bytes(rle4({9, 0x11, 0, 1}, 3)), "runs past the right edge"},
        {"rle_move_past_padding", bmp_bytes(rle8({0, 2, 9, 0, 0, 1}, 2, 5)), "leaves the picture"},
        {"rle_literal_past_edge", bmp_bytes(rle8({0, 5, 1, 1, 1, 1, 1, 0, 0, 1})),
         "runs past the right edge"},
        {"rle_two_runs_past_edge", bmp_bytes(rle8({3, 1, 2, 1, 0, 1})), "runs past the right edge"},
        {"rle_move_right_out", bmp_bytes(rle8({0, 2, 5, 0, 0, 1})), "leaves the picture"},
        {"rle_move_up_out", bmp_bytes(rle8({0, 2, 0, 3, 0, 1})), "leaves the picture"},
        {"rle_move_to_the_end_then_a_run", bmp_bytes(rle8({0, 2, 0, 2, 1, 1, 0, 1})),
         "past the last row"},
        {"rle_move_to_the_end_then_a_literal", bmp_bytes(rle8({0, 2, 0, 2, 0, 3, 1, 1, 1, 0})),
         "past the last row"},
        {"rle_move_to_the_end_then_end_of_line", bmp_bytes(rle8({0, 2, 0, 2, 0, 0, 0, 1})),
         "past the last row"},
        {"rle_move_to_the_end_then_a_move", bmp_bytes(rle8({0, 2, 0, 2, 0, 2, 0, 0, 0, 1})),
         "leaves the picture"},
        {"image_size_garbage", bmp_bytes(with([](BmpRecipe& s) { s.image_size = 0x7EEEEEEE; })),
         "image size of 2129587950 bytes"},
        {"rle_cut_image_size_past_end", bmp_bytes(with([](BmpRecipe& s) {
             s = rle8({4, 1, 0, 0});
             s.image_size = 1000;
         })),
         "truncated"},
        {"rle_past_last_row", bmp_bytes(rle8({0, 0, 0, 0, 0, 0, 0, 1})), "past the last row"},
        {"rle_run_after_last_row", bmp_bytes(rle8({4, 1, 0, 0, 4, 1, 0, 0, 1, 1})),
         "past the last row"},
        {"rle_truncated", bmp_bytes(rle8({4, 1, 0, 0})), "truncated"},
        {"rle_literal_cut", bmp_bytes(rle8({0, 4, 1, 1})), "truncated"},
        {"rle_top_down", bmp_bytes(rle8({0, 1}, -2)), "top-down"},
        {"rle_index_past_palette", bmp_bytes(rle8({4, 9, 0, 1})), "past the palette"},
    };
}

class BmpRefusing : public testing::TestWithParam<Refusal> {};

TEST_P(BmpRefusing, NamesTheFileAndTheReason) {
    const Refusal& r = GetParam();
    expect_refused(bmp_refusal(r.file), r);
}

// Packing, which reads compressed rows in two passes, refuses for the same
// reason as reading the rows in one.
TEST_P(BmpRefusing, PackingGivesTheSameReason) {
    const Refusal& r = GetParam();
    try {
        to_mbm({r.file}, {std::nullopt});
        ADD_FAILURE() << "packed";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.what(), bmp_refusal(r.file));
    }
}

INSTANTIATE_TEST_SUITE_P(BadFiles, BmpRefusing, testing::ValuesIn(refusals()), case_name<Refusal>);

}  // namespace
