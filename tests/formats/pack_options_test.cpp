// Packing with compression and with masks: each bitmap compressed when that
// makes it smaller, pictures followed by masks of their alpha, and masks
// taken back as alpha.
#include <gtest/gtest.h>

#include "files/mbm_runs.hpp"
#include "fixtures.hpp"
#include "pipeline/masks.hpp"
#include "png_builder.hpp"

namespace {

using mbm::ColourKind;
using mbm::MbmOptions;
using mbm::MbmSource;
using mbm::MemorySink;
using mbm::MemorySource;
using mbm::rgba;
using namespace fixtures;

constexpr Depth c4{4, ColourKind::colour}, c8{8, ColourKind::colour}, c24{24, ColourKind::colour};
constexpr Depth grey1{1, ColourKind::grey}, grey8{8, ColourKind::grey};
const MbmOptions compressed{.compress = true, .mask = std::nullopt};

Picture picture(std::uint32_t width, std::uint32_t height,
                Rgba (*pixel)(std::uint32_t, std::uint32_t)) {
    Picture p = test_support::blank_picture(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) p.pixels[y * width + x] = pixel(x, y);
    return p;
}

// Flat bands of colour, and every pixel different.
Rgba flat(std::uint32_t, std::uint32_t y) {
    return rgba(0, static_cast<std::uint8_t>(y / 8 * 40), 200);
}
Rgba noise(std::uint32_t x, std::uint32_t y) {
    std::uint32_t v = (x * 7919 + y * 104729) * 2654435761u;
    return rgba(static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(x * 16));
}

// An 8-bit RLE BMP of two colours in stripes of 8 rows: a source that cannot
// read bands on its own.
Bytes rle8_stripes(std::uint32_t width, std::uint32_t height) {
    BmpRecipe recipe;
    recipe.width = static_cast<std::int32_t>(width);
    recipe.height = static_cast<std::int32_t>(height);
    recipe.bits = 8;
    recipe.compression = 1;
    recipe.palette = {rgba(0, 0, 0), rgba(255, 255, 255)};
    for (std::uint32_t y = height; y-- > 0;) {  // bottom-up
        for (std::uint32_t left = width; left > 0;) {
            std::uint32_t n = std::min(left, 255u);
            recipe.data.insert(recipe.data.end(), {static_cast<std::uint8_t>(n),
                                                   static_cast<std::uint8_t>(y / 8 % 2)});
            left -= n;
        }
        recipe.data.insert(recipe.data.end(), {0, 0});
    }
    recipe.data.insert(recipe.data.end(), {0, 1});
    return bmp_bytes(recipe);
}

std::uint32_t compression_of(const Bytes& mbm, std::size_t index) {
    MemorySource file(mbm);
    return mbm::read_mbm_info(file).bitmaps.at(index).compression;
}

TEST(Compressed, EachBitmapIsCompressedWhenThatMakesItSmaller) {
    Bytes flat_bmp = bmp_of(picture(37, 30, flat)), noisy = bmp_of(picture(37, 30, noise));
    Bytes one_pixel = bmp_of(picture(1, 1, flat)), stripes = rle8_stripes(300, 40);
    // A picture of many chunks whose top half is flat.
    Bytes large = bmp_of(picture(2048, 1100, [](std::uint32_t x, std::uint32_t y) {
        return y < 550 ? flat(x, y) : noise(x, y);
    }));
    // One whose first chunk is noise, which is written uncompressed first
    // and then compressed over: last, so that the file must end earlier.
    Bytes noisy_top = bmp_of(picture(2048, 1100, [](std::uint32_t x, std::uint32_t y) {
        return y < 200 ? noise(x, y) : flat(x, y);
    }));
    // And one whose first chunk is flat, which is written compressed first
    // and then uncompressed over: one byte and then two the same, which
    // byte runs make longer.
    Bytes flat_top = bmp_of(picture(600, 2000, [](std::uint32_t x, std::uint32_t y) {
        std::uint8_t v = y < 150 || x % 3 != 0 ? 200 : 10;
        return rgba(v, v, v);
    }));
    const std::vector<Bytes> bmps = {flat_bmp, noisy, one_pixel, stripes,  flat_bmp,
                                     large,    large, flat_top,  noisy_top};
    const std::vector<std::optional<Depth>> depths = {
        std::nullopt, c24, std::nullopt, c4, c8, std::nullopt, grey1, grey8, std::nullopt};
    // Noise gets no shorter; 1 pixel of 24 bits is 4 bytes, no whole number
    // of 3-byte runs.
    const std::uint32_t want[] = {4, 0, 0, 1, 1, 4, 1, 0, 4};

    Bytes plain = to_mbm(bmps, depths);
    Bytes packed = to_mbm(bmps, depths, compressed);
    EXPECT_LT(packed.size(), plain.size());
    EXPECT_EQ(to_mbm(bmps, depths, compressed, 1), packed) << "on one thread";
    MemorySource file(packed);
    mbm::MbmInfo info = mbm::read_mbm_info(file);
    ASSERT_EQ(info.bitmaps.size(), bmps.size());
    EXPECT_EQ(packed.size(), get32(packed, 16) + 4 + 4 * bmps.size()) << "ends with the trailer";
    for (std::size_t i = 0; i < bmps.size(); ++i) {
        SCOPED_TRACE("bitmap " + std::to_string(i + 1));
        EXPECT_EQ(info.bitmaps[i].compression, want[i]);
        EXPECT_EQ(read_mbm_picture(packed, i), read_mbm_picture(plain, i));
        EXPECT_EQ(to_bmp(packed, i, std::nullopt), to_bmp(plain, i, std::nullopt));
    }
}

TEST(Compressed, ACompressedBitmapPacksAgainTheSame) {
    // Read as a source, whose rows come all in one go.
    Bytes one = to_mbm({bmp_of(picture(37, 30, flat))}, {c8}, compressed);
    ASSERT_EQ(compression_of(one, 0), mbm::mbm_compression::byte_runs);
    MemorySource file(one);
    std::vector<mbm::PictureSource> sources{mbm::open_picture(file)};
    MemorySink again;
    mbm::write_mbm(sources, std::vector<std::optional<Depth>>{c8}, again, test_threads, compressed);
    EXPECT_EQ(again.bytes(), one);
}

// A PNG file is a source read whole, in one go: packed compressed, its
// bitmaps come out right whether the first chunk guesses right or wrong,
// written from the file's start to its end.
TEST(Compressed, ASourceReadWholeIsCompressedWhereThatIsSmaller) {
    auto flat_row_then_noise = [](std::uint32_t x, std::uint32_t y) {
        return y < 1 ? flat(x, y) : noise(x, y);  // the first chunk shrinks, the whole does not
    };
    auto noise_then_flat = [](std::uint32_t x, std::uint32_t y) {
        return y < 300 ? noise(x, y) : flat(x, y);  // the other way round
    };
    const std::pair<Rgba (*)(std::uint32_t, std::uint32_t), bool> cases[] = {
        {+flat_row_then_noise, false}, {+noise_then_flat, true}, {flat, true}, {noise, false}};
    for (const auto& [pixel, shrinks] : cases) {
        Picture p = picture(300, 1000, pixel);
        test_support::PngRecipe recipe;
        recipe.width = p.width;
        recipe.height = p.height;
        for (Rgba c : p.pixels) recipe.samples.insert(recipe.samples.end(), {c.r, c.g, c.b});
        test_support::PngBytes png = test_support::png_bytes(recipe);
        MemorySource file(png);
        std::vector<mbm::PictureSource> sources{mbm::open_picture(file)};
        ASSERT_FALSE(sources[0].in_bands);
        InOrderSink mbm;
        mbm::write_mbm(sources, std::vector<std::optional<Depth>>{c24}, mbm, test_threads,
                       compressed);
        EXPECT_EQ(compression_of(mbm.bytes(), 0) != 0, shrinks);
        EXPECT_EQ(read_mbm_picture(mbm.bytes(), 0),
                  read_mbm_picture(to_mbm({bmp_of(p)}, {c24}), 0));
    }
}

Picture alpha_picture() {
    return picture(9, 4, [](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t alphas[] = {0, 1, 127, 128, 200, 255, 255, 64, 128};
        return rgba(static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 60), 77,
                    alphas[(x + y) % 9]);
    });
}

