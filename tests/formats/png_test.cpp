// PNG files: every kind read from files built here, with and without tRNS
// and interlacing; broken ones refused; every depth written and read back
// with the pixels the BMP unpack gives; bands of rows joined into one zlib
// stream, on one thread and on several.
#include "files/png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

#include "fixtures.hpp"
#include "png_builder.hpp"

namespace {

using namespace mbm;
using namespace fixtures;
using test_support::png_bytes;
using test_support::png_chunk;
using test_support::PngRecipe;

// A sample of `bits` bits as 8 bits, worked out in floating point: the
// quotient v * 255 / (2^bits - 1) is never a half, as 2^bits - 1 is odd.
std::uint8_t to8(std::uint32_t v, std::uint32_t bits) {
    // A 2-bit sample of 2 gives 2 * 255 / 3 = 170, and the greatest value of any depth gives 255.
    // The factor 255.0 makes the product a double, so a 16-bit sample cannot overflow before the
    // division.
    return static_cast<std::uint8_t>(std::lround(v * 255.0 / ((1u << bits) - 1)));
}

// The samples of a picture: values spread over the whole range of `bits`.
std::vector<std::uint32_t> samples(std::uint32_t width, std::uint32_t height,
                                   std::uint32_t channels, std::uint32_t bits,
                                   std::uint32_t top = 0) {
    // A `top` of 0 stands for the whole range of `bits`; any other value is the greatest sample
    // allowed, itself included.
    std::uint32_t most = top ? top : (1u << bits) - 1;
    std::vector<std::uint32_t> out;
    // The product is taken in 64 bits, so it does not wrap before the shift. With 8 bits, i = 0
    // gives 0 and i = 1 gives 20737779 % 256 = 243. The same arguments always give the same
    // samples, the first of them 0.
    for (std::uint32_t i = 0; i < width * height * channels; ++i)
        out.push_back(
            static_cast<std::uint32_t>((std::uint64_t{i} * 2654435761u >> 7) % (most + 1)));
    return out;
}

// The pixels a reader must give for a recipe, from the PNG rules alone.
Picture expected_pixels(const PngRecipe& r) {
    std::uint32_t channels = test_support::png_channels(r.colour_type);
    Picture p = test_support::blank_picture(r.width, r.height);
    // Entry i of a grey or RGB tRNS, two bytes with the high one first: 0x01, 0x02 is 258. Palette
    // tRNS has one byte per entry and is not read through this.
    auto trns16 = [&](std::size_t i) {
        return std::uint32_t{r.trns[2 * i]} << 8 | r.trns[2 * i + 1];
    };
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        // The samples lie pixel after pixel, `channels` to each. They stay at their own depth
        // here, as tRNS is compared before the reduction to 8 bits: two 16-bit greys that both
        // become 0 are still different colours to tRNS.
        const std::uint32_t* s = &r.samples[i * channels];
        auto v = [&](std::uint32_t c) { return to8(s[c], r.bit_depth); };
        Rgba& out = p.pixels[i];
        switch (r.colour_type) {
            case 0:
                // The test for an empty tRNS has to come first, since trns16 indexes the vector
                // unchecked.
                out = rgba(v(0), v(0), v(0), !r.trns.empty() && s[0] == trns16(0) ? 0 : 255);
                break;
            case 2:
                // All three channels must match for the pixel to be transparent; one that differs
                // leaves it opaque.
                out = rgba(
                    v(0), v(1), v(2),
                    !r.trns.empty() && s[0] == trns16(0) && s[1] == trns16(1) && s[2] == trns16(2)
                        ? 0
                        : 255);
                break;
            case 3:
                // The sample is an index and is not scaled. Entries past the end of tRNS are
                // opaque: with four alphas, index 3 takes the last of them and index 4 gets 255.
                out = rgba(r.plte[3 * s[0]], r.plte[3 * s[0] + 1], r.plte[3 * s[0] + 2],
                           s[0] < r.trns.size() ? r.trns[s[0]] : 255);
                break;
            case 4:
                out = rgba(v(0), v(0), v(0), v(1));
                break;
            case 6:
                out = rgba(v(0), v(1), v(2), v(3));
                break;
        }
    }
    return p;
}

