// The AVX2 row kernels: 4- and 8-bit colour, sixteen pixels at a time in
// 256-bit registers, the rest by the scalar kernel of the same job.
//
// The functions of this file are built for AVX2 by a region of the file, not
// by a compiler option for all of it: an inline function of a shared header
// built here with AVX2 could be merged by the linker with the copies that run
// on any processor. So every header is included before the region, and
// nothing is defined in it but this file's own functions, in an unnamed
// namespace.
#include "pixels/row_kernel_sets.hpp"

#if defined(__GNUC__) && defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "pixels/palettes.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace mbm {
namespace {

const RowKernels& scalar = scalar_row_kernels;

// Divisions by powers of two, as shifts.
constexpr int range_shift = 4, greys_shift = 3;
static_assert(1 << range_shift == threshold_range && 1 << greys_shift == greys_between);

// Helpers of the AVX2 row functions below, on 16 lanes of 16 bits.
[[gnu::always_inline]] inline __m256i lanes16(int v) {
    return _mm256_set1_epi16(static_cast<short>(v));
}
[[gnu::always_inline]] inline __m256i times(__m256i v, int k) {
    return _mm256_mullo_epi16(v, lanes16(k));
}
[[gnu::always_inline]] inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
[[gnu::always_inline]] inline __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
// The same 16 bytes in both halves, as the byte shuffles work within each.
[[gnu::always_inline]] inline __m256i both_halves(const std::uint8_t* bytes) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}
// One channel of 16 pixels, from the pixels' bytes 0-15 and 24-39 (`low`)
// and 8-23 and 32-47 (`high`).
[[gnu::always_inline]] inline __m256i gather_channel(__m256i low, __m256i high,
                                                     const std::uint8_t* from_low,
                                                     const std::uint8_t* from_high) {
    return _mm256_or_si256(_mm256_shuffle_epi8(low, both_halves(from_low)),
                           _mm256_shuffle_epi8(high, both_halves(from_high)));
}
// The nearest cube level L of each channel value v, and 2 v - L.
[[gnu::always_inline]] inline __m256i cube_level_of(__m256i v) {
    return _mm256_srli_epi16(add(times(v, cube_level.factor), lanes16(cube_level.add)),
                             cube_level.shift);
}
[[gnu::always_inline]] inline __m256i twice_less(__m256i v, __m256i level) {
    return sub(add(v, v), level);
}

// Byte shuffles that put one channel of eight pixels into 16-bit lanes: from
// the first 16 bytes of their 24, and from the 16 from byte 8 on.
// clang-format off
constexpr std::uint8_t no = 0x80;
constexpr std::uint8_t blue_low[16] = {0, no, 3, no, 6, no, 9, no, 12, no, 15, no, no, no, no, no};
constexpr std::uint8_t blue_high[16] = {no, no, no, no, no, no, no, no, no, no, no, no, 10, no, 13, no};
constexpr std::uint8_t green_low[16] = {1, no, 4, no, 7, no, 10, no, 13, no, no, no, no, no, no, no};
constexpr std::uint8_t green_high[16] = {no, no, no, no, no, no, no, no, no, no, 8, no, 11, no, 14, no};
constexpr std::uint8_t red_low[16] = {2, no, 5, no, 8, no, 11, no, 14, no, no, no, no, no, no, no};
constexpr std::uint8_t red_high[16] = {no, no, no, no, no, no, no, no, no, no, 9, no, 12, no, 15, no};
// clang-format on

// The channels of 16 pixels of 24 bits, each in 16-bit lanes: pixels 0-7 in
// the low half, 8-15 in the high one.
struct Channels16 {
    __m256i red, green, blue;
};

[[gnu::always_inline]] inline Channels16 channels_of_16(const std::uint8_t* in) {
    auto load = [](const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    // Bytes 0-15 and 24-39, and 8-23 and 32-47: each half holds what its
    // eight pixels' shuffles take.
    __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(load(in)), load(in + 24), 1);
    __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(load(in + 8)), load(in + 32), 1);
    return {gather_channel(low, high, red_low, red_high),
            gather_channel(low, high, green_low, green_high),
            gather_channel(low, high, blue_low, blue_high)};
}

