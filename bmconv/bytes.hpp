// Little-endian numbers in file headers, and the pieces of messages about
// them, as the BMP and MBM code share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bmconv/io.hpp"

namespace bmconv {

inline std::uint32_t le16(const std::uint8_t* p) { return p[0] | p[1] << 8; }

inline std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void put_le16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_le16(out, v & 0xFFFF);
    put_le16(out, v >> 16);
}

// "0x0000F800"
inline std::string hex(std::uint32_t v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) text += digits[v >> shift & 15];
    return text;
}

[[noreturn]] inline void refuse(const std::string& name, const std::string& reason) {
    throw Error(name + ": " + reason);
}

}  // namespace bmconv
