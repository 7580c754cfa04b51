// The entry of the 16-colour palette nearest to a colour, by squared RGB
// distance, the lower index on a tie: all 16 distances at once in 16-bit
// lanes, from per-channel tables built at compile time.
//
// The distance to an entry is the sum of one term per channel, each looked
// up by the channel's value as a row of 16 terms, one per entry. No colour is
// further than 20225 from its nearest entry (checked below), so each term is
// capped at 21845: three of them sum to at most 65535 and fit 16 bits. The
// cap changes no answer: the nearest entries keep their exact distance, as
// none of their terms reaches the cap, and every other entry either keeps
// its larger distance or gets at least 21845, which is larger still.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu_features.hpp"

namespace bmconv::nearest16_search {

// The 16-colour palette, as 0xRRGGBB.
constexpr std::uint32_t palette[16] = {0x000000, 0x555555, 0x800000, 0x808000, 0x008000, 0xFF0000,
                                       0xFFFF00, 0x00FF00, 0x800080, 0x000080, 0x008080, 0xFF00FF,
                                       0x0000FF, 0x00FFFF, 0xAAAAAA, 0xFFFFFF};

constexpr int channel(std::uint32_t rgb, int shift) { return static_cast<int>(rgb >> shift & 255); }

constexpr int cap = 65535 / 3;

// The greatest distance from any colour to its nearest entry, found by trying
// all 2^24 colours; the exhaustive test of the search checks it again.
constexpr int farthest = 20225;
static_assert(farthest < cap);

// terms[channel][v][e]: the squared difference between v and entry e in that
// channel (red 0, green 1, blue 2), capped. The red terms carry a bias of
// -32768, so that the sums, which lie in [0, 65535], come out as signed
// 16-bit numbers in the same order, for the signed minimum of SSE2.
struct Terms {
    alignas(32) std::uint16_t rows[3][256][16];
};

constexpr Terms make_terms() {
    Terms t{};
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v)
            for (int e = 0; e < 16; ++e) {
                int d = v - channel(palette[e], 16 - 8 * c);
                int term = d * d < cap ? d * d : cap;
                t.rows[c][v][e] = static_cast<std::uint16_t>(c == 0 ? term - 32768 : term);
            }
    return t;
}

inline constexpr Terms terms = make_terms();

// The index of the nearest entry to the colour (r, g, b).
inline std::uint8_t nearest(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
#if defined(__SSE2__)
    auto row = [](int c, std::uint8_t v, int half) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(terms.rows[c][v]) + half);
    };
    // Distances to entries 0-7 and 8-15, less 32768.
    __m128i low = _mm_add_epi16(_mm_add_epi16(row(0, r, 0), row(1, g, 0)), row(2, b, 0));
    __m128i high = _mm_add_epi16(_mm_add_epi16(row(0, r, 1), row(1, g, 1)), row(2, b, 1));
    // The least of the 16, in every lane.
    __m128i m = _mm_min_epi16(low, high);
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0xB1));
    m = _mm_min_epi16(m, _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, 0xB1), 0xB1));
    // One bit per entry at that distance; the lowest is the answer.
    __m128i equal = _mm_packs_epi16(_mm_cmpeq_epi16(low, m), _mm_cmpeq_epi16(high, m));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(equal));
    return static_cast<std::uint8_t>(std::countr_zero(mask));
#else
    int best = 0, best_distance = 1 << 30;
    for (int e = 0; e < 16; ++e) {
        int d = terms.rows[0][r][e] + 32768 + terms.rows[1][g][e] + terms.rows[2][b][e];
        d &= 0xFFFF;
        if (d < best_distance) best = e, best_distance = d;
    }
    return static_cast<std::uint8_t>(best);
#endif
}

#if defined(BMCONV_CPU_DISPATCH)
// nearest() with all 16 distances in one register and the least of them
// found by the instruction made for that, for processors with AVX2.
__attribute__((target("avx2"))) inline std::uint8_t nearest_avx2(std::uint8_t r, std::uint8_t g,
                                                                 std::uint8_t b) {
    const auto* red = reinterpret_cast<const __m256i*>(terms.rows[0][r]);
    const auto* green = reinterpret_cast<const __m256i*>(terms.rows[1][g]);
    const auto* blue = reinterpret_cast<const __m256i*>(terms.rows[2][b]);
    __m256i biased =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_load_si256(red), _mm256_load_si256(green)),
                         _mm256_load_si256(blue));
    // The distances themselves, unsigned, and the least of them in every lane.
    __m256i distances = _mm256_xor_si256(biased, _mm256_set1_epi16(-32768));
    __m128i halves =
        _mm_min_epu16(_mm256_castsi256_si128(distances), _mm256_extracti128_si256(distances, 1));
    __m256i least = _mm256_broadcastw_epi16(_mm_minpos_epu16(halves));
    // Two bits per entry at that distance; the lowest is the answer.
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(distances, least)));
    return static_cast<std::uint8_t>(std::countr_zero(mask) / 2);
}
#endif

}  // namespace bmconv::nearest16_search
