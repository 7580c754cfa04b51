// MBM files built byte by byte for the loader's tests and fuzz seeds, apart
// from the library's writer: bitmaps as their header fields and data bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "byte_writer.hpp"

namespace mbm_bytes {

using test_support::Bytes;

struct Bitmap {
    std::uint32_t width, height, bits;
    std::uint32_t colour;  // 0 grey, 1 colour, 2 colour with alpha
    Bytes data;            // the pixel data as stored
    std::uint32_t compression = 0;
    std::uint32_t width_twips = 15 * width, height_twips = 15 * height;
};

// The file: its header, the bitmaps one after another, the trailer.
inline Bytes mbm_file(const std::vector<Bitmap>& bitmaps) {
    Bytes body;
    std::vector<std::uint32_t> offsets;
    for (const Bitmap& b : bitmaps) {
        offsets.push_back(20 + static_cast<std::uint32_t>(body.size()));
        for (std::uint32_t v :
             {40 + static_cast<std::uint32_t>(b.data.size()), 40u, b.width, b.height, b.width_twips,
              b.height_twips, b.bits, b.colour, 0u, b.compression})
            test_support::put32(body, v);
        body.insert(body.end(), b.data.begin(), b.data.end());
    }
    Bytes out;
    for (std::uint32_t v :
         {0x10000037u, 0x10000042u, 0u, 0x47396439u, 20 + static_cast<std::uint32_t>(body.size())})
        test_support::put32(out, v);
    out.insert(out.end(), body.begin(), body.end());
    test_support::put32(out, static_cast<std::uint32_t>(offsets.size()));
    for (std::uint32_t offset : offsets) test_support::put32(out, offset);
    return out;
}

}  // namespace mbm_bytes