// One file to read: the recipe gives both the PNG bytes and, through expected_pixels, the picture
// they must decode to.
struct ReadCase {
    std::string name;
    PngRecipe recipe;
    // What PngInfo::alpha must say. It is true for a tRNS chunk as well as for the colour types
    // with an alpha channel.
    bool alpha = false;
};

// A 9 x 7 picture (every Adam7 pass partly filled) of a colour type and depth.
PngRecipe recipe(std::uint32_t colour_type, std::uint32_t bits, bool interlaced) {
    PngRecipe r;
    r.width = 9;
    r.height = 7;
    r.colour_type = colour_type;
    r.bit_depth = bits;
    r.interlaced = interlaced;
    std::uint32_t channels = test_support::png_channels(colour_type);
    if (colour_type == 3) {
        // At 8 bits the palette has 200 entries rather than 256, so it is shorter than the range
        // of the index; 1, 2 and 4 bits give 2, 4 and 16.
        std::uint32_t entries = std::min(1u << bits, 200u);
        // Entry 1 is 10, 254, 91. Green is 255 - i, so no two entries are alike and a wrong index
        // shows up as a wrong colour.
        for (std::uint32_t i = 0; i < entries; ++i)
            r.plte.insert(r.plte.end(),
                          {static_cast<std::uint8_t>(7 * i + 3), static_cast<std::uint8_t>(255 - i),
                           static_cast<std::uint8_t>(i * 91 % 256)});
        // The greatest index is the last entry, as expected_pixels looks up the palette without a
        // bounds check.
        r.samples = samples(r.width, r.height, 1, bits, entries - 1);
    } else {
        r.samples = samples(r.width, r.height, channels, bits);
    }
    return r;
}

// tRNS: palette alpha for the first entries, or the colour of the first pixel
// as the transparent one.
PngRecipe with_trns(PngRecipe r) {
    if (r.colour_type == 3) {
        r.trns = {0, 90, 255, 17};
        // tRNS may not have more entries than the palette: at 1 bit the palette is 6 bytes, 2
        // entries, and only the alphas 0 and 90 remain.
        r.trns.resize(std::min<std::size_t>(r.trns.size(), r.plte.size() / 3));
        return r;
    }
    // Each channel takes 16 bits in tRNS whatever the depth of the picture. As the colour is taken
    // from the first pixel, at least that one must come out transparent.
    for (std::uint32_t c = 0; c < test_support::png_channels(r.colour_type); ++c)
        test_support::put_be16(r.trns, r.samples[c]);
    return r;
}

// The 15 pairs of colour type and depth that PNG allows, each plain and interlaced; the 11 that
// may carry tRNS come a second time with it, which makes 52 cases.
std::vector<ReadCase> read_cases() {
    struct Kind {
        std::string name;
        std::uint32_t colour_type, bits;
        bool alpha;
    };
    const Kind kinds[] = {
        {"grey1", 0, 1, false},        {"grey2", 0, 2, false},    {"grey4", 0, 4, false},
        {"grey8", 0, 8, false},        {"grey16", 0, 16, false},  {"grey_alpha8", 4, 8, true},
        {"grey_alpha16", 4, 16, true}, {"rgb8", 2, 8, false},     {"rgb16", 2, 16, false},
        {"rgba8", 6, 8, true},         {"rgba16", 6, 16, true},   {"palette1", 3, 1, false},
        {"palette2", 3, 2, false},     {"palette4", 3, 4, false}, {"palette8", 3, 8, false},
    };
    std::vector<ReadCase> cases;
    for (bool interlaced : {false, true}) {
        // The suffix keeps the names apart, as GoogleTest wants each parameter name of a suite to
        // be unique.
        std::string suffix = interlaced ? "_adam7" : "";
        for (const Kind& k : kinds) {
            PngRecipe r = recipe(k.colour_type, k.bits, interlaced);
            cases.push_back({k.name + suffix, r, k.alpha});
            // PNG forbids tRNS for colour types 4 and 6, which have a full alpha channel.
            if (k.colour_type == 0 || k.colour_type == 2 || k.colour_type == 3)
                cases.push_back({k.name + "_trns" + suffix, with_trns(r), true});
        }
    }
    return cases;
}

