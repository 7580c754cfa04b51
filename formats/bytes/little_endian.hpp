// Little-endian numbers in file headers, as the BMP and MBM code share them,
// and header words as they are shown in messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mbm {

inline std::uint32_t le16(const std::uint8_t* p) { return p[0] | p[1] << 8; }

inline std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store_le16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    store_le16(p, v & 0xFFFF);
    store_le16(p + 2, v >> 16);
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

}  // namespace mbm
