#include "pixels/pixels.hpp"

#include <algorithm>
#include <cstring>

namespace mbm {
namespace {

Rgba rgb_of(std::uint32_t word, std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    return rgba(channel_tables.widen[red][word >> (green + blue) & ((1u << red) - 1)],
                channel_tables.widen[green][word >> blue & ((1u << green) - 1)],
                channel_tables.widen[blue][word & ((1u << blue) - 1)]);
}

void put_word(std::uint8_t* out, std::uint32_t word) {
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
}

// Packs an index of `cell` bits a pixel; cells of 1, 2 and 4 bits share bytes
// in the order the format says. Each byte is put together before it is
// stored.
template <std::uint32_t cell, typename Item, typename IndexOf>
void put_cells(std::span<const Item> items, RowFormat format, std::uint8_t* out, IndexOf index_of) {
    constexpr std::uint32_t per_byte = 8 / cell;
    const Item* in = items.data();
    std::size_t n = items.size();
    auto shift = [format](std::uint32_t slot) {
        return format == RowFormat::mbm ? slot * cell : 8 - cell - slot * cell;
    };
    for (std::size_t x = 0; x < n; x += per_byte) {
        std::uint32_t byte = 0;
        std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(per_byte, n - x));
        for (std::uint32_t slot = 0; slot < count; ++slot)
            byte |= static_cast<std::uint32_t>(index_of(in[x + slot])) << shift(slot);
        out[x / per_byte] = static_cast<std::uint8_t>(byte);
    }
}

template <typename Item, typename IndexOf>
void encode_cells(std::span<const Item> items, std::uint32_t cell, RowFormat format,
                  std::uint8_t* out, IndexOf index_of) {
    switch (cell) {
        case 1:
            return put_cells<1>(items, format, out, index_of);
        case 2:
            return put_cells<2>(items, format, out, index_of);
        case 4:
            return put_cells<4>(items, format, out, index_of);
        default:
            return put_cells<8>(items, format, out, index_of);
    }
}

// Unpacks MBM cells of `bits` bits, the leftmost pixel in the low bits.
template <std::uint32_t bits, typename ColourOf>
void unpack_cells(const std::uint8_t* row, std::span<Rgba> pixels, ColourOf colour_of) {
    constexpr std::uint32_t per_byte = 8 / bits;
    constexpr std::uint32_t mask = (1u << bits) - 1;
    for (std::size_t x = 0; x < pixels.size(); ++x)
        pixels[x] = colour_of(row[x / per_byte] >> (x % per_byte * bits) & mask);
}

}  // namespace

std::uint32_t cell_bits(Depth depth, RowFormat format) {
    if (depth.bits == 12) return format == RowFormat::mbm ? 16 : 24;
    if (depth.bits == 2 && format == RowFormat::bmp) return 4;
    return depth.bits;
}

void pack_cells(std::span<const std::uint16_t> codes, std::uint32_t cell, RowFormat format,
                std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    std::size_t n = codes.size();
    std::size_t used = cell == 16 ? 2 * n : (n * cell + 7) / 8;
    std::memset(o + used, 0, out.size() - used);
    if (cell == 16) {
        for (std::size_t x = 0; x < n; ++x) put_word(o + 2 * x, codes[x]);
        return;
    }
    encode_cells(codes, cell, format, o, [](std::uint16_t code) { return code; });
}

