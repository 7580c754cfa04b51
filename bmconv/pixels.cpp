#include "bmconv/pixels.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace bmconv {
namespace {

constexpr std::array<Rgba, 16> make_palette16() {
    constexpr std::uint32_t rgb[16] = {0x000000, 0x555555, 0x800000, 0x808000, 0x008000, 0xFF0000,
                                       0xFFFF00, 0x00FF00, 0x800080, 0x000080, 0x008080, 0xFF00FF,
                                       0x0000FF, 0x00FFFF, 0xAAAAAA, 0xFFFFFF};
    std::array<Rgba, 16> palette{};
    for (int i = 0; i < 16; ++i)
        palette[i] = {static_cast<std::uint8_t>(rgb[i] >> 16),
                      static_cast<std::uint8_t>(rgb[i] >> 8), static_cast<std::uint8_t>(rgb[i]),
                      255};
    return palette;
}

constexpr std::uint8_t grey_extra(int g, int j) {
    return static_cast<std::uint8_t>(51 * g + round_div(51 * (j + 1), 9));
}

// Indexes 0 to 215: the colour cube, index 36 r + 6 g + b, level k showing as
// 51 k. Indexes 216 to 255: eight greys between each pair of cube greys.
constexpr std::array<Rgba, 256> make_palette256() {
    std::array<Rgba, 256> palette{};
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                palette[36 * r + 6 * g + b] = {static_cast<std::uint8_t>(51 * r),
                                               static_cast<std::uint8_t>(51 * g),
                                               static_cast<std::uint8_t>(51 * b), 255};
    for (int g = 0; g < 5; ++g)
        for (int j = 0; j < 8; ++j) {
            std::uint8_t v = grey_extra(g, j);
            palette[216 + 8 * g + j] = {v, v, v, 255};
        }
    return palette;
}

constexpr std::array<Rgba, 16> fixed16 = make_palette16();
constexpr std::array<Rgba, 256> fixed256 = make_palette256();

constexpr int squared(int v) { return v * v; }

constexpr int distance(Rgba a, Rgba b) {
    return squared(a.r - b.r) + squared(a.g - b.g) + squared(a.b - b.b);
}

// The 256-colour palette is searched in two parts. The cube is a product of
// one set of levels per channel, and squared distance is a sum over the
// channels, so its nearest entry is the nearest level in each channel (never
// a tie, as the levels are an odd 51 apart). Among the 40 extra greys q, the
// distance 3 (q - (R + G + B) / 3)^2 + const decides, so the nearest depends
// on R + G + B alone. The nearer of the two wins, the cube (whose indexes are
// all lower) on a tie.
struct Nearest256Tables {
    std::array<std::uint8_t, 256> level{};   // nearest cube level of a channel value
    std::array<std::uint16_t, 256> error{};  // squared distance to that level
    std::array<std::uint8_t, 766> extra{};   // nearest extra grey of R + G + B
};

constexpr Nearest256Tables make_nearest256() {
    Nearest256Tables t;
    for (int v = 0; v < 256; ++v) {
        int k = static_cast<int>(round_div(v, 51));
        t.level[v] = static_cast<std::uint8_t>(k);
        t.error[v] = static_cast<std::uint16_t>(squared(v - 51 * k));
    }
    for (int sum = 0; sum < 766; ++sum) {
        int best = 216;
        for (int i = 217; i < 256; ++i)
            if (squared(3 * fixed256[i].r - sum) < squared(3 * fixed256[best].r - sum)) best = i;
        t.extra[sum] = static_cast<std::uint8_t>(best);
    }
    return t;
}

constexpr Nearest256Tables nearest256_tables = make_nearest256();

// The 16-colour palette is searched through a grid of 32 x 32 x 32 cells,
// each listing the entries that can be nearest to some colour in it: those
// whose least distance to the cell is no more than the smallest greatest
// distance of any entry. Ties stay in the list, and the list keeps index
// order, so a search of the list alone gives the exact answer.
constexpr int cell_size = 8;
constexpr int cells_per_channel = 256 / cell_size;

struct Nearest16Grid {
    std::vector<std::uint16_t> start;  // candidates of cell i: [start[i], start[i + 1])
    std::vector<std::uint8_t> candidates;
};

int cell_of(Rgba c) {
    return (c.r / cell_size * cells_per_channel + c.g / cell_size) * cells_per_channel +
           c.b / cell_size;
}

Nearest16Grid make_grid16() {
    Nearest16Grid grid;
    grid.start.reserve(cells_per_channel * cells_per_channel * cells_per_channel + 1);
    auto least = [](int v, int lo) {
        return v < lo ? lo - v : v > lo + cell_size - 1 ? v - lo - cell_size + 1 : 0;
    };
    auto most = [](int v, int lo) {
        return std::max(std::abs(v - lo), std::abs(v - lo - cell_size + 1));
    };
    for (int r = 0; r < 256; r += cell_size)
        for (int g = 0; g < 256; g += cell_size)
            for (int b = 0; b < 256; b += cell_size) {
                grid.start.push_back(static_cast<std::uint16_t>(grid.candidates.size()));
                int bound = 1 << 30;
                for (Rgba e : fixed16)
                    bound = std::min(bound, squared(most(e.r, r)) + squared(most(e.g, g)) +
                                                squared(most(e.b, b)));
                for (int i = 0; i < 16; ++i) {
                    Rgba e = fixed16[i];
                    int near =
                        squared(least(e.r, r)) + squared(least(e.g, g)) + squared(least(e.b, b));
                    if (near <= bound) grid.candidates.push_back(static_cast<std::uint8_t>(i));
                }
            }
    grid.start.push_back(static_cast<std::uint16_t>(grid.candidates.size()));
    return grid;
}

const Nearest16Grid& grid16() {
    static const Nearest16Grid grid = make_grid16();
    return grid;
}

std::uint8_t nearest16_in(const Nearest16Grid& grid, Rgba c) {
    int cell = cell_of(c);
    const std::uint8_t* candidate = grid.candidates.data() + grid.start[cell];
    const std::uint8_t* end = grid.candidates.data() + grid.start[cell + 1];
    std::uint8_t best = *candidate;
    int best_distance = distance(c, fixed16[best]);
    for (++candidate; candidate != end; ++candidate) {
        int d = distance(c, fixed16[*candidate]);
        if (d < best_distance) {
            best = *candidate;
            best_distance = d;
        }
    }
    return best;
}

// narrow() and widen() as tables, for the bit counts that rows use.
struct Tables {
    std::array<std::array<std::uint8_t, 256>, 9> narrow{};  // [n][v]: 8 bits to n
    std::array<std::array<std::uint8_t, 256>, 9> widen{};   // [n][v]: n bits to 8
};

constexpr Tables make_tables() {
    Tables t;
    for (std::uint32_t n = 1; n <= 8; ++n)
        for (std::uint32_t v = 0; v < 256; ++v) {
            t.narrow[n][v] = static_cast<std::uint8_t>(narrow(v, n));
            if (v < (1u << n)) t.widen[n][v] = widen(v, n);
        }
    return t;
}

constexpr Tables tables = make_tables();

std::uint16_t word_of(Rgba c, std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    return static_cast<std::uint16_t>(tables.narrow[red][c.r] << (green + blue) |
                                      tables.narrow[green][c.g] << blue | tables.narrow[blue][c.b]);
}

Rgba rgb_of(std::uint32_t word, std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    return {tables.widen[red][word >> (green + blue) & ((1u << red) - 1)],
            tables.widen[green][word >> blue & ((1u << green) - 1)],
            tables.widen[blue][word & ((1u << blue) - 1)], 255};
}

// Packs one index of `cell` bits per pixel, cells of 1, 2 or 4 bits sharing
// bytes in the order the packing says. `out` is zero on entry.
template <typename IndexOf>
void pack(std::span<const Rgba> pixels, std::uint32_t cell, Packing packing, std::uint8_t* out,
          IndexOf index_of) {
    if (cell == 8) {
        for (std::size_t x = 0; x < pixels.size(); ++x) out[x] = index_of(pixels[x]);
        return;
    }
    std::uint32_t per_byte = 8 / cell;
    for (std::size_t x = 0; x < pixels.size(); ++x) {
        std::uint32_t slot = static_cast<std::uint32_t>(x % per_byte);
        std::uint32_t shift = packing == Packing::mbm ? slot * cell : 8 - cell - slot * cell;
        out[x / per_byte] |= static_cast<std::uint8_t>(index_of(pixels[x]) << shift);
    }
}

void put_word(std::uint8_t* out, std::uint16_t word) {
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
}

}  // namespace

