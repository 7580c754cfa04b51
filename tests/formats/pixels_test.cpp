// The colour maths: the fixed palettes, the nearest-entry searches against
// brute force, grey levels and channel rounding, and how rows are packed.
#include "pixels/pixels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"

namespace {

using namespace mbm;

Rgba hex(std::uint32_t rgb) {
    return rgba(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                static_cast<std::uint8_t>(rgb));
}

int distance(Rgba a, Rgba b) {
    return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

// The nearest entry by trying every one; `tie` tells whether another entry is
// as near.
template <std::size_t N>
int brute_force(const std::array<Rgba, N>& palette, Rgba c, bool& tie) {
    int best = 0, best_distance = distance(c, palette[0]);
    tie = false;
    for (std::size_t i = 1; i < N; ++i) {
        int d = distance(c, palette[i]);
        if (d == best_distance) tie = true;
        if (d < best_distance) best = static_cast<int>(i), best_distance = d, tie = false;
    }
    return best;
}

struct Comparison {
    std::atomic<long> colours{0}, ties{0}, wrong{0};
    std::atomic<std::uint32_t> first_wrong{0xFFFFFFFF};
};

// Calls check(r) for every red value r, spread over threads.
template <typename Check>
void every_red(Check check) {
    std::vector<std::thread> threads;
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            for (int r = static_cast<int>(t); r < 256; r += static_cast<int>(count)) check(r);
        });
    for (std::thread& thread : threads) thread.join();
}

template <std::size_t N, typename Nearest>
void compare(Comparison& result, const std::array<Rgba, N>& palette, Nearest nearest, Rgba c) {
    bool tie;
    int expected = brute_force(palette, c, tie);
    ++result.colours;
    if (tie) ++result.ties;
    if (nearest(c) != expected) {
        ++result.wrong;
        result.first_wrong = c.r << 16 | c.g << 8 | c.b;
    }
}

TEST(Palettes, SixteenColoursAreTheFixedOnes) {
    const std::uint32_t expected[16] = {0x000000, 0x555555, 0x800000, 0x808000, 0x008000, 0xFF0000,
                                        0xFFFF00, 0x00FF00, 0x800080, 0x000080, 0x008080, 0xFF00FF,
                                        0x0000FF, 0x00FFFF, 0xAAAAAA, 0xFFFFFF};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(palette16()[i], hex(expected[i])) << "index " << i;
}

TEST(Palettes, TwoHundredFiftySixColoursAreTheCubeAndFortyGreys) {
    const std::array<Rgba, 256>& p = palette256();
    EXPECT_EQ(p[0], hex(0x000000));
    EXPECT_EQ(p[36 * 5 + 6 * 2 + 1], rgba(255, 102, 51));
    EXPECT_EQ(p[215], hex(0xFFFFFF));
    // 51 g + round(51 (j + 1) / 9): 6, 11, 17, 23, 28, 34, 40, 45 above each cube grey.
    const int above[8] = {6, 11, 17, 23, 28, 34, 40, 45};
    for (int g = 0; g < 5; ++g)
        for (int j = 0; j < 8; ++j) {
            auto v = static_cast<std::uint8_t>(51 * g + above[j]);
            EXPECT_EQ(p[216 + 8 * g + j], rgba(v, v, v)) << "index " << 216 + 8 * g + j;
        }
}

TEST(Nearest, SixteenColoursMatchBruteForceForEveryColour) {
    Comparison result;
    every_red([&](int r) {
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b)
                compare(result, palette16(), nearest16,
                        rgba(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                             static_cast<std::uint8_t>(b)));
    });
    EXPECT_EQ(result.colours, 1 << 24);
    EXPECT_GT(result.ties, 0);
    EXPECT_EQ(result.wrong, 0) << "first wrong colour " << std::hex << result.first_wrong;
}