TEST(Masks, FollowEachPictureWithItsAlpha) {
    Picture p = alpha_picture();
    Picture opaque = picture(5, 2, flat);
    for (bool eight : {false, true}) {
        SCOPED_TRACE(eight ? "--mask=8" : "--mask");
        MbmOptions options{.compress = false, .mask = mbm::mask_depth(eight)};
        Bytes mbm = to_mbm({bmp_of(p, true), bmp_of(opaque)}, {c24, std::nullopt}, options);
        MemorySource file(mbm);
        mbm::MbmInfo info = mbm::read_mbm_info(file);
        ASSERT_EQ(info.bitmaps.size(), 4u);
        EXPECT_EQ(info.bitmaps[0].depth, c24);
        EXPECT_EQ(info.bitmaps[1].depth, eight ? grey8 : grey1);
        EXPECT_EQ(info.bitmaps[2].depth, c24);
        EXPECT_EQ(info.bitmaps[3].depth, eight ? grey8 : grey1);
        EXPECT_EQ(info.bitmaps[1].width_twips, info.bitmaps[0].width_twips);
        EXPECT_EQ(read_mbm_picture(mbm, 0), read_mbm_picture(to_mbm({bmp_of(p, true)}, {c24}), 0));

        Picture mask = read_mbm_picture(mbm, 1), white = read_mbm_picture(mbm, 3);
        for (std::uint32_t i = 0; i < p.pixels.size(); ++i) {
            std::uint8_t a = p.pixels[i].a, grey = eight ? a : a >= 128 ? 255 : 0;
            EXPECT_EQ(mask.pixels[i], rgba(grey, grey, grey)) << "pixel " << i;
        }
        for (Rgba c : white.pixels) EXPECT_EQ(c, rgba(255, 255, 255));

        // Back: the picture's colours with the mask's grey as alpha.
        MbmSource source{&file, info};
        MemorySink out;
        mbm::write_bmp_with_mask(source, 0, out);
        Picture back = read_bmp_picture(out.bytes());
        for (std::uint32_t i = 0; i < p.pixels.size(); ++i) {
            Rgba want = p.pixels[i];
            if (!eight) want.a = want.a >= 128 ? 255 : 0;
            EXPECT_EQ(back.pixels[i], want) << "pixel " << i;
        }
    }
}

