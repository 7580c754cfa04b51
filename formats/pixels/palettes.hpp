// The fixed palettes of 4- and 8-bit colour bitmaps, and how a colour finds
// its entry: the nearest by squared RGB distance, the lower index on a tie,
// alpha playing no part.
//
// This is the one place that says how /c4 and /c8 pick a colour. The
// reference searches nearest16() and nearest256() are here, and so is every
// rule that the row kernels use to work the same answer out in vector lanes,
// each with the check, at compile time, that it gives the same answer.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "pixels/colour.hpp"

namespace mbm {

// The 16-colour palette, as 0xRRGGBB.
constexpr std::uint32_t palette16_rgb[16] = {
    0x000000, 0x555555, 0x800000, 0x808000, 0x008000, 0xFF0000, 0xFFFF00, 0x00FF00,
    0x800080, 0x000080, 0x008080, 0xFF00FF, 0x0000FF, 0x00FFFF, 0xAAAAAA, 0xFFFFFF};

// Channel c (red 0, green 1, blue 2) of a colour 0xRRGGBB.
constexpr int rgb_channel(std::uint32_t rgb, int c) {
    return static_cast<int>(rgb >> (16 - 8 * c) & 255);
}

// The 256-colour palette. Indexes 0 to 215: the colour cube, index
// 36 r + 6 g + b, level k showing as 51 k. Indexes 216 to 255: eight greys
// between each pair of cube greys.
constexpr int cube_levels = 6, cube_step = 51, cube_entries = 216;
constexpr int red_stride = cube_levels * cube_levels, green_stride = cube_levels;
constexpr int greys_between = 8;
static_assert(cube_step * (cube_levels - 1) == 255);
static_assert(cube_entries == cube_levels * cube_levels * cube_levels);
static_assert(cube_entries + greys_between * (cube_levels - 1) == 256);

// Extra grey j (0 to 7) above cube grey g: the eight split the step into
// nine.
constexpr std::uint8_t grey_extra(int g, int j) {
    return static_cast<std::uint8_t>(cube_step * g +
                                     round_div(cube_step * (j + 1), greys_between + 1));
}

constexpr std::array<Rgba, 16> make_palette16() {
    std::array<Rgba, 16> palette{};
    for (int i = 0; i < 16; ++i) {
        auto channel = [&](int c) {
            return static_cast<std::uint8_t>(rgb_channel(palette16_rgb[i], c));
        };
        palette[i] = rgba(channel(0), channel(1), channel(2));
    }
    return palette;
}

constexpr std::array<Rgba, 256> make_palette256() {
    std::array<Rgba, 256> palette{};
    auto level = [](int k) { return static_cast<std::uint8_t>(cube_step * k); };
    for (int r = 0; r < cube_levels; ++r)
        for (int g = 0; g < cube_levels; ++g)
            for (int b = 0; b < cube_levels; ++b)
                palette[red_stride * r + green_stride * g + b] = rgba(level(r), level(g), level(b));
    for (int g = 0; g < cube_levels - 1; ++g)
        for (int j = 0; j < greys_between; ++j) {
            std::uint8_t v = grey_extra(g, j);
            palette[cube_entries + greys_between * g + j] = rgba(v, v, v);
        }
    return palette;
}

inline constexpr std::array<Rgba, 16> fixed16 = make_palette16();
inline constexpr std::array<Rgba, 256> fixed256 = make_palette256();

const std::array<Rgba, 16>& palette16();
const std::array<Rgba, 256>& palette256();

constexpr int squared(int v) { return v * v; }

// ---------------------------------------------------------------------------
// 16 colours.
//
// The distance to an entry is the sum of one term per channel, each looked
// up by the channel's value as a row of 16 terms, one per entry. No colour is
// further than 20225 from its nearest entry (the exhaustive test of the
// search checks it), so each term is capped at 21845: three of them sum to at
// most 65535 and fit 16 bits, which lets vector code hold all 16 distances
// of a colour in 16-bit lanes. The cap changes no answer: the nearest entries
// keep their exact distance, as none of their terms reaches the cap, and
// every other entry either keeps its larger distance or gets at least 21845,
// which is larger still.
constexpr int term_cap = 65535 / 3;
constexpr int farthest16 = 20225;
static_assert(farthest16 < term_cap);

// Red terms carry this bias, so that the sums, which lie in [0, 65535], come
// out as signed 16-bit numbers in the same order, for signed minimums.
constexpr int red_term_bias = -32768;

// rows[channel][v][e]: the capped squared difference between v and entry e
// in that channel, the red ones biased.
struct Nearest16Terms {
    alignas(32) std::uint16_t rows[3][256][16];
};

constexpr Nearest16Terms make_nearest16_terms() {
    Nearest16Terms t{};
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v)
            for (int e = 0; e < 16; ++e) {
                int term = std::min(squared(v - rgb_channel(palette16_rgb[e], c)), term_cap);
                t.rows[c][v][e] = static_cast<std::uint16_t>(c == 0 ? term + red_term_bias : term);
            }
    return t;
}