// The nearest cube entry is at most 3 * 25^2 = 1875 away, so wherever one of
// the extra greys q is as near or nearer, and so wherever a tie can be (the
// cube's own nearest entry is unique), the colour lies within that distance of
// (q, q, q), and within it of the grey axis: sum (c - mean)^2 <= 1875. Every
// such colour is checked, and a lattice of every third value elsewhere.
TEST(Nearest, TwoHundredFiftySixColoursMatchBruteForceNearGreysAndOnALattice) {
    Comparison result;
    every_red([&](int r) {
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                int sum = r + g + b;
                int spread = (3 * r - sum) * (3 * r - sum) + (3 * g - sum) * (3 * g - sum) +
                             (3 * b - sum) * (3 * b - sum);  // 9 * sum (c - mean)^2
                bool on_lattice = r % 3 == 0 && g % 3 == 0 && b % 3 == 0;
                if (spread > 9 * 1875 && !on_lattice) continue;
                compare(result, palette256(), nearest256,
                        rgba(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                             static_cast<std::uint8_t>(b)));
            }
    });
    EXPECT_GT(result.colours, 2'000'000);
    EXPECT_GT(result.ties, 0);
    EXPECT_EQ(result.wrong, 0) << "first wrong colour " << std::hex << result.first_wrong;
}