bool is_mbm_depth(Depth depth) {
    switch (depth.colour) {
        case Colour::grey:
            return depth.bits == 1 || depth.bits == 2 || depth.bits == 4 || depth.bits == 8;
        case Colour::colour:
            return depth.bits == 4 || depth.bits == 8 || depth.bits == 12 || depth.bits == 16 ||
                   depth.bits == 24 || depth.bits == 32;
        case Colour::colour_alpha:
            return depth.bits == 32;
    }
    return false;
}

const std::array<Rgba, 16>& palette16() { return fixed16; }
const std::array<Rgba, 256>& palette256() { return fixed256; }

std::uint8_t nearest16(Rgba c) { return nearest16_in(grid16(), c); }

std::uint8_t nearest256(Rgba c) {
    const Nearest256Tables& t = nearest256_tables;
    int cube = 36 * t.level[c.r] + 6 * t.level[c.g] + t.level[c.b];
    int cube_distance = t.error[c.r] + t.error[c.g] + t.error[c.b];
    std::uint8_t grey = t.extra[c.r + c.g + c.b];
    if (distance(c, fixed256[grey]) < cube_distance) return grey;
    return static_cast<std::uint8_t>(cube);
}

std::uint32_t cell_bits(Depth depth, Packing packing) {
    if (depth.bits == 12) return 16;
    if (depth.bits == 2 && packing == Packing::bmp) return 4;
    return depth.bits;
}