inline constexpr Nearest16Terms nearest16_terms = make_nearest16_terms();

// The search entry by entry: each entry's distance from the terms, a later
// entry winning only when strictly nearer. The scalar kernel set uses it;
// the SSE2 set works out all 16 distances at once (row_kernels_sse2.cpp).
inline std::uint8_t nearest16_entry_by_entry(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const Nearest16Terms& t = nearest16_terms;
    int best = 0, best_distance = 1 << 30;
    for (int e = 0; e < 16; ++e) {
        int d = (t.rows[0][r][e] - red_term_bias + t.rows[1][g][e] + t.rows[2][b][e]) & 0xFFFF;
        if (d < best_distance) best = e, best_distance = d;
    }
    return static_cast<std::uint8_t>(best);
}

// The levels that the 16-colour palette's channels take, and each entry's
// level in each channel: vector code works out the terms of the five levels
// of each channel, not of all 16 entries.
constexpr int palette16_levels[5] = {0x00, 0x55, 0x80, 0xAA, 0xFF};

struct EntryLevels {
    int of[16][3];
};

constexpr EntryLevels make_entry_levels() {
    EntryLevels levels{};
    for (int e = 0; e < 16; ++e)
        for (int c = 0; c < 3; ++c) {
            levels.of[e][c] = -1;
            for (int l = 0; l < 5; ++l)
                if (palette16_levels[l] == rgb_channel(palette16_rgb[e], c)) levels.of[e][c] = l;
        }
    return levels;
}

inline constexpr EntryLevels entry_levels = make_entry_levels();

constexpr bool every_channel_is_a_level() {
    for (const auto& entry : entry_levels.of)
        for (int level : entry)
            if (level < 0) return false;
    return true;
}
static_assert(every_channel_is_a_level());

// ---------------------------------------------------------------------------
// 256 colours.
//
// The palette is searched in two parts. The cube is a product of one set of
// levels per channel, and squared distance is a sum over the channels, so its
// nearest entry is the nearest level in each channel (never a tie, as the
// levels are an odd 51 apart). For the 40 extra greys q, the distance is
// |c|^2 - 2 q S + 3 q^2 with S = R + G + B, so the nearest depends on S
// alone. The grey wins when it is strictly nearer than the cube's entry
// (whose index is lower): when (|c|^2 - cube distance) + (3 q^2 - 2 q S) < 0.
// Both terms come from tables, each with an index in its low 8 bits.
constexpr int largest_channel_sum = 3 * 255;

struct Nearest256Tables {
    // Per channel value v: (v^2 - its squared distance to the nearest level)
    // * 256 + its part of the cube index. The three parts of the index add up
    // to less than 256, so the sum of a colour's three entries carries the
    // cube index in its low 8 bits.
    std::array<std::int32_t, 256> red{}, green{}, blue{};
    // Per S: (3 q^2 - 2 q S) * 256 + the index of the nearest extra grey q.
    std::array<std::int32_t, largest_channel_sum + 1> grey{};
};