// bgr_to_colour8 for processors with AVX2, sixteen pixels at a time, eight
// in each half of the registers.
void bgr_to_colour8(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    const __m256i before = both_halves(grey_steps.before), last = both_halves(grey_steps.last),
                  above = both_halves(grey_steps.above);
    const __m256i high_byte_zero = lanes16(0x8000), zero = _mm256_setzero_si256();
    std::uint8_t* o = out.data();
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16, in += 48) {
        auto [r, g, b] = channels_of_16(in);
        // The cube: levels, the entry, and per channel v^2 less the squared
        // distance to the level L, which is L (2 v - L).
        __m256i kr = cube_level_of(r), kg = cube_level_of(g), kb = cube_level_of(b);
        __m256i cube = add(add(times(kr, red_stride), times(kg, green_stride)), kb);
        __m256i lr = times(kr, cube_step), lg = times(kg, cube_step), lb = times(kb, cube_step);
        // The nearest extra grey q, and its term q (3 q - 2 S).
        __m256i sum = add(add(r, g), b);
        __m256i u = sub(_mm256_max_epi16(sum, lanes16(1)), lanes16(1));
        __m256i group = _mm256_srli_epi16(_mm256_mulhi_epu16(u, lanes16(grey_group.factor)),
                                          grey_group.shift - 16);
        __m256i t = add(sub(u, times(group, sum_step)), lanes16(1));
        __m256i range = _mm256_or_si256(_mm256_srli_epi16(t, range_shift), high_byte_zero);
        __m256i j = sub(_mm256_shuffle_epi8(before, range),
                        _mm256_cmpgt_epi16(t, _mm256_shuffle_epi8(last, range)));
        __m256i q = add(times(group, cube_step),
                        _mm256_shuffle_epi8(above, _mm256_or_si256(j, high_byte_zero)));
        __m256i grey_term = sub(times(q, 3), add(sum, sum));
        // The grey wins when the sum of the cube's terms and its own is < 0.
        __m256i r2 = twice_less(r, lr), g2 = twice_less(g, lg), b2 = twice_less(b, lb);
        __m256i total_low = _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_unpacklo_epi16(lr, lg), _mm256_unpacklo_epi16(r2, g2)),
            _mm256_madd_epi16(_mm256_unpacklo_epi16(lb, q), _mm256_unpacklo_epi16(b2, grey_term)));
        __m256i total_high = _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_unpackhi_epi16(lr, lg), _mm256_unpackhi_epi16(r2, g2)),
            _mm256_madd_epi16(_mm256_unpackhi_epi16(lb, q), _mm256_unpackhi_epi16(b2, grey_term)));
        __m256i grey_wins = _mm256_packs_epi32(_mm256_cmpgt_epi32(zero, total_low),
                                               _mm256_cmpgt_epi32(zero, total_high));
        __m256i grey = add(add(_mm256_slli_epi16(group, greys_shift), j), lanes16(cube_entries));
        __m256i index = _mm256_blendv_epi8(cube, grey, grey_wins);
        __m256i bytes = _mm256_packus_epi16(index, index);  // 8 in each half
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x + 8), _mm256_extracti128_si256(bytes, 1));
    }
    scalar.bgr_to_colour8(in, width - x, out.subspan(x));
}

// The distance to entry e from the terms of its levels, as below.
[[gnu::always_inline]] inline __m256i entry_distance(const __m256i (&terms)[3][5], int e) {
    const int* l = entry_levels.of[e];
    return add(add(terms[0][l[0]], terms[1][l[1]]), terms[2][l[2]]);
}

// bgr_to_colour4 for processors with AVX2, sixteen pixels at a time: the
// same capped terms as the reference search (palettes.hpp says why they
// give the exact answer), worked out for the five levels of each channel,
// and summed for each entry in turn, a later entry winning only when
// strictly nearer.
void bgr_to_colour4(const std::uint8_t* in, std::uint32_t width, std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16, in += 48) {
        Channels16 pixels = channels_of_16(in);
        const __m256i channels[3] = {pixels.red, pixels.green, pixels.blue};
        // terms[c][l]: the squared distance from channel c to level l,
        // capped; the red ones biased, so that the sums compare signed.
        __m256i terms[3][5];
        for (int c = 0; c < 3; ++c)
            for (int l = 0; l < 5; ++l) {
                __m256i d = sub(channels[c], lanes16(palette16_levels[l]));
                terms[c][l] = _mm256_min_epu16(_mm256_mullo_epi16(d, d), lanes16(term_cap));
                if (c == 0) terms[c][l] = add(terms[c][l], lanes16(red_term_bias));
            }
        __m256i best = entry_distance(terms, 0), index = _mm256_setzero_si256();
        for (int e = 1; e < 16; ++e) {
            __m256i d = entry_distance(terms, e);
            index = _mm256_blendv_epi8(index, lanes16(e), _mm256_cmpgt_epi16(best, d));
            best = _mm256_min_epi16(best, d);
        }
        // Two indexes a byte, the left pixel's in the low four bits.
        __m256i pairs = _mm256_or_si256(
            _mm256_and_si256(index, _mm256_set1_epi32(0x0F)),
            _mm256_and_si256(_mm256_srli_epi32(index, 12), _mm256_set1_epi32(0xF0)));
        __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(pairs, pairs), pairs);
        auto first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(bytes));
        auto second = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
        std::memcpy(o + x / 2, &first, 4);
        std::memcpy(o + x / 2 + 4, &second, 4);
    }
    scalar.bgr_to_colour4(in, width - x, out.subspan(x / 2));
}

// 12-bit runs, 16 words at a time. Each word's distance d from the start of
// its stretch of equal values (mod 16) comes from the last start before it
// in the group, or from the group before; a word ends a run where the next
// word differs or d is 15 (16 words), and then stands for the d + 1 words up
// to it, with its own value. Those words are packed to the front of each
// half by a byte shuffle from a table.
struct WordShuffles {
    std::uint8_t to_front[256][16];  // of the 8 words of a half, those whose bits are set
    std::uint8_t count[256];
};

