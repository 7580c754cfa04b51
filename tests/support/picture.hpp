// A picture as the tests compare them: its pixels, top row first.
#pragma once

#include <cstdint>
#include <vector>

#include "pixels/pixels.hpp"

namespace test_support {

using mbm::Rgba;
using mbm::rgba;

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<Rgba> pixels;  // top row first
    Rgba at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
    friend bool operator==(const Picture&, const Picture&) = default;
};

// A picture of the given size, every pixel transparent black.
inline Picture blank_picture(std::uint32_t width, std::uint32_t height) {
    return {width, height, std::vector<Rgba>(std::size_t{width} * height)};
}

}  // namespace test_support