// Larger than the blocks rows are written in, each file written from its
// start to its end.
TEST(Masks, GoBackToAlphaInFilesWrittenFromStartToEnd) {
    Picture tall = picture(301, 1000, [](std::uint32_t x, std::uint32_t y) {
        return rgba(static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y),
                    static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(x * y));
    });
    InOrderSink mbm;
    Bytes bmp_bytes = bmp_of(tall, true);
    MemorySource bmp(bmp_bytes);
    std::vector<mbm::PictureSource> sources{mbm::open_picture(bmp)};
    mbm::write_mbm(sources, std::vector<std::optional<Depth>>{c24}, mbm, test_threads,
                   MbmOptions{.compress = true, .mask = mbm::mask_depth(true)});
    MemorySource file(mbm.bytes());
    MbmSource source{&file, mbm::read_mbm_info(file)};
    InOrderSink back;
    mbm::write_bmp_with_mask(source, 0, back);
    EXPECT_EQ(read_bmp_picture(back.bytes()), tall);
}

TEST(Masks, AreCompressedToo) {
    MbmOptions options{.compress = true, .mask = mbm::mask_depth(false)};
    Bytes mbm = to_mbm({bmp_of(picture(64, 40, flat))}, {c8}, options);
    EXPECT_EQ(compression_of(mbm, 0), mbm::mbm_compression::byte_runs);
    EXPECT_EQ(compression_of(mbm, 1), mbm::mbm_compression::byte_runs);
    for (Rgba c : read_mbm_picture(mbm, 1).pixels) EXPECT_EQ(c, rgba(255, 255, 255));
}

TEST(Masks, FilesThatDoNotPairAreRefusedNamingTheBitmap) {
    MbmBitmapRecipe picture24{.width = 2, .height = 2, .data = Bytes(16)};
    MbmBitmapRecipe mask{.width = 2, .height = 2, .bits = 1, .colour = 0, .data = Bytes(8)};
    MbmBitmapRecipe wide_mask = mask, colour_mask = picture24;
    wide_mask.width = 3;
    const std::pair<std::vector<MbmBitmapRecipe>, std::string> cases[] = {
        {{picture24, mask, picture24}, "bitmap 3: no mask follows it"},
        {{picture24, colour_mask}, "bitmap 2, the mask of bitmap 1, is not greyscale"},
        {{picture24, mask, picture24, wide_mask},
         "bitmap 4, the mask of bitmap 3, is 3 x 2 pixels, not 2 x 2"},
    };
    for (const auto& [bitmaps, message] : cases) {
        Bytes mbm = mbm_bytes(bitmaps);
        MemorySource file(mbm);
        MbmSource source{&file, mbm::read_mbm_info(file)};
        MemorySink out;
        try {
            mbm::write_bmp_with_mask(source, 0, out);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const mbm::FormatError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
}

}  // namespace