// Reads the header, then collects the rows into a picture by their y, so it relies on no order of
// rows. It also checks that each row arrives exactly once and at full width.
Picture read_png_picture(std::span<const std::uint8_t> bytes, PngInfo* info_out = nullptr) {
    MemorySource file(bytes);
    PngInfo info = read_png_info(file);
    if (info_out) *info_out = info;
    Picture p = test_support::blank_picture(info.width, info.height);
    std::vector<bool> seen(info.height);
    read_png_rows(file, info, [&](std::uint32_t y, std::span<const Rgba> row) {
        // at() throws for a y past the height, before anything is copied to a place outside the
        // picture.
        EXPECT_FALSE(seen.at(y));
        seen[y] = true;
        EXPECT_EQ(row.size(), info.width);
        std::copy(row.begin(), row.end(), p.pixels.begin() + std::size_t{y} * p.width);
    });
    for (bool row_seen : seen) EXPECT_TRUE(row_seen);
    return p;
}

// Fixture of the parametrised test alone. Its cases run under the name Kinds/PngReading, apart
// from the plain tests of PngReading below.
class PngReading : public testing::TestWithParam<ReadCase> {};

TEST_P(PngReading, GivesThePixelsOfTheSamples) {
    const ReadCase& c = GetParam();
    PngInfo info;
    Picture p = read_png_picture(png_bytes(c.recipe), &info);
    EXPECT_EQ(p, expected_pixels(c.recipe));
    EXPECT_EQ(info.alpha, c.alpha);
    EXPECT_EQ(info.interlaced, c.recipe.interlaced);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngReading, testing::ValuesIn(read_cases()), case_name<ReadCase>);

TEST(PngReading, SixteenBitChannelsAreRoundedToEightBits) {
    PngRecipe r = recipe(0, 16, false);
    // The size has to change along with the samples: 8 x 1 grey pixels take exactly the eight
    // values set next.
    r.width = 8, r.height = 1;
    // Around the points where round(v * 255 / 65535) steps up.
    r.samples = {0, 128, 129, 385, 386, 32767, 65406, 65535};
    // 65535 / 255 is 257, so the steps lie halfway between multiples of 257: 128 / 257 = 0.498
    // gives 0 and 129 / 257 = 0.502 gives 1. Keeping just the high byte would fail here, as it
    // turns 129 into 0 and 65406 into 255.
    Picture p = read_png_picture(png_bytes(r));
    std::vector<std::uint8_t> grey;
    for (Rgba c : p.pixels) grey.push_back(c.r);
    EXPECT_EQ(grey, (std::vector<std::uint8_t>{0, 0, 1, 1, 2, 127, 254, 255}));
}

TEST(PngReading, ResolutionComesFromPhysInPixelsPerMetre) {
    PngRecipe r = recipe(2, 8, false);
    r.phys = {{3780, 2835}};
    auto info_of = [](const PngRecipe& recipe) {
        test_support::PngBytes bytes = png_bytes(recipe);
        MemorySource file(bytes);
        return read_png_info(file);
    };
    PngInfo info = info_of(r);
    EXPECT_EQ(info.x_pixels_per_metre, 3780u);
    EXPECT_EQ(info.y_pixels_per_metre, 2835u);
    r.phys_unit = 0;  // an aspect ratio only
    EXPECT_EQ(info_of(r).x_pixels_per_metre, 0u);
    r.phys.reset();
    EXPECT_EQ(info_of(r).y_pixels_per_metre, 0u);
}

// ---------------------------------------------------------------- refusals

using test_support::PngBytes;

// Where the chunks of a file start: [at, at + 12 + length) each.
std::size_t chunk_at(const PngBytes& png, const std::string& type, int nth = 0) {
    // The first chunk follows the 8 bytes of signature. The condition keeps the length and type
    // readable, and a chunk takes 12 bytes beside its data: length, type and CRC, 4 each.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        std::uint32_t length = png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        // The count goes down only when the type matches, because && skips it otherwise; nth = 2
        // therefore finds the third chunk of that type.
        if (std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                        png.begin() + static_cast<std::ptrdiff_t>(at + 8)) == type &&
            nth-- == 0)
            return at;
        at += 12 + length;
    }
    // Tests also use this exception to learn that a chunk is absent.
    throw std::logic_error("no chunk " + type);
}

PngBytes flipped(PngBytes png, std::size_t at) {
    // Changes a single bit, which a CRC-32 always detects, and leaves the length of the file
    // alone.
    png.at(at) ^= 0x10;
    return png;
}

