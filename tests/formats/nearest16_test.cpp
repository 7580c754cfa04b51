// The 16-colour search, in each form this processor can run, against trying
// every entry, for every colour.
#include "nearest16.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace bmconv::nearest16_search;

int distance(int r, int g, int b, std::uint32_t entry) {
    int dr = r - channel(entry, 16), dg = g - channel(entry, 8), db = b - channel(entry, 0);
    return dr * dr + dg * dg + db * db;
}

TEST(Nearest16Search, MatchesBruteForceForEveryColourAndStaysWithinItsBound) {
    std::atomic<long> wrong{0};
    std::atomic<int> first_wrong{-1}, worst{0};
#if defined(BMCONV_CPU_DISPATCH)
    bool avx2 = bmconv::cpu_has_avx2();  // the second form too, where this processor can run it
#endif
    auto check_red = [&](int r) {
        int far = 0;
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                int best = 0, best_distance = distance(r, g, b, palette[0]);
                for (int e = 1; e < 16; ++e) {
                    int d = distance(r, g, b, palette[e]);
                    if (d < best_distance) best = e, best_distance = d;  // the lower index on a tie
                }
                far = std::max(far, best_distance);
                auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
                bool right = nearest(u8(r), u8(g), u8(b)) == best;
#if defined(BMCONV_CPU_DISPATCH)
                if (avx2) right = right && nearest_avx2(u8(r), u8(g), u8(b)) == best;
#endif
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
    EXPECT_EQ(worst, farthest);
}

}  // namespace