// The row kernels that pack 24-bit BMP rows into 4- and 8-bit colour, which
// may work the search out in vector lanes, agree with the search for every
// colour, in every kernel set this processor can run.
TEST(Nearest, ColourRowsAgreeWithTheSearchForEveryColourInEveryKernelSet) {
    struct Case {
        std::uint32_t bits;
        std::uint8_t (*search)(Rgba);
    };
    for (KernelSet set : kernel_sets_here())
        for (Case c : {Case{4, nearest16}, Case{8, nearest256}}) {
            RowBytesFn pack = bgr_to_mbm_row({c.bits, ColourKind::colour}, row_kernels(set));
            std::atomic<long> wrong{0};
            every_red([&](int r) {
                std::vector<std::uint8_t> bgr(3 * 65536), cells(65536 * c.bits / 8);
                for (int i = 0; i < 65536; ++i) {
                    bgr[3 * i] = static_cast<std::uint8_t>(i);
                    bgr[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
                    bgr[3 * i + 2] = static_cast<std::uint8_t>(r);
                }
                pack(bgr.data(), 65536, cells);
                for (int i = 0; i < 65536; ++i) {
                    std::uint32_t bit = i * c.bits;
                    int index = cells[bit / 8] >> bit % 8 & ((1 << c.bits) - 1);
                    if (index != c.search(rgba(static_cast<std::uint8_t>(r),
                                               static_cast<std::uint8_t>(i >> 8),
                                               static_cast<std::uint8_t>(i))))
                        ++wrong;
                }
            });
            EXPECT_EQ(wrong, 0) << c.bits << " bits, " << kernel_set_name(set) << " kernels";
        }
}

TEST(Nearest, TiesGoToTheLowerIndex) {
    struct Case {
        std::uint32_t rgb;
        int index;
    };
    // Half-way between two entries of the 16-colour palette.
    for (Case c : {Case{0x400000, 0}, {0x804000, 2}, {0x959555, 3}, {0x559595, 10}})
        EXPECT_EQ(nearest16(hex(c.rgb)), c.index) << std::hex << c.rgb;
    // (3, 3, 3) is as near to black (0) as to the grey 6 (216).
    EXPECT_EQ(nearest256(rgba(3, 3, 3)), 0);
    // A colour in the palette maps to itself.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(nearest256(palette256()[i]), i);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(nearest16(palette16()[i]), i);
}

TEST(Grey, LuminanceAndLevelsRoundHalvesUp) {
    EXPECT_EQ(luminance(rgba(255, 255, 255)), 255);
    EXPECT_EQ(luminance(rgba(255, 0, 0)), 76);   // 76.245
    EXPECT_EQ(luminance(rgba(0, 255, 0)), 150);  // 149.685
    EXPECT_EQ(luminance(rgba(0, 0, 250)), 29);   // 28.5 exactly
    EXPECT_EQ(narrow(42, 2), 0u);                // 0.494
    EXPECT_EQ(narrow(43, 2), 1u);                // 0.506
    EXPECT_EQ(narrow(127, 1), 0u);
    EXPECT_EQ(narrow(128, 1), 1u);
    EXPECT_EQ(widen(1, 2), 85);
    EXPECT_EQ(widen(1, 4), 17);
    EXPECT_EQ(widen(1, 5), 8);       // 8.226
    EXPECT_EQ(widen(2, 5), 16);      // 16.452
    EXPECT_EQ(widen(3, 6), 12);      // 12.14
    EXPECT_EQ(widen(511, 10), 127);  // 127.37
}

// Every 12- and 16-bit word comes back the same through 8-bit channels.
TEST(Channels, WordsSurviveATripThroughEightBits) {
    for (std::uint32_t bits : {12u, 16u}) {
        std::uint32_t words = bits == 12 ? 4096 : 65536;
        std::vector<std::uint8_t> row(2 * words), again(2 * words);
        for (std::uint32_t w = 0; w < words; ++w) row[2 * w] = w & 0xFF, row[2 * w + 1] = w >> 8;
        std::vector<Rgba> pixels(words);
        Depth depth{bits, ColourKind::colour};
        decode_mbm_row(depth, row.data(), pixels);
        encode_row(depth, RowFormat::mbm, pixels, again);
        EXPECT_EQ(row, again) << bits << " bits";
    }
}

struct CellCase {
    std::string name;
    Depth depth;
    RowFormat format;
    std::vector<Rgba> pixels;
    std::vector<std::uint8_t> bytes;
};

class RowPacking : public testing::TestWithParam<CellCase> {};

TEST_P(RowPacking, PutsPixelsWhereTheFormatSays) {
    const CellCase& c = GetParam();
    std::vector<std::uint8_t> out(c.bytes.size(), 0xEE);
    encode_row(c.depth, c.format, c.pixels, out);
    EXPECT_EQ(out, c.bytes);
    if (c.format == RowFormat::mbm) {
        std::vector<Rgba> back(c.pixels.size());
        decode_mbm_row(c.depth, c.bytes.data(), back);
        std::vector<std::uint8_t> again(c.bytes.size());
        encode_row(c.depth, c.format, back, again);
        EXPECT_EQ(again, c.bytes);
    }
}

const Rgba W = rgba(255, 255, 255), K = rgba(0, 0, 0), G1 = rgba(85, 85, 85),
           G2 = rgba(170, 170, 170), R = rgba(255, 0, 0), B = rgba(0, 0, 255);

INSTANTIATE_TEST_SUITE_P(
    Rows, RowPacking,
    testing::Values(
        // Leftmost pixel in the low bits for MBM, in the high bits for BMP.
        CellCase{"grey1_mbm",
                 {1, ColourKind::grey},
                 RowFormat::mbm,
                 {W, K, K, W, W, K, K, K, W},
                 {0x19, 0x01, 0, 0}},
        CellCase{"grey1_bmp",
                 {1, ColourKind::grey},
                 RowFormat::bmp,
                 {W, K, K, W, W, K, K, K, W},
                 {0x98, 0x80, 0, 0}},
        CellCase{"grey2_mbm",
                 {2, ColourKind::grey},
                 RowFormat::mbm,
                 {K, G1, G2, W, W},
                 {0xE4, 0x03, 0, 0}},
        // 2-bit grey in 4-bit cells in a BMP.
        CellCase{"grey2_bmp",
                 {2, ColourKind::grey},
                 RowFormat::bmp,
                 {K, G1, G2, W, W},
                 {0x01, 0x23, 0x30, 0}},
        CellCase{
            "colour4_mbm", {4, ColourKind::colour}, RowFormat::mbm, {R, B, W}, {0xC5, 0x0F, 0, 0}},
        CellCase{
            "colour4_bmp", {4, ColourKind::colour}, RowFormat::bmp, {R, B, W}, {0x5C, 0xF0, 0, 0}},
        CellCase{"colour8",
                 {8, ColourKind::colour},
                 RowFormat::mbm,
                 {R, B, W, K, G2},
                 {180, 5, 215, 0, 242, 0, 0, 0}},
        CellCase{"grey8", {8, ColourKind::grey}, RowFormat::mbm, {R, W}, {76, 255, 0, 0}},
        CellCase{"colour12",
                 {12, ColourKind::colour},
                 RowFormat::mbm,
                 {R, rgba(17, 34, 51)},
                 {0x00, 0x0F, 0x23, 0x01}},
        CellCase{"colour16",
                 {16, ColourKind::colour},
                 RowFormat::mbm,
                 {R, rgba(8, 4, 8)},
                 {0x00, 0xF8, 0x21, 0x08}},
        CellCase{"colour24",
                 {24, ColourKind::colour},
                 RowFormat::mbm,
                 {rgba(1, 2, 3), rgba(4, 5, 6)},
                 {3, 2, 1, 6, 5, 4, 0, 0}},
        CellCase{"colour32",
                 {32, ColourKind::colour},
                 RowFormat::mbm,
                 {rgba(1, 2, 3, 4)},
                 {3, 2, 1, 255}},
        CellCase{"alpha32",
                 {32, ColourKind::colour_alpha},
                 RowFormat::mbm,
                 {rgba(1, 2, 3, 4)},
                 {3, 2, 1, 4}}),
    fixtures::case_name<CellCase>);

// The row kernels of every set this processor can run (from 24- and 32-bit
// BMP rows, and back from MBM rows), whose vector forms take the leading
// groups of pixels and scalar loops the rest, give what going through pixels
// gives, for every width up to past several groups and every colour kind,
// also in place where they may be. Rows sit at the end of their buffer, so
// that a read past the row would be caught by the sanitizers.
TEST(RowBytes, DirectRowsMatchRowsThroughPixelsInEveryKernelSet) {
    const Depth depths[] = {
        {1, ColourKind::grey},    {2, ColourKind::grey},         {4, ColourKind::grey},
        {8, ColourKind::grey},    {4, ColourKind::colour},       {8, ColourKind::colour},
        {12, ColourKind::colour}, {16, ColourKind::colour},      {24, ColourKind::colour},
        {32, ColourKind::colour}, {32, ColourKind::colour_alpha}};
    std::uint32_t seed = 12345;
    auto next_byte = [&] {
        seed = seed * 1103515245 + 12345;
        return static_cast<std::uint8_t>(seed >> 16);
    };
    for (KernelSet set : kernel_sets_here()) {
        const RowKernels& kernels = row_kernels(set);
        for (Depth depth : depths) {
            for (std::uint32_t width = 1; width <= 80; ++width) {
                SCOPED_TRACE(std::string(kernel_set_name(set)) + " kernels, " +
                             std::to_string(depth.bits) + " bits, kind " +
                             std::to_string(static_cast<int>(depth.kind)) + ", width " +
                             std::to_string(width));
                std::vector<std::uint8_t> bgr(3 * width);
                for (std::uint8_t& b : bgr) b = next_byte();
                std::vector<Rgba> pixels(width);
                unpack_bgr(bgr.data(), pixels);
                std::vector<std::uint8_t> expected(
                    row_bytes(width, cell_bits(depth, RowFormat::mbm)));
                encode_row(depth, RowFormat::mbm, pixels, expected);
                std::vector<std::uint8_t> mbm(expected.size(), 0xEE);
                bgr_to_mbm_row(depth, kernels)(bgr.data(), width, mbm);
                ASSERT_EQ(mbm, expected) << "packing";

                // The MBM row read back as a BMP row.
                std::vector<Rgba> back(width);
                decode_mbm_row(depth, mbm.data(), back);
                std::vector<std::uint8_t> bmp_expected(
                    row_bytes(width, cell_bits(depth, RowFormat::bmp)));
                encode_row(depth, RowFormat::bmp, back, bmp_expected);
                std::vector<std::uint8_t> bmp(bmp_expected.size(), 0xEE);
                RowBytesFn to_bmp = mbm_to_bmp_row(depth, kernels);
                to_bmp(mbm.data(), width, bmp);
                ASSERT_EQ(bmp, bmp_expected) << "unpacking";
                if (to_bmp.in_place) {
                    std::vector<std::uint8_t> row = mbm;
                    to_bmp(row.data(), width, row);
                    ASSERT_EQ(row, bmp_expected) << "unpacking in place";
                }

                // 32-bit BMP rows, the fourth byte alpha or not.
                for (bool alpha : {false, true}) {
                    RowBytesFn from_bgra = bgra_to_mbm_row(depth, alpha, kernels);
                    if (!from_bgra) continue;
                    std::vector<std::uint8_t> bgra(4 * width);
                    for (std::uint8_t& b : bgra) b = next_byte();
                    unpack_bgra(bgra.data(), pixels, alpha);
                    encode_row(depth, RowFormat::mbm, pixels, expected);
                    std::vector<std::uint8_t> packed(expected.size(), 0xEE);
                    from_bgra(bgra.data(), width, packed);
                    ASSERT_EQ(packed, expected) << "packing 32-bit pixels, alpha " << alpha;
                }
            }
        }
    }
}

}  // namespace