PngBytes cut(PngBytes png, std::size_t size) {
    png.resize(size);
    return png;
}

std::string png_refusal(const PngBytes& png) {
    // An empty string means the file was accepted. Only FormatError counts as a refusal; any other
    // exception goes on to the caller.
    try {
        read_png_picture(png);
        return "";
    } catch (const FormatError& e) {
        return e.what();
    }
}

std::vector<Refusal> refusals() {
    PngRecipe r = recipe(2, 8, false);
    r.phys = {{2835, 2835}};
    r.idat_pieces = 3;
    PngBytes good = png_bytes(r);
    std::size_t last_idat = chunk_at(good, "IDAT", 2), iend = chunk_at(good, "IEND");
    PngBytes data = test_support::zlib_compressed(test_support::png_scanlines(r));

    PngRecipe huge = r;
    huge.width = 40000;
    PngRecipe interlaced = recipe(6, 8, true);
    interlaced.width = interlaced.height = 16384;  // 1 GiB decoded
    PngRecipe bomb = r;
    // Compressed text that inflates to 9 MiB.
    PngBytes text = {'t', 0, 0};
    PngBytes zeros = test_support::zlib_compressed(PngBytes(9 << 20, 'a'));
    text.insert(text.end(), zeros.begin(), zeros.end());
    bomb.extra = {png_chunk("zTXt", text)};
    PngRecipe no_palette = recipe(3, 8, false);
    no_palette.plte.clear();
    PngRecipe unknown = r;
    unknown.extra = {png_chunk("ABCD", {1, 2, 3})};
    PngRecipe wide_phys = r;
    wide_phys.phys = {{2000000, 2835}};
    PngRecipe short_data = r;
    PngBytes rows = test_support::png_scanlines(r);
    rows.resize(rows.size() - (3 * r.width + 1));  // the last row left out
    // A palette of 4 entries under indices up to 255, and one of 3 under a
    // 2-bit index 3, both in one pixel only, plain and interlaced.
    PngRecipe beyond = recipe(3, 8, false);
    beyond.plte.resize(4 * 3);
    for (std::uint32_t& index : beyond.samples) index %= 4;
    beyond.samples.back() = 255;
    PngRecipe beyond2 = recipe(3, 2, true);
    beyond2.plte.resize(3 * 3);
    for (std::uint32_t& index : beyond2.samples) index %= 3;
    beyond2.samples[40] = 3;
    PngRecipe second_palette = recipe(3, 8, false);
    second_palette.extra = {png_chunk("PLTE", second_palette.plte)};
    PngBytes palette_late = good;
    PngBytes late = png_chunk("PLTE", {1, 2, 3});
    palette_late.insert(palette_late.begin() + static_cast<std::ptrdiff_t>(iend), late.begin(),
                        late.end());

    return {
        {"bad_signature", flipped(good, 1), "not a PNG file"},
        {"ihdr_crc", flipped(good, 8 + 8 + 13), "CRC"},
        {"phys_crc", flipped(good, chunk_at(good, "pHYs") + 8), "CRC"},
        {"last_idat_crc", flipped(good, iend - 1), "CRC"},
        {"first_idat_crc", flipped(good, chunk_at(good, "IDAT", 1) - 1), "CRC"},
        {"cut_in_ihdr", cut(good, 20), "truncated"},
        {"cut_in_idat", cut(good, last_idat + 10), "truncated"},
        {"cut_before_iend", cut(good, iend), "truncated"},
        {"cut_in_iend_type", cut(good, good.size() - 5), "truncated"},
        {"iend_crc_cut_by_1", cut(good, good.size() - 1), "truncated"},
        {"iend_crc_cut_by_2", cut(good, good.size() - 2), "truncated"},
        {"iend_crc_missing", cut(good, good.size() - 4), "truncated"},
        {"palette_index_beyond_plte", png_bytes(beyond),
         "palette index 255 is beyond the 4 entries of its PLTE chunk"},
        {"palette_index_beyond_plte_adam7", png_bytes(beyond2),
         "palette index 3 is beyond the 3 entries of its PLTE chunk"},
        {"second_plte", png_bytes(second_palette), "holds a second PLTE chunk"},
        {"plte_after_idat", palette_late, "its PLTE chunk comes after the image data"},
        {"data_not_deflate", test_support::png_with_data(r, PngBytes(data.size(), 0xFF)),
         "does not inflate"},
        {"too_little_data",
         test_support::png_with_data(short_data, test_support::zlib_compressed(rows)),
         "image data"},
        {"too_wide", test_support::png_with_data(huge, data), "more than the largest picture"},
        {"interlaced_too_large", test_support::png_with_data(interlaced, {0x78, 0x9C}),
         "interlaced picture of 16384 x 16384 pixels"},
        {"text_bomb", png_bytes(bomb), "more than 8 MiB"},
        {"palette_missing", png_bytes(no_palette), "PLTE"},
        {"unknown_critical_chunk", png_bytes(unknown), "unknown critical chunk"},
        {"implausible_resolution", png_bytes(wide_phys), "not plausible"},
    };
}