constexpr Nearest256Tables make_nearest256() {
    Nearest256Tables t;
    for (int v = 0; v < 256; ++v) {
        int k = static_cast<int>(round_div(v, cube_step));
        int kept = (v * v - squared(v - cube_step * k)) * 256;
        t.red[v] = kept + red_stride * k;
        t.green[v] = kept + green_stride * k;
        t.blue[v] = kept + k;
    }
    for (int sum = 0; sum <= largest_channel_sum; ++sum) {
        int best = cube_entries;
        for (int i = cube_entries + 1; i < 256; ++i)
            if (squared(3 * fixed256[i].r - sum) < squared(3 * fixed256[best].r - sum)) best = i;
        int q = fixed256[best].r;
        t.grey[sum] = (3 * q * q - 2 * q * sum) * 256 + best;
    }
    return t;
}

inline constexpr Nearest256Tables nearest256_tables = make_nearest256();

// The reference search, in a form that inlines into the loops over rows.
inline std::uint8_t nearest256_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const Nearest256Tables& t = nearest256_tables;
    std::int32_t cube = t.red[r] + t.green[g] + t.blue[b];
    std::int32_t grey = t.grey[r + g + b];
    bool grey_nearer = (cube >> 8) + (grey >> 8) < 0;
    return static_cast<std::uint8_t>(grey_nearer ? grey : cube);
}

// The same worked out in 16-bit lanes instead of looked up. Per channel, the
// nearest cube level is (5 v + 130) >> 8. The nearest extra grey to a sum S:
// with u = max(S, 1) - 1, the greys come in groups of eight, group u / 153 =
// (857 u) >> 17, and in it grey j, the number of the thresholds that
// t = u mod 153 + 1 has reached; each range of 16 t holds at most one.
constexpr MultiplyShift cube_level = {5, 130, 8};
constexpr int sum_step = 3 * cube_step;             // of S between cube greys
constexpr MultiplyShift grey_group = {857, 0, 17};  // u / sum_step
constexpr std::uint8_t grey_thresholds[7] = {26, 43, 61, 77, 94, 112, 128};
constexpr int threshold_range = 16;

struct GreySteps {
    std::uint8_t before[16]{};  // per range of 16 t: thresholds below it
    std::uint8_t last[16]{};    // and the last t short of the one in it
    std::uint8_t above[16]{};   // per j: how far grey j is above its group's 51 g
};

constexpr GreySteps make_grey_steps() {
    GreySteps steps{};
    for (int range = 0; range < 16; ++range) {
        steps.last[range] = 254;  // beyond every t
        for (std::uint8_t threshold : grey_thresholds) {
            if (threshold < threshold_range * range) ++steps.before[range];
            if (threshold / threshold_range == range)
                steps.last[range] = static_cast<std::uint8_t>(threshold - 1);
        }
    }
    for (int j = 0; j < greys_between; ++j) steps.above[j] = grey_extra(0, j);
    return steps;
}

inline constexpr GreySteps grey_steps = make_grey_steps();

constexpr bool lane_rules_are_exact() {
    for (std::uint32_t v = 0; v < 256; ++v)
        if (cube_level(v) != round_div(v, cube_step) ||
            v * cube_level.factor + cube_level.add > 0xFFFF)
            return false;
    for (std::uint32_t sum = 0; sum <= largest_channel_sum; ++sum) {
        std::uint32_t u = std::max(sum, 1u) - 1, group = grey_group(u);
        if (group != u / sum_step) return false;
        std::uint32_t t = u - sum_step * group + 1, range = t / threshold_range;
        std::uint32_t j = grey_steps.before[range] + (t > grey_steps.last[range] ? 1 : 0);
        std::uint32_t index = cube_entries + greys_between * group + j;
        if (j >= greys_between || (nearest256_tables.grey[sum] & 255) != static_cast<int>(index) ||
            cube_step * group + grey_steps.above[j] != fixed256[index].r)
            return false;
    }
    return true;
}
static_assert(lane_rules_are_exact());
// Vector code takes the high 16 bits of the product, then shifts the rest.
static_assert(grey_group.shift >= 16 && grey_group.add == 0);

// The nearest entries to a colour, by the reference searches.
std::uint8_t nearest16(Rgba c);
std::uint8_t nearest256(Rgba c);

}  // namespace mbm
