// Error diffusion: pictures of palette colours come out as without it, a flat
// grey becomes an even mix, bands give the same rows in any order and in
// pairs, and the smallest pictures work.
#include "pixels/dither.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "pipeline/convert.hpp"

namespace {

using namespace mbm;

constexpr Depth dithered_depths[] = {{1, ColourKind::grey},   {2, ColourKind::grey},
                                     {4, ColourKind::grey},   {4, ColourKind::colour},
                                     {8, ColourKind::colour}, {12, ColourKind::colour},
                                     {16, ColourKind::colour}};

std::string name_of(Depth depth) {
    return (depth.kind == ColourKind::grey ? "grey " : "colour ") + std::to_string(depth.bits);
}

using Rows = std::vector<std::vector<std::uint8_t>>;

// A picture, rows top first.
struct Pixels {
    std::uint32_t width, height;
    std::vector<Rgba> at;
    std::span<const Rgba> row(std::uint32_t y) const {
        return {at.data() + std::size_t{y} * width, width};
    }
};

std::vector<std::uint8_t> empty_row(Depth depth, std::uint32_t width) {
    return std::vector<std::uint8_t>(row_bytes(width, cell_bits(depth, RowFormat::mbm)));
}

// The MBM rows of the picture dithered band by band, in order.
Rows dithered(const Pixels& p, Depth depth, DitherWay way = DitherWay::serpentine,
              std::uint32_t band = dither_band_rows, KernelSet set = kernel_set_in_use()) {
    Rows rows;
    std::unique_ptr<BandDitherer> ditherer;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        if (y % band == 0)
            ditherer = std::make_unique<BandDitherer>(depth, p.width, y,
                                                      std::min(band, p.height - y), way, set);
        rows.push_back(empty_row(depth, p.width));
        ditherer->next_row(p.row(y), RowFormat::mbm, rows.back());
    }
    return rows;
}

Rows plain(const Pixels& p, Depth depth) {
    Rows rows;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        rows.push_back(empty_row(depth, p.width));
        encode_row(depth, RowFormat::mbm, p.row(y), rows.back());
    }
    return rows;
}

// A picture of smooth shades with some noise in them: every band has
// errors to carry.
Pixels photo_like(std::uint32_t width, std::uint32_t height) {
    Pixels p{width, height, {}};
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            noise = noise * 1103515245 + 12345;
            auto v = [&](std::uint32_t a) {
                return static_cast<std::uint8_t>(std::min<std::uint32_t>(a + (noise >> 28), 255));
            };
            p.at.push_back(rgba(v(x * 255 / width), v(y * 255 / height),
                                v((x + y) * 127 / (width + height) + 64)));
        }
    return p;
}

TEST(Dither, OnlyTheDepthsThatLoseColour) {
    for (Depth depth : dithered_depths) EXPECT_TRUE(dithers(depth)) << name_of(depth);
    for (Depth depth : {Depth{8, ColourKind::grey}, Depth{24, ColourKind::colour},
                        Depth{32, ColourKind::colour}, Depth{32, ColourKind::colour_alpha}})
        EXPECT_FALSE(dithers(depth)) << name_of(depth);
}

// Every pixel already a colour of the depth: nothing to spread, so the rows
// are those of plain lookup.
TEST(Dither, PicturesOfTheDepthsOwnColoursComeOutUnchanged) {
    for (Depth depth : dithered_depths) {
        Pixels p = photo_like(37, 70);
        for (Rgba& c : p.at) {
            // The colour that plain lookup gives, read back from its row.
            std::vector<std::uint8_t> row = empty_row(depth, 1);
            encode_row(depth, RowFormat::mbm, std::span<const Rgba>(&c, 1), row);
            decode_mbm_row(depth, row.data(), std::span<Rgba>(&c, 1));
        }
        EXPECT_EQ(dithered(p, depth), plain(p, depth)) << name_of(depth);
    }
}

TEST(Dither, FlatMidGreyInTwoLevelsIsAnEvenMix) {
    const std::uint32_t side = 96;
    Pixels p{side, side, std::vector<Rgba>(side * side, rgba(128, 128, 128))};
    Rows rows = dithered(p, {1, ColourKind::grey});
    std::uint32_t white = 0;
    for (std::uint32_t y = 0; y < side; ++y) {
        std::uint32_t in_row = 0;
        for (std::uint32_t x = 0; x < side; ++x) in_row += rows[y][x / 8] >> (x % 8) & 1;
        EXPECT_GT(in_row, 0u) << "row " << y;
        EXPECT_LT(in_row, side) << "row " << y;
        white += in_row;
    }
    EXPECT_NEAR(white, side * side / 2, side * side / 50);
}