constexpr WordShuffles make_word_shuffles() {
    WordShuffles t{};
    for (int bits = 0; bits < 256; ++bits) {
        int n = 0;
        for (int w = 0; w < 8; ++w)
            if (bits >> w & 1) {
                t.to_front[bits][2 * n] = static_cast<std::uint8_t>(2 * w);
                t.to_front[bits][2 * n + 1] = static_cast<std::uint8_t>(2 * w + 1);
                ++n;
            }
        t.count[bits] = static_cast<std::uint8_t>(n);
    }
    return t;
}

constexpr WordShuffles word_shuffles = make_word_shuffles();

// The 16 words at `at`, with the words before and after them there too;
// only the first `lanes` are words to encode. Returns the bytes written.
[[gnu::always_inline]] inline std::size_t word12_group(const std::uint8_t* at, int lanes,
                                                       std::uint8_t* out, __m256i& carry,
                                                       __m256i& values) {
    const __m256i place = _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 2));
    __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    __m256i in_use = _mm256_cmpgt_epi16(lanes16(lanes + 1), place);
    values = _mm256_or_si256(values, _mm256_and_si256(w, in_use));
    // The place (1 to 16) of the last start up to each word, 0 for none.
    __m256i last = _mm256_andnot_si256(_mm256_cmpeq_epi16(w, before), place);
    last = _mm256_max_epu16(last, _mm256_slli_si256(last, 2));
    last = _mm256_max_epu16(last, _mm256_slli_si256(last, 4));
    last = _mm256_max_epu16(last, _mm256_slli_si256(last, 8));
    __m256i low_last =
        _mm256_shuffle_epi8(_mm256_permute2x128_si256(last, last, 0x08), _mm256_set1_epi16(0x0F0E));
    last = _mm256_max_epu16(last, low_last);
    __m256i d = _mm256_blendv_epi8(sub(place, last), add(place, carry),
                                   _mm256_cmpeq_epi16(last, _mm256_setzero_si256()));
    d = _mm256_and_si256(d, lanes16(15));
    carry = _mm256_permutevar8x32_epi32(_mm256_shufflehi_epi16(d, 0xFF), _mm256_set1_epi32(7));
    __m256i ends =
        _mm256_or_si256(_mm256_andnot_si256(_mm256_cmpeq_epi16(w, after), _mm256_set1_epi16(-1)),
                        _mm256_cmpeq_epi16(d, lanes16(15)));
    ends = _mm256_and_si256(ends, in_use);
    auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(ends, ends)));
    std::uint32_t low = bits & 0xFF, high = bits >> 16 & 0xFF;
    std::size_t low_bytes = 2 * word_shuffles.count[low],
                high_bytes = 2 * word_shuffles.count[high];
    if (out) {
        __m256i coded = _mm256_or_si256(w, _mm256_slli_epi16(d, 12));
        auto shuffle = [](__m128i v, std::uint32_t which) {
            return _mm_shuffle_epi8(
                v,
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(word_shuffles.to_front[which])));
        };
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         shuffle(_mm256_castsi256_si128(coded), low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + low_bytes),
                         shuffle(_mm256_extracti128_si256(coded, 1), high));
    }
    return low_bytes + high_bytes;
}

std::size_t word12_runs(const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    __m256i carry = _mm256_setzero_si256(), values = _mm256_setzero_si256();
    std::size_t size = 0;
    for (std::size_t first = 0; first < count; first += 16) {
        if (first > 0 && first + 17 <= count) {
            size += word12_group(in + 2 * first, 16, out ? out + size : nullptr, carry, values);
            continue;
        }
        // The first and the last group from a copy, with a word that no
        // 12-bit value equals before and after the words there are.
        std::uint16_t copy[18];
        std::size_t words = std::min<std::size_t>(17, count - first);
        std::fill(std::begin(copy), std::end(copy), std::uint16_t{0xFFFF});
        if (first > 0) std::memcpy(copy, in + 2 * first - 2, 2);
        std::memcpy(copy + 1, in + 2 * first, 2 * words);
        size += word12_group(reinterpret_cast<const std::uint8_t*>(copy + 1),
                             static_cast<int>(std::min<std::size_t>(16, count - first)),
                             out ? out + size : nullptr, carry, values);
    }
    if (!_mm256_testz_si256(values, lanes16(0xF000))) return no_word12_runs;
    return size;
}

}  // namespace
}  // namespace mbm

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace mbm {

bool add_avx2_row_kernels(RowKernels& k) {
    k.bgr_to_colour4 = converts(bgr_to_colour4);
    k.bgr_to_colour8 = converts(bgr_to_colour8);
    k.word12_runs = word12_runs;
    return true;
}

}  // namespace mbm

#else

namespace mbm {

bool add_avx2_row_kernels(RowKernels&) { return false; }

}  // namespace mbm

#endif
