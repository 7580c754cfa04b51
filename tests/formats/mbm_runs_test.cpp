// The run-length encoder of MBM bitmaps: exact encodings of small cases, and
// pictures of every depth whose compressed data the MBM reader expands to
// the same pixels as the uncompressed data.
#include "files/mbm_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.hpp"

namespace {

using fixtures::Bytes;
using fixtures::Depth;
using fixtures::Picture;
using fixtures::Rgba;
using mbm::ColourKind;
using mbm::encode_runs;
using mbm::most_run_bytes;
using mbm::runs_for;
namespace compression = mbm::mbm_compression;

std::optional<Bytes> encoded(std::uint32_t scheme, const Bytes& data) {
    Bytes out(most_run_bytes(data.size()));
    std::optional<std::size_t> size = encode_runs(scheme, data, out.data());
    EXPECT_EQ(encode_runs(scheme, data, nullptr), size) << "the size alone";
    if (!size) return std::nullopt;
    EXPECT_LE(*size, out.size());
    out.resize(*size);
    return out;
}

// The plain greedy encoding, from its rule: two or more equal items in a row
// are a run, the rest literals of up to 128.
Bytes greedy(const Bytes& data, std::size_t unit) {
    std::size_t count = data.size() / unit;
    auto item = [&](std::size_t i) { return data.begin() + static_cast<std::ptrdiff_t>(i * unit); };
    auto same = [&](std::size_t i, std::size_t j) {
        return std::equal(item(i), item(i + 1), item(j));
    };
    Bytes out;
    for (std::size_t i = 0; i < count;) {
        std::size_t n = 1;
        if (i + 1 < count && same(i, i + 1)) {
            while (n < 128 && i + n < count && same(i, i + n)) ++n;
            out.push_back(static_cast<std::uint8_t>(n - 1));
            out.insert(out.end(), item(i), item(i + 1));
        } else {
            while (n < 128 && i + n < count && !(i + n + 1 < count && same(i + n, i + n + 1))) ++n;
            out.push_back(static_cast<std::uint8_t>(256 - n));
            out.insert(out.end(), item(i), item(i + n));
        }
        i += n;
    }
    return out;
}

// 12-bit runs from their rule: each word a run of up to 16 equal values.
Bytes word_runs(const Bytes& data) {
    Bytes out;
    for (std::size_t i = 0; i < data.size();) {
        std::size_t n = 2;
        while (n < 32 && i + n < data.size() && data[i + n] == data[i] &&
               data[i + n + 1] == data[i + 1])
            n += 2;
        out.push_back(data[i]);
        out.push_back(static_cast<std::uint8_t>(data[i + 1] | (n / 2 - 1) << 4));
        i += n;
    }
    return out;
}

TEST(MbmRuns, EncodesRunsAndLiteralsExactly) {
    const std::pair<Bytes, Bytes> byte_cases[] = {
        {{5, 5, 5, 1, 2, 3, 3}, {2, 5, 0xFE, 1, 2, 1, 3}},
        {{7}, {0xFF, 7}},
        {{1, 2}, {0xFE, 1, 2}},
        {{9, 9}, {1, 9}},
        {Bytes(130, 4), {127, 4, 1, 4}},
        {Bytes(129, 4), {127, 4, 0xFF, 4}},
    };
    for (const auto& [data, want] : byte_cases)
        EXPECT_EQ(encoded(compression::byte_runs, data), want);

    // 129 different bytes: a literal of 128 and one of 1.
    Bytes rising(129);
    for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<std::uint8_t>(i);
    Bytes want = rising;
    want.insert(want.begin(), 0x80);
    want.insert(want.end() - 1, 0xFF);
    EXPECT_EQ(encoded(compression::byte_runs, rising), want);

    // Items of 2, 3 and 4 bytes: equal bytes that do not make equal items
    // are literals.
    EXPECT_EQ(encoded(compression::runs_16_bit, {1, 2, 1, 2, 1, 2, 3, 3}),
              (Bytes{2, 1, 2, 0xFF, 3, 3}));
    EXPECT_EQ(encoded(compression::runs_24_bit, {0, 0, 0, 0, 0, 1, 0, 0, 1}),
              (Bytes{0xFF, 0, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(encoded(compression::runs_32_bit, {1, 2, 3, 4, 1, 2, 3, 4}), (Bytes{1, 1, 2, 3, 4}));

    // 12-bit words: each a run of up to 16 of one value.
    Bytes words;
    for (int i = 0; i < 17; ++i) words.insert(words.end(), {0x34, 0x0C});
    words.insert(words.end(), {0x00, 0x00});
    EXPECT_EQ(encoded(compression::runs_12_bit, words), (Bytes{0x34, 0xFC, 0x34, 0x0C, 0, 0}));
}

TEST(MbmRuns, RefusesWhatTheSchemeCannotGiveBackExactly) {
    // 3-byte items over data of a length that is no multiple of 3 (a 1-pixel
    // wide 24-bit bitmap of 1 row: 4 bytes).
    EXPECT_EQ(encoded(compression::runs_24_bit, {1, 2, 3, 0}), std::nullopt);
    EXPECT_EQ(encoded(compression::runs_16_bit, {1, 2, 3}), std::nullopt);
    EXPECT_EQ(encoded(compression::runs_32_bit, {1, 2, 3, 4, 5, 6}), std::nullopt);
    // A 16-bit word with top bits set has no 12-bit run, wherever it is.
    EXPECT_EQ(encoded(compression::runs_12_bit, {0x00, 0x00, 0x00, 0x10}), std::nullopt);
    for (mbm::KernelSet set : mbm::kernel_sets_here())
        for (std::size_t at : {0, 1, 16, 17, 40, 99}) {
            Bytes words(200);
            words[2 * at + 1] = 0x80;
            EXPECT_EQ(encode_runs(compression::runs_12_bit, words, nullptr, mbm::row_kernels(set)),
                      std::nullopt)
                << mbm::kernel_set_name(set) << " kernels, word " << at;
        }
    EXPECT_EQ(encoded(compression::byte_runs, {}), Bytes{});
}

// Pixels with flat stretches that run on past the right edge into the
// padding and into the next row (black rows, whose padding is black too),
// stretches of two, and noise.
Picture test_picture(std::uint32_t width, std::uint32_t height) {
    Picture p = test_support::blank_picture(width, height);
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            noise = noise * 1103515245 + 12345;
            auto n = static_cast<std::uint8_t>(noise >> 16);
            Rgba c;
            switch (y % 4) {
                case 0:  // black to the edge, and beyond
                    c = mbm::opaque_black;
                    break;
                case 1:  // pairs
                    c = mbm::rgba(static_cast<std::uint8_t>(x / 2 * 40), 0, 255);
                    break;
                case 2:  // noise with a flat start
                    c = x < width / 2 ? mbm::rgba(200, 200, 200) : mbm::rgba(n, n ^ 0x5A, 255 - n);
                    break;
                default:  // noise ending in black at the edge
                    c = x + 3 >= width ? mbm::opaque_black : mbm::rgba(n, n, n, n);
                    break;
            }
            p.pixels[y * width + x] = c;
        }
    return p;
}

Bytes mbm_data(const Picture& p, Depth depth) {
    std::size_t row = mbm::mbm_row_bytes(p.width, depth);
    Bytes data(row * p.height);
    for (std::uint32_t y = 0; y < p.height; ++y)
        mbm::encode_row(depth, mbm::RowFormat::mbm,
                        std::span<const Rgba>(&p.pixels[y * p.width], p.width),
                        std::span<std::uint8_t>(&data[y * row], row));
    return data;
}

Picture read_bitmap(const Picture& p, Depth depth, std::uint32_t scheme, const Bytes& data) {
    fixtures::MbmBitmapRecipe b;
    b.width = p.width;
    b.height = p.height;
    b.bits = depth.bits;
    b.colour = static_cast<std::uint32_t>(depth.kind);
    b.compression = scheme;
    b.data = data;
    return fixtures::read_mbm_picture(fixtures::mbm_bytes({b}));
}

TEST(MbmRuns, ExpandToTheUncompressedDataAtEveryDepth) {
    const Depth depths[] = {
        {1, ColourKind::grey},    {2, ColourKind::grey},          {4, ColourKind::grey},
        {8, ColourKind::grey},    {4, ColourKind::colour},        {8, ColourKind::colour},
        {12, ColourKind::colour}, {16, ColourKind::colour},       {24, ColourKind::colour},
        {32, ColourKind::colour}, {32, ColourKind::colour_alpha},
    };
    // Widths that end inside a byte at the small depths, on a word, and long
    // enough for runs and literals of more than 128 items.
    const std::uint32_t widths[] = {1, 3, 5, 7, 9, 13, 32, 33, 300};
    for (Depth depth : depths)
        for (std::uint32_t width : widths) {
            SCOPED_TRACE(std::to_string(depth.bits) + " bits, kind " +
                         std::to_string(static_cast<int>(depth.kind)) + ", width " +
                         std::to_string(width));
            std::uint32_t scheme = runs_for(depth.bits);
            // 6 rows: a whole number of 3-byte items at every width.
            Picture p = test_picture(width, 6);
            Bytes data = mbm_data(p, depth);
            std::optional<Bytes> runs = encoded(scheme, data);
            ASSERT_TRUE(runs);
            Picture want = read_bitmap(p, depth, compression::none, data);
            EXPECT_EQ(read_bitmap(p, depth, scheme, *runs), want);
            if (scheme != compression::runs_12_bit) {
                EXPECT_LE(runs->size(), greedy(data, mbm::run_item_bytes(scheme)).size());
            }

            // Encoded in pieces of whole rows, put together: the same pixels.
            std::size_t row = data.size() / p.height;
            if (row % mbm::run_item_bytes(scheme) != 0) continue;
            Bytes pieces;
            for (std::uint32_t y = 0; y < p.height; y += 2) {
                Bytes two(data.begin() + y * row, data.begin() + (y + 2) * row);
                std::optional<Bytes> part = encoded(scheme, two);
                ASSERT_TRUE(part);
                pieces.insert(pieces.end(), part->begin(), part->end());
            }
            EXPECT_EQ(read_bitmap(p, depth, scheme, pieces), want);
        }
}

// Items in stretches of one value and of values that change, of lengths
// around the limit of 128 and the encoder's groups of 64, and values from a
// few, so that some neighbours are equal by chance.
Bytes stretches(std::size_t unit) {
    const std::size_t lengths[] = {1, 2, 3, 5, 63, 64, 65, 127, 128, 129, 130, 255, 256, 257, 2, 1};
    std::uint32_t noise = 99;
    auto next = [&] {
        noise = noise * 1103515245 + 12345;
        return static_cast<std::uint8_t>(noise >> 16);
    };
    Bytes data;
    for (int round = 0; round < 3; ++round)
        for (std::size_t n : lengths) {
            bool flat = next() % 2 == 0;
            Bytes item(unit);
            for (std::size_t i = 0; i < n; ++i) {
                if (!flat || i == 0)
                    for (std::uint8_t& b : item)
                        b = static_cast<std::uint8_t>(next() % (round + 2));
                data.insert(data.end(), item.begin(), item.end());
            }
        }
    return data;
}

TEST(MbmRuns, EveryKernelSetGivesTheGreedyEncoding) {
    const std::uint32_t schemes[] = {compression::byte_runs, compression::runs_12_bit,
                                     compression::runs_16_bit, compression::runs_24_bit,
                                     compression::runs_32_bit};
    for (mbm::KernelSet set : mbm::kernel_sets_here())
        for (std::uint32_t scheme : schemes) {
            std::size_t unit = mbm::run_item_bytes(scheme);
            Bytes all = stretches(unit);
            if (scheme == compression::runs_12_bit)
                for (std::size_t i = 1; i < all.size(); i += 2) all[i] &= 0x0F;
            // Every length up to 300 items (the groups of 64 items end
            // anywhere in a stretch), and the whole.
            for (std::size_t items = 0; items <= all.size() / unit; ++items) {
                if (items > 300 && items != all.size() / unit) continue;
                SCOPED_TRACE(std::string(mbm::kernel_set_name(set)) + " kernels, scheme " +
                             std::to_string(scheme) + ", " + std::to_string(items) + " items");
                Bytes data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(items * unit));
                const mbm::RowKernels& kernels = mbm::row_kernels(set);
                Bytes out(most_run_bytes(data.size()));
                std::optional<std::size_t> size = encode_runs(scheme, data, out.data(), kernels);
                ASSERT_TRUE(size);
                out.resize(*size);
                Bytes want =
                    scheme == compression::runs_12_bit ? word_runs(data) : greedy(data, unit);
                ASSERT_EQ(out, want);
                ASSERT_EQ(encode_runs(scheme, data, nullptr, kernels), want.size())
                    << "the size alone";
            }
        }
}

TEST(MbmRuns, FlatPicturesShrinkAndNoiseStaysWithinItsBound) {
    // A flat 24-bit picture: one run for each 128 items.
    Bytes flat(3 * 128 * 10, 0x77);
    EXPECT_EQ(encoded(compression::runs_24_bit, flat)->size(), 10u * 4);
    // The worst the greedy rule does on bytes: a single byte then a pair.
    Bytes worst;
    for (int i = 0; i < 300; ++i) worst.insert(worst.end(), {1, 2, 2});
    EXPECT_LE(encoded(compression::byte_runs, worst)->size(), most_run_bytes(worst.size()));
}

}  // namespace