// What lets bands go to any thread: each depends on its own rows alone, and
// several dithered together give what each gives alone. Bands of an odd
// number of rows start with rows that run different ways.
TEST(Dither, BandsGiveTheSameRowsInAnyOrderAndTogether) {
    for (std::uint32_t band : {dither_band_rows, 37u})
        for (Depth depth : dithered_depths) {
            Pixels p = photo_like(53, 3 * band + 5);
            Rows expected = dithered(p, depth, DitherWay::serpentine, band);
            EXPECT_NE(expected, plain(p, depth)) << name_of(depth) << ", bands of " << band;
            Rows rows(p.height, empty_row(depth, p.width));
            // Bands 3, 1, 0 and 2 together (3 shorter than the others: the
            // others go on without it), then band 2 again alone, from its start.
            std::vector<BandDitherer> ditherers;
            const std::uint32_t order[] = {3, 1, 0, 2};
            auto first_of = [&](std::uint32_t k) { return k * band; };
            for (std::uint32_t k : order)
                ditherers.emplace_back(depth, p.width, first_of(k),
                                       std::min(band, p.height - first_of(k)));
            for (std::uint32_t i = 0; i < band; ++i) {
                std::vector<BandRow> together;
                for (std::size_t j = 0; j < 4; ++j) {
                    std::uint32_t y = first_of(order[j]) + i;
                    if (y < p.height) together.push_back({&ditherers[j], p.row(y), rows[y]});
                }
                next_rows(together, RowFormat::mbm);
            }
            std::vector<std::uint8_t> again = empty_row(depth, p.width);
            BandDitherer alone(depth, p.width, first_of(2), band);
            for (std::uint32_t i = 0; i < band; ++i) {
                alone.next_row(p.row(first_of(2) + i), RowFormat::mbm, again);
                EXPECT_EQ(again, rows[first_of(2) + i])
                    << name_of(depth) << ", bands of " << band << ", row " << i;
            }
            EXPECT_EQ(rows, expected) << name_of(depth) << ", bands of " << band;
        }
}

