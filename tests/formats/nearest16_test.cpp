// The 16-colour search, entry by entry, and in the search and the 4-bit
// colour kernel of each kernel set this processor can run, against
// trying every entry, for every colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "pixels/palettes.hpp"
#include "pixels/row_kernels.hpp"

namespace {

using namespace mbm;

int distance(int r, int g, int b, std::uint32_t entry) {
    int dr = r - rgb_channel(entry, 0), dg = g - rgb_channel(entry, 1),
        db = b - rgb_channel(entry, 2);
    return dr * dr + dg * dg + db * db;
}

TEST(Nearest16Search, MatchesBruteForceForEveryColourInEveryKernelSetAndStaysWithinItsBound) {
    std::span<const KernelSet> sets = kernel_sets_here();
    std::atomic<long> wrong{0};
    std::atomic<int> first_wrong{-1}, worst{0};
    // Colours (r, g, b) for one r, as a row of 24-bit pixels, packed by each
    // set's kernel.
    auto check_red = [&](int r) {
        std::vector<std::uint8_t> bgr(3 * 65536);
        for (int i = 0; i < 65536; ++i) {
            bgr[3 * i] = static_cast<std::uint8_t>(i);
            bgr[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
            bgr[3 * i + 2] = static_cast<std::uint8_t>(r);
        }
        std::vector<std::vector<std::uint8_t>> packed;
        for (KernelSet set : sets) {
            packed.emplace_back(65536 / 2);
            bgr_to_mbm_row({4, ColourKind::colour}, row_kernels(set))(bgr.data(), 65536,
                                                                      packed.back());
        }
        int far = 0;
        for (int i = 0; i < 65536; ++i) {
            int g = i >> 8, b = i & 255;
            int best = 0, best_distance = distance(r, g, b, palette16_rgb[0]);
            for (int e = 1; e < 16; ++e) {
                int d = distance(r, g, b, palette16_rgb[e]);
                if (d < best_distance) best = e, best_distance = d;  // the lower index on a tie
            }
            far = std::max(far, best_distance);
            auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
            bool right = nearest16_entry_by_entry(u8(r), u8(g), u8(b)) == best;
            for (KernelSet set : sets)
                right = right && row_kernels(set).nearest16(u8(r), u8(g), u8(b)) == best;
            for (const std::vector<std::uint8_t>& cells : packed)
                right = right && (cells[i / 2] >> (i % 2 * 4) & 15) == best;
            if (!right) {
                ++wrong;
                first_wrong = r << 16 | g << 8 | b;
            }
        }
        int seen = worst.load();
        while (far > seen && !worst.compare_exchange_weak(seen, far)) {
        }
    };
    std::vector<std::thread> threads;
    int count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            for (int r = t; r < 256; r += count) check_red(r);
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0) << "first wrong colour " << std::hex << first_wrong;
    EXPECT_EQ(worst, farthest16);
}

}  // namespace
