#include "mbm_runs.hpp"

#include <algorithm>
#include <cstring>

namespace bmconv {
namespace {

constexpr std::size_t most_items = 128;  // in one run or literal of schemes 1, 3, 4, 5
constexpr std::size_t most_words = 16;   // in one run of scheme 2

// Greedy runs over `count` items of `Unit` bytes each, into `out` unless it
// is null; returns their size.
template <std::size_t Unit>
std::size_t encode_items(const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    auto same = [in](std::size_t i, std::size_t j) {
        return std::memcmp(in + i * Unit, in + j * Unit, Unit) == 0;
    };
    std::size_t size = 0, i = 0;
    while (i < count) {
        std::size_t cap = std::min(count, i + most_items);
        std::size_t end = i + 1;
        if (end < count && same(i, end)) {
            while (end < cap && same(i, end)) ++end;
            if (out) {
                out[size] = static_cast<std::uint8_t>(end - i - 1);
                std::memcpy(out + size + 1, in + i * Unit, Unit);
            }
            size += 1 + Unit;
        } else {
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
