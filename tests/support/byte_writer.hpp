// Little-endian numbers put into and taken out of test files built byte by
// byte, written here apart from the library's own helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline std::uint32_t get16(const Bytes& in, std::size_t at) {
    return in.at(at) | in.at(at + 1) << 8;
}

inline std::uint32_t get32(const Bytes& in, std::size_t at) {
    return get16(in, at) | get16(in, at + 2) << 16;
}

inline void set32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace test_support
