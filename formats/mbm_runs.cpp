#include "mbm_runs.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bmconv {
namespace {

constexpr std::size_t most_items = 128;  // in one run or literal of schemes 1, 3, 4, 5
constexpr std::size_t most_words = 16;   // in one run of scheme 2

// 8 bytes from p, the first in the lowest bits (one load where the machine
// is little-endian).
std::uint64_t load8(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Whether any of the first 8 / Unit items of `Unit` bytes that v holds is 0.
template <std::size_t Unit>
constexpr bool has_zero_item(std::uint64_t v) {
    if constexpr (Unit == 1) return ((v - 0x0101010101010101) & ~v & 0x8080808080808080) != 0;
    if constexpr (Unit == 2) return ((v - 0x0001000100010001) & ~v & 0x8000800080008000) != 0;
    if constexpr (Unit == 3) return (v & 0xFFFFFF) == 0 || (v & 0xFFFFFF000000) == 0;
    return (v & 0xFFFFFFFF) == 0 || (v >> 32) == 0;
}

// Greedy runs over `count` items of `Unit` bytes each, into `out` unless it
// is null; returns their size. Where 8 bytes hold no change (in a run) or no
// two equal items (in a literal), the items in them are passed over at once.
template <std::size_t Unit>
std::size_t encode_items(const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    constexpr std::size_t items_in_8 = 8 / Unit;
    const std::size_t bytes = count * Unit;
    auto same = [in](std::size_t i, std::size_t j) {
        return std::memcmp(in + i * Unit, in + j * Unit, Unit) == 0;
    };
    // The bytes from item j against those one item further on: all 0 where a
    // run goes on through them, an item of 0 where two equal items start.
    auto shifted = [&](std::size_t j) { return load8(in + j * Unit) ^ load8(in + (j + 1) * Unit); };
    auto fits = [&](std::size_t j) { return (j + 1) * Unit + 8 <= bytes; };
    std::size_t size = 0, i = 0;
    while (i < count) {
        std::size_t cap = std::min(count, i + most_items);
        std::size_t end = i + 1;
        if (end < count && same(i, end)) {
            while (end + items_in_8 <= cap && fits(end - 1) && shifted(end - 1) == 0)
                end += items_in_8;
            while (end < cap && same(i, end)) ++end;
            if (out) {
                out[size] = static_cast<std::uint8_t>(end - i - 1);
                std::memcpy(out + size + 1, in + i * Unit, Unit);
            }
            size += 1 + Unit;
        } else {
            std::size_t last = std::min(cap, count - 1);  // pairs start before it
            while (end + items_in_8 <= last && fits(end) && !has_zero_item<Unit>(shifted(end)))
                end += items_in_8;
            while (end < cap && !(end + 1 < count && same(end, end + 1))) ++end;
            if (out) {
                out[size] = static_cast<std::uint8_t>(256 - (end - i));
                std::memcpy(out + size + 1, in + i * Unit, (end - i) * Unit);
            }
            size += 1 + (end - i) * Unit;
        }
        i = end;
    }
    return size;
}

// Scheme 2: each word a run of 1 to 16 equal 12-bit values.
std::optional<std::size_t> encode_words(const std::uint8_t* in, std::size_t count,
                                        std::uint8_t* out) {
    auto word = [in](std::size_t i) { return std::uint32_t{in[2 * i]} | in[2 * i + 1] << 8; };
    std::size_t size = 0, i = 0;
    while (i < count) {
        std::uint32_t value = word(i);
        if (value > 0x0FFF) return std::nullopt;
        std::size_t end = i + 1, cap = std::min(count, i + most_words);
        while (end < cap && word(end) == value) ++end;
        std::uint32_t coded = static_cast<std::uint32_t>(end - i - 1) << 12 | value;
        if (out) {
            out[size] = static_cast<std::uint8_t>(coded);
            out[size + 1] = static_cast<std::uint8_t>(coded >> 8);
        }
        size += 2;
        i = end;
    }
    return size;
}

}  // namespace

std::uint32_t runs_for(std::uint32_t bits) {
    switch (bits) {
        case 12:
            return mbm_compression::runs_12_bit;
        case 16:
            return mbm_compression::runs_16_bit;
        case 24:
            return mbm_compression::runs_24_bit;
        case 32:
            return mbm_compression::runs_32_bit;
        default:
            return mbm_compression::byte_runs;
    }
}

std::uint32_t run_item_bytes(std::uint32_t compression) {
    static constexpr std::uint32_t bytes[] = {1, 1, 2, 2, 3, 4};
    return bytes[compression];
}

std::optional<std::size_t> encode_runs(std::uint32_t compression,
                                       std::span<const std::uint8_t> data, std::uint8_t* out) {
    std::size_t unit = run_item_bytes(compression);
    if (data.size() % unit != 0) return std::nullopt;
    std::size_t count = data.size() / unit;
    switch (compression) {
        case mbm_compression::byte_runs:
            return encode_items<1>(data.data(), count, out);
        case mbm_compression::runs_12_bit:
            return encode_words(data.data(), count, out);
        case mbm_compression::runs_16_bit:
            return encode_items<2>(data.data(), count, out);
        case mbm_compression::runs_24_bit:
            return encode_items<3>(data.data(), count, out);
        default:
            return encode_items<4>(data.data(), count, out);
    }
}

}  // namespace bmconv