class PngRefusing : public testing::TestWithParam<Refusal> {};

TEST_P(PngRefusing, SaysWhy) {
    const Refusal& r = GetParam();
    std::string message = png_refusal(r.file);
    // An empty message means the file was read without complaint, and there is no text to compare.
    ASSERT_NE(message, "");
    expect_refused(message, r);
}

INSTANTIATE_TEST_SUITE_P(BadFiles, PngRefusing, testing::ValuesIn(refusals()), case_name<Refusal>);

// ---------------------------------------------------------------- writing

std::vector<Depth> all_depths() {
    return {{1, ColourKind::grey},    {2, ColourKind::grey},         {4, ColourKind::grey},
            {8, ColourKind::grey},    {4, ColourKind::colour},       {8, ColourKind::colour},
            {12, ColourKind::colour}, {16, ColourKind::colour},      {24, ColourKind::colour},
            {32, ColourKind::colour}, {32, ColourKind::colour_alpha}};
}

std::string depth_name(Depth d) {
    // Indexed by the value of ColourKind, so the order here must follow the enumerators. The kind
    // belongs in the name because 4, 8 and 32 bits each occur with two kinds.
    const char* kind[] = {"grey", "colour", "colour_alpha"};
    return kind[static_cast<int>(d.kind)] + std::to_string(d.bits);
}

// A picture of many colours and alphas, `width` odd so that cells narrower
// than a byte leave a part of the last byte.
Picture many_colours(std::uint32_t width, std::uint32_t height) {
    Picture p = test_support::blank_picture(width, height);
    // The casts keep the low 8 bits: red at x = 12, y = 5 is 499, stored as 243. Pixel (1, 0) is
    // 37, 90, 250 with alpha 50.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            p.pixels[y * width + x] = rgba(static_cast<std::uint8_t>(x * 37 + y * 11),
                                           static_cast<std::uint8_t>(x * y + 90),
                                           static_cast<std::uint8_t>(255 - x * 5 - y * 3),
                                           static_cast<std::uint8_t>(x * 50 + y));
    return p;
}

// Bitmap 0 of an MBM file written as a PNG file at a depth (nullopt: its own).
PngBytes png_of_mbm(const Bytes& mbm, std::optional<Depth> depth, unsigned threads = 1,
                    int level = png_default_level) {
    MemorySource file(mbm);
    MbmInfo info = read_mbm_info(file);
    const MbmBitmap& b = info.bitmaps.at(0);
    PngPicture picture;
    // Without a depth given, the PNG file takes the one the bitmap is stored at.
    picture.depth = depth.value_or(b.depth);
    picture.width = b.width;
    picture.height = b.height;
    picture.x_pixels_per_metre = pixels_per_metre_of(b.width, b.width_twips);
    picture.y_pixels_per_metre = pixels_per_metre_of(b.height, b.height_twips);
    picture.level = level;
    MemorySink sink;
    write_png(file, b, picture, sink, threads);
    return sink.bytes();
}

class PngWriting : public testing::TestWithParam<Depth> {};