// Each kernel set dithers in its own code (SSE2: colour in vector lanes)
// and gives the scalar set's rows, for both ways; the raster way is 1-bit
// grey's alone.
TEST(Dither, EveryKernelSetGivesTheScalarSetsRows) {
    // Bright and dark edges, where the overshoot clamps.
    Pixels p = photo_like(61, 2 * dither_band_rows + 9);
    for (std::uint32_t y = 20; y < 40; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            p.at[y * p.width + x] = x % 9 < 4 ? rgba(255, 255, 250) : rgba(3, 0, 0);
    for (KernelSet set : kernel_sets_here())
        for (Depth depth : dithered_depths)
            for (DitherWay way : {DitherWay::serpentine, DitherWay::raster}) {
                if (way == DitherWay::raster && !dithers_two_ways(depth)) {
                    EXPECT_THROW(BandDitherer(depth, p.width, 0, 1, way, set), std::logic_error);
                    continue;
                }
                EXPECT_EQ(dithered(p, depth, way, dither_band_rows, set),
                          dithered(p, depth, way, dither_band_rows, KernelSet::scalar))
                    << name_of(depth) << ", " << kernel_set_name(set)
                    << (way == DitherWay::raster ? ", raster" : "");
            }
}

TEST(Dither, OnePixelWideAndOnePixelHigh) {
    for (Depth depth : dithered_depths) {
        for (auto [width, height] : {std::pair{1u, 200u}, std::pair{200u, 1u}, std::pair{1u, 1u}}) {
            Pixels p = photo_like(width, height);
            Rows rows = dithered(p, depth);
            ASSERT_EQ(rows.size(), height);
            EXPECT_EQ(rows[0].size(), empty_row(depth, width).size());
        }
    }
    // A column of mid-grey still mixes black and white.
    Pixels column{1, 64, std::vector<Rgba>(64, rgba(128, 128, 128))};
    std::uint32_t white = 0;
    for (const auto& row : dithered(column, {1, ColourKind::grey})) white += row[0] & 1;
    EXPECT_NEAR(white, 32, 2);
}

// Packing with dithering: a BMP file through write_mbm, against the bands
// dithered one after another.

// Picture `p` as a BMP file: 24-bit rows, bottom-up or top-down; or, as its
// colours are few, 8-bit indexes compressed with RLE8 (one run a pixel;
// compressed rows are bottom-up), which are indexed before they are read in
// bands.
fixtures::Bytes bmp_of(const Pixels& p, bool top_down, bool rle8 = false) {
    fixtures::BmpRecipe recipe;
    recipe.width = static_cast<std::int32_t>(p.width);
    recipe.height = static_cast<std::int32_t>(top_down ? -p.height : p.height);
    std::vector<std::vector<std::uint32_t>> rows;
    for (std::uint32_t i = 0; i < p.height; ++i) {
        std::span<const Rgba> row = p.row(top_down ? i : p.height - 1 - i);
        rows.emplace_back();
        for (Rgba c : row) rows.back().push_back(std::uint32_t{c.r} << 16 | c.g << 8 | c.b);
    }
    if (!rle8) {
        recipe.data = fixtures::bmp_rows(24, rows);
        return fixtures::bmp_bytes(recipe);
    }
    recipe.bits = 8;
    recipe.compression = 1;
    for (const auto& row : rows) {
        for (std::uint32_t rgb : row) {
            auto found = std::find_if(recipe.palette.begin(), recipe.palette.end(), [&](Rgba c) {
                return (std::uint32_t{c.r} << 16 | c.g << 8 | c.b) == rgb;
            });
            if (found == recipe.palette.end()) {
                recipe.palette.push_back(rgba(static_cast<std::uint8_t>(rgb >> 16),
                                              static_cast<std::uint8_t>(rgb >> 8),
                                              static_cast<std::uint8_t>(rgb)));
                found = recipe.palette.end() - 1;
            }
            recipe.data.push_back(1);
            recipe.data.push_back(static_cast<std::uint8_t>(found - recipe.palette.begin()));
        }
        recipe.data.insert(recipe.data.end(), {0, 0});
    }
    recipe.data.insert(recipe.data.end(), {0, 1});
    return fixtures::bmp_bytes(recipe);
}

// An MBM file of one bitmap packed from a picture file.
fixtures::Bytes mbm_of(const fixtures::Bytes& picture, std::optional<Depth> depth,
                       const MbmOptions& options, unsigned threads) {
    MemorySource file(picture);
    std::vector<PictureSource> sources{open_picture(file)};
    std::vector<std::optional<Depth>> depths{depth};
    MemorySink sink;
    write_mbm(sources, depths, sink, threads, options);
    return sink.bytes();
}

MbmOptions options_of(bool compress, bool dither) {
    MbmOptions options;
    options.compress = compress;
    options.dither = dither;
    return options;
}

// The pixel data of the first bitmap of an MBM file packed from a picture
// file (BMP or PNG).
fixtures::Bytes packed(const fixtures::Bytes& picture, Depth depth, bool dither, unsigned threads) {
    fixtures::Bytes mbm = mbm_of(picture, depth, options_of(false, dither), threads);
    MemorySource out(mbm);
    MbmBitmap b = read_mbm_info(out).bitmaps.at(0);
    auto start = mbm.begin() + static_cast<std::ptrdiff_t>(b.offset + mbm_bitmap_header_bytes);
    return {start, start + static_cast<std::ptrdiff_t>(mbm_row_bytes(b.width, b.depth) * b.height)};
}

// A PNG file of picture `p`, which is read whole, top-down.
fixtures::Bytes png_of(const Pixels& p) {
    fixtures::Bytes mbm = mbm_of(bmp_of(p, false), std::nullopt, {}, 1);
    MemorySource file(mbm);
    MbmSource source{&file, read_mbm_info(file)};
    MemorySink sink;
    write_png(source, plan_png(source, 0, std::nullopt), sink, 1);
    return sink.bytes();
}

fixtures::Bytes joined(const Rows& rows) {
    fixtures::Bytes all;
    for (const auto& row : rows) all.insert(all.end(), row.begin(), row.end());
    return all;
}

// Large enough for several chunks on several threads; wide enough for bands
// of fewer rows at the widest depths.
Pixels large_photo() { return photo_like(4000, 700); }

// The rows of the picture as packed: for a depth dithered two ways, each
// band as one of the two.
void expect_bands_of(const fixtures::Bytes& rows, const Pixels& p, Depth depth,
                     const std::string& what) {
    std::uint32_t band = dither_band_rows_for(p.width, depth);
    fixtures::Bytes first = joined(dithered(p, depth, DitherWay::serpentine, band));
    if (!dithers_two_ways(depth)) {
        EXPECT_EQ(rows, first) << what;
        return;
    }
    fixtures::Bytes second = joined(dithered(p, depth, DitherWay::raster, band));
    ASSERT_EQ(rows.size(), first.size()) << what;
    std::size_t band_bytes = band * mbm_row_bytes(p.width, depth);
    for (std::size_t at = 0; at < rows.size(); at += band_bytes) {
        auto part = [&](const fixtures::Bytes& b) {
            return fixtures::Bytes(
                b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + band_bytes)));
        };
        EXPECT_TRUE(part(rows) == part(first) || part(rows) == part(second))
            << what << ", band at byte " << at;
    }
}