void encode_row(Depth depth, RowFormat format, std::span<const Rgba> pixels,
                std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    std::size_t n = pixels.size();
    std::uint32_t cell = cell_bits(depth, format);
    std::size_t used = cell < 8 ? 0 : n * (cell / 8);
    std::memset(o + used, 0, out.size() - used);

    if (depth.kind == ColourKind::grey) {
        const std::uint8_t* level = channel_tables.narrow[depth.bits];
        return encode_cells(pixels, cell, format, o, [&](Rgba c) { return level[luminance(c)]; });
    }
    switch (depth.bits) {
        case 4: {
            auto nearest16 = row_kernels(kernel_set_in_use()).nearest16;
            return encode_cells(pixels, cell, format, o,
                                [=](Rgba c) { return nearest16(c.r, c.g, c.b); });
        }
        case 8:
            return encode_cells(pixels, cell, format, o,
                                [](Rgba c) { return nearest256_of(c.r, c.g, c.b); });
        case 12:
            if (format == RowFormat::bmp) {
                // Blue, green, red bytes of the 4-bit channels widened
                // exactly.
                for (std::size_t x = 0; x < n; ++x) {
                    Rgba c = pixels[x];
                    std::uint8_t* p = o + 3 * x;
                    p[0] = static_cast<std::uint8_t>(narrow4(c.b) * widen4_factor);
                    p[1] = static_cast<std::uint8_t>(narrow4(c.g) * widen4_factor);
                    p[2] = static_cast<std::uint8_t>(narrow4(c.r) * widen4_factor);
                }
                return;
            }
            for (std::size_t x = 0; x < n; ++x) {
                Rgba c = pixels[x];
                put_word(o + 2 * x, narrow4(c.r) << 8 | narrow4(c.g) << 4 | narrow4(c.b));
            }
            return;
        case 16:
            for (std::size_t x = 0; x < n; ++x) {
                Rgba c = pixels[x];
                put_word(o + 2 * x, narrow5(c.r) << 11 | narrow6(c.g) << 5 | narrow5(c.b));
            }
            return;
        case 24:
            // Four bytes a pixel, each store overlapping the next pixel's
            // place, but the last.
            for (std::size_t x = 0; x + 1 < n; ++x) std::memcpy(o + 3 * x, &pixels[x], 4);
            std::memcpy(o + 3 * (n - 1), &pixels[n - 1], 3);
            return;
        case 32:
            std::memcpy(o, pixels.data(), 4 * n);
            // Without alpha the fourth byte is 0xFF in MBM files and 0 in
            // BMP files, where any other value would be read as alpha.
            if (depth.kind == ColourKind::colour) {
                std::uint8_t fourth = format == RowFormat::mbm ? 255 : 0;
                for (std::size_t x = 0; x < n; ++x) o[4 * x + 3] = fourth;
            }
            return;
    }
}

void unpack_bgr(const std::uint8_t* row, std::span<Rgba> pixels) {
    std::size_t n = pixels.size();
    // Four bytes a pixel, the fourth replaced by an opaque alpha, but the
    // last, which may end the row.
    for (std::size_t x = 0; x + 1 < n; ++x) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, row + 3 * x, 4);
        bytes[3] = 255;
        std::memcpy(&pixels[x], bytes, 4);
    }
    const std::uint8_t* last = row + 3 * (n - 1);
    pixels[n - 1] = rgba(last[2], last[1], last[0]);
}

void unpack_bgra(const std::uint8_t* row, std::span<Rgba> pixels, bool alpha) {
    std::memcpy(pixels.data(), row, 4 * pixels.size());
    if (!alpha)
        for (Rgba& c : pixels) c.a = 255;
}

void decode_mbm_row(Depth depth, const std::uint8_t* row, std::span<Rgba> pixels) {
    if (depth.kind == ColourKind::grey) {
        const std::uint8_t* grey = channel_tables.widen[depth.bits];
        auto colour_of = [&](std::uint32_t v) { return rgba(grey[v], grey[v], grey[v]); };
        switch (depth.bits) {
            case 1:
                return unpack_cells<1>(row, pixels, colour_of);
            case 2:
                return unpack_cells<2>(row, pixels, colour_of);
            case 4:
                return unpack_cells<4>(row, pixels, colour_of);
            default:
                return unpack_cells<8>(row, pixels, colour_of);
        }
    }
    switch (depth.bits) {
        case 4:
            return unpack_cells<4>(row, pixels, [](std::uint32_t v) { return fixed16[v]; });
        case 8:
            return unpack_cells<8>(row, pixels, [](std::uint32_t v) { return fixed256[v]; });
        case 12:
            for (Rgba& c : pixels) c = rgb_of(row[0] | row[1] << 8, 4, 4, 4), row += 2;
            return;
        case 16:
            for (Rgba& c : pixels) c = rgb_of(row[0] | row[1] << 8, 5, 6, 5), row += 2;
            return;
        case 24:
            return unpack_bgr(row, pixels);
        case 32:
            return unpack_bgra(row, pixels, depth.kind == ColourKind::colour_alpha);
    }
}

}  // namespace mbm