TEST_P(PngWriting, IsTheSmallestKindThatHoldsTheDepthAndReadsBackAsTheBmpUnpack) {
    Depth depth = GetParam();
    Picture picture = many_colours(13, 6);
    Bytes mbm = to_mbm({bmp_of(picture, true)}, {depth});
    PngBytes png = png_of_mbm(mbm, std::nullopt);
    // Both sides start from the same MBM file, so colours lost in packing to `depth` are lost on
    // both, and only the two ways of unpacking are compared.
    EXPECT_EQ(read_png_picture(png), read_bmp_picture(to_bmp(mbm, 0, std::nullopt)));

    PngFormat format = png_format_of(depth);
    // The data of IHDR start at byte 16; width and height take 8 bytes, then come the bit depth at
    // 24 and the colour type at 25.
    EXPECT_EQ(png[8 + 8 + 8], format.bit_depth);
    EXPECT_EQ(png[8 + 8 + 9], format.colour_type);
    bool palette = depth.kind == ColourKind::colour && depth.bits <= 8;
    // The lambda gives 0 when PLTE is found and 1 when chunk_at throws. A palette is thus required
    // for colour of 4 and 8 bits and must be absent at the other depths.
    EXPECT_EQ(palette ? 0u : 1u, [&] {
        try {
            chunk_at(png, "PLTE");
            return 0u;
        } catch (const std::logic_error&) {
            return 1u;
        }
    }());
}

TEST_P(PngWriting, BringsAnotherDepthToItsOwnAsTheBmpUnpackDoes) {
    Depth depth = GetParam();
    Picture picture = many_colours(13, 6);
    // Packed with no depth asked for, so that the change to `depth` happens while unpacking, once
    // into PNG and once into BMP.
    Bytes mbm = to_mbm({bmp_of(picture, true)}, {std::nullopt});
    EXPECT_EQ(read_png_picture(png_of_mbm(mbm, depth)), read_bmp_picture(to_bmp(mbm, 0, depth)));
}

INSTANTIATE_TEST_SUITE_P(Depths, PngWriting, testing::ValuesIn(all_depths()),
                         [](const testing::TestParamInfo<Depth>& info) {
                             return depth_name(info.param);
                         });

TEST(PngWriting, TwipsBecomePhysAndNoTwipsNone) {
    Picture picture = many_colours(5, 4);
    Bytes mbm = to_mbm({bmp_of(picture)}, {std::nullopt});  // 2835 pixels per metre
    PngInfo info;
    read_png_picture(png_of_mbm(mbm, std::nullopt), &info);
    EXPECT_EQ(info.x_pixels_per_metre, 2835u);
    EXPECT_EQ(info.y_pixels_per_metre, 2835u);

    // A bitmap built directly, as its size in twips must be zero.
    MbmBitmapRecipe no_twips;
    no_twips.width = 2, no_twips.height = 1, no_twips.width_twips = no_twips.height_twips = 0;
    no_twips.data = Bytes(8, 0x40);
    PngBytes png = png_of_mbm(mbm_bytes({no_twips}), std::nullopt);
    EXPECT_THROW(chunk_at(png, "pHYs"), std::logic_error);
}

// Pictures of many bands of rows, each compressed on its own primed with
// the bytes before it: the same file on one thread as on several, which
// reads back whole. Rows of 1-bit grey are short, so that a band's priming
// reaches over many rows.
TEST(PngWriting, BandsOnThreadsMakeOneStreamAndTheSameFile) {
    struct Case {
        std::uint32_t width, height;
        Depth depth;
    };
    // Uncompressed, the rows come to about 2.3, 1.1 and 4.8 MB. A row of 999 one-bit pixels is 125
    // bytes and a filter byte, so the 32 KiB window of deflate spans some 260 of them.
    for (Case c :
         {Case{1100, 700, {24, ColourKind::colour}}, Case{999, 9000, {1, ColourKind::grey}},
          Case{40000 / 10, 300, {32, ColourKind::colour_alpha}}}) {
        Picture picture = many_colours(c.width, c.height);
        Bytes mbm = to_mbm({bmp_of(picture, true)}, {c.depth});
        PngBytes one = png_of_mbm(mbm, std::nullopt, 1);
        EXPECT_EQ(png_of_mbm(mbm, std::nullopt, test_threads), one) << c.width;
        EXPECT_EQ(read_png_picture(one), read_mbm_picture(mbm)) << c.width;
        // The real check is that chunk_at does not throw, which takes at least three IDAT chunks.
        EXPECT_GT(chunk_at(one, "IDAT", 2), 0u);  // several bands
    }
}