TEST(DitheredPacking, TheSameBytesOnAnyNumberOfThreads) {
    Pixels p = large_photo();
    fixtures::Bytes bmp = bmp_of(p, false);
    for (Depth depth : dithered_depths) {
        fixtures::Bytes one = packed(bmp, depth, true, 1);
        expect_bands_of(one, p, depth, name_of(depth));
        for (unsigned threads : {2u, 3u, 8u})
            EXPECT_EQ(packed(bmp, depth, true, threads), one)
                << name_of(depth) << ", " << threads << " threads";
    }
}

// 1-bit grey: shades that change down the picture come out better in
// raster order, shades that change along the rows in serpentine order; each
// band keeps the better, whatever the number of threads.
TEST(DitheredPacking, EachBandOfOneBitGreyKeepsTheWayThatStraysLess) {
    constexpr Depth depth{1, ColourKind::grey};
    Pixels down{64, 32, {}}, along{64, 32, {}};
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            auto v = static_cast<std::uint8_t>(y * 255 / 31);
            auto u = static_cast<std::uint8_t>(x * 255 / 63);
            down.at.push_back(rgba(v, v, v));
            along.at.push_back(rgba(u, u, u));
        }
    for (unsigned threads : {1u, 4u}) {
        EXPECT_EQ(packed(bmp_of(down, false), depth, true, threads),
                  joined(dithered(down, depth, DitherWay::raster)));
        EXPECT_EQ(packed(bmp_of(along, false), depth, true, threads),
                  joined(dithered(along, depth)));
    }
    EXPECT_NE(joined(dithered(down, depth, DitherWay::raster)), joined(dithered(down, depth)));
    EXPECT_NE(joined(dithered(along, depth, DitherWay::raster)), joined(dithered(along, depth)));
}

TEST(DitheredPacking, TheSameBytesFromEveryFormOfTheSource) {
    // Few colours, so that the picture fits an 8-bit palette.
    Pixels p = photo_like(300, 150);
    for (Rgba& c : p.at) c = rgba(c.r & 0xE0, c.g & 0xE0, c.b & 0xC0);
    for (Depth depth : dithered_depths) {
        fixtures::Bytes expected = packed(bmp_of(p, false), depth, true, 4);
        EXPECT_NE(expected, packed(bmp_of(p, false), depth, false, 4)) << name_of(depth);
        EXPECT_EQ(packed(bmp_of(p, true), depth, true, 4), expected) << name_of(depth);
        EXPECT_EQ(packed(bmp_of(p, false, true), depth, true, 4), expected) << name_of(depth);
        EXPECT_EQ(packed(png_of(p), depth, true, 4), expected) << name_of(depth);
    }
}

// Compressed, a dithered bitmap unpacks to the same pixels, from a source
// read in bands and from one read whole.
TEST(DitheredPacking, CompressedTheSamePixels) {
    Pixels p = large_photo();
    for (const fixtures::Bytes& source : {bmp_of(p, false), png_of(p)}) {
        for (Depth depth : {Depth{1, ColourKind::grey}, Depth{4, ColourKind::colour},
                            Depth{16, ColourKind::colour}}) {
            fixtures::Bytes plain = mbm_of(source, depth, options_of(false, true), 4);
            fixtures::Bytes runs = mbm_of(source, depth, options_of(true, true), 4);
            EXPECT_EQ(fixtures::read_mbm_picture(runs), fixtures::read_mbm_picture(plain))
                << name_of(depth);
        }
    }
}

TEST(DitheredPacking, DepthsThatLoseNothingAreWrittenAsWithout) {
    Pixels p = photo_like(120, 90);
    fixtures::Bytes bmp = bmp_of(p, false);
    for (Depth depth : {Depth{8, ColourKind::grey}, Depth{24, ColourKind::colour},
                        Depth{32, ColourKind::colour}, Depth{32, ColourKind::colour_alpha}})
        EXPECT_EQ(packed(bmp, depth, true, 4), packed(bmp, depth, false, 4)) << name_of(depth);
}

}  // namespace