void encode_row(Depth depth, Packing packing, std::span<const Rgba> pixels,
                std::span<std::uint8_t> out) {
    std::uint8_t* o = out.data();
    std::uint32_t cell = cell_bits(depth, packing);
    std::size_t used = (pixels.size() * cell + 7) / 8;
    std::memset(o + (cell < 8 ? 0 : used), 0, out.size() - (cell < 8 ? 0 : used));

    if (depth.colour == Colour::grey) {
        const std::array<std::uint8_t, 256>& level = tables.narrow[depth.bits];
        pack(pixels, cell, packing, o, [&](Rgba c) { return level[luminance(c)]; });
        return;
    }
    switch (depth.bits) {
        case 4:
            pack(pixels, cell, packing, o,
                 [grid = &grid16()](Rgba c) { return nearest16_in(*grid, c); });
            return;
        case 8:
            pack(pixels, cell, packing, o, nearest256);
            return;
        case 12:
            for (Rgba c : pixels) put_word(o, word_of(c, 4, 4, 4)), o += 2;
            return;
        case 16:
            for (Rgba c : pixels) put_word(o, word_of(c, 5, 6, 5)), o += 2;
            return;
        case 24:
            for (Rgba c : pixels) o[0] = c.b, o[1] = c.g, o[2] = c.r, o += 3;
            return;
        case 32: {
            bool alpha = depth.colour == Colour::colour_alpha;
            for (Rgba c : pixels)
                o[0] = c.b, o[1] = c.g, o[2] = c.r, o[3] = alpha ? c.a : 255, o += 4;
            return;
        }
    }
}

void decode_mbm_row(Depth depth, const std::uint8_t* row, std::span<Rgba> pixels) {
    if (depth.bits < 8 || (depth.bits == 8 && depth.colour == Colour::grey)) {
        std::uint32_t bits = depth.bits;
        std::uint32_t per_byte = 8 / bits;
        std::uint32_t mask = (1u << bits) - 1;
        for (std::size_t x = 0; x < pixels.size(); ++x) {
            std::uint32_t v = row[x / per_byte] >> (x % per_byte * bits) & mask;
            if (depth.colour == Colour::grey) {
                std::uint8_t grey = tables.widen[bits][v];
                pixels[x] = {grey, grey, grey, 255};
            } else {
                pixels[x] = fixed16[v];
            }
        }
        return;
    }
    switch (depth.bits) {
        case 8:
            for (Rgba& c : pixels) c = fixed256[*row++];
            return;
        case 12:
            for (Rgba& c : pixels) c = rgb_of(row[0] | row[1] << 8, 4, 4, 4), row += 2;
            return;
        case 16:
            for (Rgba& c : pixels) c = rgb_of(row[0] | row[1] << 8, 5, 6, 5), row += 2;
            return;
        case 24:
            for (Rgba& c : pixels) c = {row[2], row[1], row[0], 255}, row += 3;
            return;
        case 32: {
            bool alpha = depth.colour == Colour::colour_alpha;
            for (Rgba& c : pixels)
                c = {row[2], row[1], row[0], alpha ? row[3] : std::uint8_t{255}}, row += 4;
            return;
        }
    }
}

}  // namespace bmconv