// The filtered rows of a PNG file: its image data inflated.
PngBytes filtered_rows(const PngBytes& png) {
    PngBytes stream;
    for (int k = 0;; ++k) {
        std::size_t at;
        try {
            at = chunk_at(png, "IDAT", k);
        } catch (const std::logic_error&) {
            break;
        }
        std::uint32_t length = png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        stream.insert(stream.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    PngBytes rows(64 << 20);
    uLongf size = rows.size();
    if (uncompress(rows.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK)
        throw std::logic_error("the image data does not inflate");
    rows.resize(size);
    return rows;
}

// A sheet of icons: flat colours in squares with black edges on white;
// when `mixed`, its lower half a band of a smooth gradient and one of
// noise, so that rows differ in which filter suits them.
Picture icon_sheet(std::uint32_t width, std::uint32_t height, bool mixed = true) {
    Picture p = test_support::blank_picture(width, height);
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t cx = x % 32, cy = y % 32, k = (x / 32 + 3 * (y / 32)) % 7;
            bool inside = cx >= 4 && cx < 28 && cy >= 4 && cy < 28;
            bool edge = inside && (cx == 4 || cx == 27 || cy == 4 || cy == 27);
            Rgba c = edge     ? rgba(0, 0, 0)
                     : inside ? rgba(static_cast<std::uint8_t>(40 * k),
                                     static_cast<std::uint8_t>(255 - 30 * k), 90, 200)
                              : rgba(255, 255, 255);
            if (mixed && y >= height * 3 / 4) {
                noise = noise * 1103515245 + 12345;
                c = rgba(static_cast<std::uint8_t>(noise >> 16), c.g, c.b);
            } else if (mixed && y >= height / 2) {
                c = rgba(static_cast<std::uint8_t>(x / 3 + y), static_cast<std::uint8_t>(x / 2),
                         static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x));
            }
            p.pixels[y * width + x] = c;
        }
    return p;
}

// Rows of 8 bits and more are filtered row by row, each band the smaller of
// Up throughout and the filter nearest zero for each row: the pixels read
// back, the file is the same on any number of threads, and flat areas come
// out small (with Up alone the 512 x 384 sheet took 5847 bytes).
TEST(PngWriting, ChoosesTheFilterOfEachRowAndKeepsTheSmallerBand) {
    struct Case {
        std::uint32_t width, height;
        Depth depth;
    };
    for (Case c :
         {Case{512, 384, {24, ColourKind::colour}}, Case{301, 97, {8, ColourKind::grey}},
          Case{200, 64, {32, ColourKind::colour_alpha}}, Case{1100, 800, {24, ColourKind::colour}},
          Case{700, 900, {32, ColourKind::colour_alpha}}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " " +
                     depth_name(c.depth));
        Picture picture = icon_sheet(c.width, c.height);
        Bytes mbm = to_mbm({bmp_of(picture, true)}, {c.depth});
        PngBytes one = png_of_mbm(mbm, std::nullopt, 1);
        EXPECT_EQ(png_of_mbm(mbm, std::nullopt, test_threads), one);
        EXPECT_EQ(read_png_picture(one), read_mbm_picture(mbm));
        PngBytes rows = filtered_rows(one);
        std::size_t stride = rows.size() / c.height;
        std::set<std::uint8_t> filters;
        for (std::uint32_t y = 0; y < c.height; ++y) filters.insert(rows[y * stride]);
        EXPECT_GE(filters.size(), 3u);
    }
    Bytes sheet = to_mbm({bmp_of(icon_sheet(512, 384, false), false)}, {std::nullopt});
    EXPECT_LT(png_of_mbm(sheet, std::nullopt).size(), 3200u);
}

// A flat picture of many bands, each of which shrinks to a few hundred
// bytes: the same file on any number of threads, which reads back, and
// small for all the bands' deflate blocks (24998 bytes when each band was
// compressed only at the default level).
TEST(PngWriting, BandsOfFlatAreasComeOutSmall) {
    Bytes sheet = to_mbm({bmp_of(icon_sheet(2048, 1536, false), false)}, {std::nullopt});
    PngBytes one = png_of_mbm(sheet, std::nullopt, 1);
    EXPECT_EQ(png_of_mbm(sheet, std::nullopt, test_threads), one);
    EXPECT_EQ(read_png_picture(one), read_mbm_picture(sheet));
    EXPECT_GT(chunk_at(one, "IDAT", 8), 0u);
    EXPECT_LT(one.size(), 23500u);
}

TEST(PngWriting, TheSmallestLevelMakesNoLargerFile) {
    Picture picture = many_colours(300, 200);
    Bytes mbm = to_mbm({bmp_of(picture)}, {std::nullopt});
    PngBytes fast = png_of_mbm(mbm, std::nullopt),
             small = png_of_mbm(mbm, std::nullopt, 1, png_smallest_level);
    EXPECT_LE(small.size(), fast.size());
    // The level may change the size of the file but not its pixels.
    EXPECT_EQ(read_png_picture(small), read_png_picture(fast));
}

// A sink that fails after some bytes, as a full disk does.
class FailingSink final : public ByteSink {
  public:
    void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        // A write may end at byte 1000 but not beyond: 20 bytes at offset 980 pass, 20 at 990
        // throw. Small early writes can therefore succeed before the failure comes.
        if (offset + bytes.size() > 1000) throw std::runtime_error("disk full");
    }
};

