// PNG files built chunk by chunk for the tests and the fuzz seeds, written
// here apart from the library's own writer: samples of any kind, Adam7
// interlacing, palettes, tRNS and pHYs, and the chunk layer itself, so that
// broken files can be made as well.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

using PngBytes = std::vector<std::uint8_t>;

inline void put_be32(PngBytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_be16(PngBytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void set_be32(PngBytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.at(at + i) = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A chunk: its length, type, data and the CRC of type and data.
inline PngBytes png_chunk(const std::string& type, const PngBytes& data) {
    PngBytes out(12 + data.size());
    set_be32(out, 0, static_cast<std::uint32_t>(data.size()));
    std::copy(type.begin(), type.end(), out.begin() + 4);
    std::copy(data.begin(), data.end(), out.begin() + 8);
    set_be32(out, 8 + data.size(),
             static_cast<std::uint32_t>(crc32(0, &out[4], static_cast<uInt>(4 + data.size()))));
    return out;
}

inline std::uint32_t png_channels(std::uint32_t colour_type) {
    switch (colour_type) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;  // grey, palette
    }
}

struct PngRecipe {
    std::uint32_t width = 1, height = 1;
    std::uint32_t bit_depth = 8, colour_type = 2;
    bool interlaced = false;
    // Sample values, channel by channel, pixel by pixel, top row first.
    std::vector<std::uint32_t> samples;
    PngBytes plte;                                     // PLTE's data, when not empty
    PngBytes trns;                                     // tRNS's data, when not empty
    std::optional<std::array<std::uint32_t, 2>> phys;  // pixels per unit
    std::uint32_t phys_unit = 1;                       // 1: metre
    std::vector<PngBytes> extra;                       // whole chunks, after PLTE
    std::uint32_t idat_pieces = 1;  // the image data split into this many IDAT chunks
};

// The rows of a picture, or of one Adam7 pass, each a filter byte 0 and
// the samples packed big-endian, high bits first below 8 bits.
inline void put_png_rows(const PngRecipe& r, std::uint32_t x0, std::uint32_t y0, std::uint32_t dx,
                         std::uint32_t dy, PngBytes& out) {
    std::uint32_t channels = png_channels(r.colour_type);
    for (std::uint32_t y = y0; y < r.height; y += dy) {
        if (x0 >= r.width) return;
        out.push_back(0);
        std::uint32_t acc = 0, bits = 0;
        for (std::uint32_t x = x0; x < r.width; x += dx)
            for (std::uint32_t c = 0; c < channels; ++c) {
                std::uint32_t v = r.samples.at((std::size_t{y} * r.width + x) * channels + c);
                if (r.bit_depth == 16) {
                    put_be16(out, v);
                } else if (r.bit_depth == 8) {
                    out.push_back(static_cast<std::uint8_t>(v));
                } else {
                    acc = acc << r.bit_depth | v;
                    bits += r.bit_depth;
                    if (bits == 8) out.push_back(static_cast<std::uint8_t>(acc)), acc = bits = 0;
                }
            }
        if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
    }
}

// The image data before compression.
inline PngBytes png_scanlines(const PngRecipe& r) {
    PngBytes out;
    if (!r.interlaced) {
        put_png_rows(r, 0, 0, 1, 1, out);
        return out;
    }
    constexpr std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes) put_png_rows(r, p[0], p[1], p[2], p[3], out);
    return out;
}

inline PngBytes zlib_compressed(const PngBytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    PngBytes out(size);
    compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
    out.resize(size);
    return out;
}

inline PngBytes png_signature_bytes() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }

inline PngBytes png_ihdr(const PngRecipe& r) {
    PngBytes ihdr;
    put_be32(ihdr, r.width);
    put_be32(ihdr, r.height);
    ihdr.insert(ihdr.end(),
                {static_cast<std::uint8_t>(r.bit_depth), static_cast<std::uint8_t>(r.colour_type),
                 0, 0, static_cast<std::uint8_t>(r.interlaced ? 1 : 0)});
    return png_chunk("IHDR", ihdr);
}

// A PNG file of the recipe, with `idat` as its compressed image data.
inline PngBytes png_with_data(const PngRecipe& r, const PngBytes& idat) {
    PngBytes out = png_signature_bytes();
    auto add = [&](const PngBytes& chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); };
    add(png_ihdr(r));
    if (r.phys) {
        PngBytes phys;
        put_be32(phys, (*r.phys)[0]);
        put_be32(phys, (*r.phys)[1]);
        phys.push_back(static_cast<std::uint8_t>(r.phys_unit));
        add(png_chunk("pHYs", phys));
    }
    if (!r.plte.empty()) add(png_chunk("PLTE", r.plte));
    if (!r.trns.empty()) add(png_chunk("tRNS", r.trns));
    for (const PngBytes& chunk : r.extra) add(chunk);
    std::size_t piece = (idat.size() + r.idat_pieces - 1) / r.idat_pieces;
    for (std::size_t at = 0; at < idat.size(); at += piece) {
        std::size_t n = std::min(piece, idat.size() - at);
        add(png_chunk("IDAT", PngBytes(idat.begin() + static_cast<std::ptrdiff_t>(at),
                                       idat.begin() + static_cast<std::ptrdiff_t>(at + n))));
    }
    add(png_chunk("IEND", {}));
    return out;
}

inline PngBytes png_bytes(const PngRecipe& r) {
    return png_with_data(r, zlib_compressed(png_scanlines(r)));
}

}  // namespace test_support