TEST(PngWriting, PassesOnAFailureOfTheSinkFromAnyThread) {
    Picture picture = many_colours(1100, 700);
    Bytes mbm = to_mbm({bmp_of(picture)}, {std::nullopt});
    MemorySource file(mbm);
    MbmInfo info = read_mbm_info(file);
    PngPicture p;
    p.width = 1100, p.height = 700;
    // With one thread and with several, the exception must reach the caller; one that escaped from
    // a std::thread would end the whole program.
    for (unsigned threads : {1u, test_threads}) {
        FailingSink sink;
        EXPECT_THROW(write_png(file, info.bitmaps[0], p, sink, threads), std::runtime_error);
    }
}

// ---------------------------------------------------------------- packing

// An RGBA PNG file of a picture, with the resolution bmp_of gives.
PngBytes png_file_of(const Picture& picture) {
    PngRecipe r;
    r.width = picture.width;
    r.height = picture.height;
    r.colour_type = 6;
    r.phys = {{2835, 2835}};
    // Four samples to a pixel in the order of colour type 6: red, green, blue, alpha.
    for (Rgba c : picture.pixels) r.samples.insert(r.samples.end(), {c.r, c.g, c.b, c.a});
    return png_bytes(r);
}

// A PNG file packed into an MBM file, on `threads` threads.
Bytes png_to_mbm(const PngBytes& png, std::optional<Depth> depth, unsigned threads = test_threads) {
    MemorySource file(png);
    std::vector<PictureSource> sources = {png_picture(file)};
    MemorySink sink;
    write_mbm(sources, std::vector{depth}, sink, threads);
    return sink.bytes();
}

// A PNG file is read whole, on one thread, while another converts and writes
// its rows: the MBM file is the one its picture as a BMP file gives, at every
// depth, on several threads as on one.
TEST(PngPacking, GivesTheMbmFileOfTheSamePictureAsABmpFile) {
    Picture picture = many_colours(1100, 600);  // enough for two threads
    PngBytes png = png_file_of(picture);
    Bytes bmp = bmp_of(picture, true);
    std::vector<std::optional<Depth>> depths = {std::nullopt};
    for (Depth d : all_depths()) depths.push_back(d);
    for (std::optional<Depth> depth : depths) {
        SCOPED_TRACE(depth ? depth_name(*depth) : "none");
        Bytes mbm = png_to_mbm(png, depth);
        // The MBM file made from the BMP is the reference for every depth; the next line then
        // holds the file made on one thread to the same bytes.
        EXPECT_EQ(mbm, to_mbm({bmp}, {depth}));
        EXPECT_EQ(png_to_mbm(png, depth, 1), mbm);
    }
}

TEST(PngPacking, AFailureWhileReadingOrWritingStopsBothThreads) {
    Picture picture = many_colours(1100, 600);
    PngBytes png = png_file_of(picture);
    // Half of the file still has its signature and IHDR, so the picture is known and the end of
    // the data is met later.
    PngBytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
    try {
        png_to_mbm(cut, std::nullopt);
        ADD_FAILURE() << "a truncated file packed";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
    // Now the input is whole and the output fails. The thread that reads must be stopped as well:
    // if it were left waiting for its rows to be taken, a join on it would never return and the
    // test would hang.
    MemorySource file(png);
    std::vector<PictureSource> sources = {open_picture(file)};
    FailingSink sink;
    EXPECT_THROW(
        write_mbm(sources, std::vector<std::optional<Depth>>{std::nullopt}, sink, test_threads),
        std::runtime_error);
}

}  // namespace
