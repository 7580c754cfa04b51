#include "pixels/dither.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "bytes/thread_buffers.hpp"
#include "files/mbm.hpp"
#include "pixels/dither_rows.hpp"

namespace mbm {
namespace {

// The functions of a kernel set that dither rows of a depth in a way.
const DitherRowsFns& rows_fns(Depth depth, DitherWay way, const RowKernels& kernels) {
    if (way == DitherWay::raster) {
        if (!dithers_two_ways(depth))
            throw std::logic_error("only 1-bit grey is dithered in raster order");
        return kernels.floyd_steinberg_grey1_rows;
    }
    static constexpr Depth order[dithered_depth_count] = {
        {1, ColourKind::grey},   {2, ColourKind::grey},   {4, ColourKind::grey},
        {4, ColourKind::colour}, {8, ColourKind::colour}, {12, ColourKind::colour},
        {16, ColourKind::colour}};
    for (int i = 0; i < dithered_depth_count; ++i)
        if (order[i] == depth) return kernels.sierra_lite_rows[i];
    throw std::logic_error("a depth that is not dithered");
}

// How far a way of dithering a band's rows strays from them, as the eye sees
// it at reading distance: the luminance error of each pixel (what the pixel
// has less the grey chosen), blurred with a Gaussian of sigma 1.5 pixels
// (weights in 1024ths, mirrored at the band's edges and the row's ends),
// then its absolute values summed. Rows come one at a time; a blurred row is
// summed as soon as the rows below it that it needs are in.
constexpr int blur_reach = 5;
constexpr std::array<int, 2 * blur_reach + 1> blur_weights = {1,   8,   37, 112, 218, 272,
                                                              218, 112, 37, 8,   1};

// Index i mirrored into 0 to n - 1: ... b a | a b ... z | z y ...
int mirrored(int i, int n) {
    i %= 2 * n;
    if (i < 0) i += 2 * n;
    return i < n ? i : 2 * n - 1 - i;
}

struct BandError {
    int width = 0, rows = 0, seen = 0;
    std::vector<std::int16_t> errors;  // one row, before blurring
    // The last rows blurred along, in 64ths of a level, a ring of
    // 2 * reach + 1: 16-bit values, which the processor multiplies fast.
    std::vector<std::int16_t> blurred;
    std::uint64_t sum = 0;
};

BandError band_error(std::uint32_t width, std::uint32_t rows) {
    BandError e;
    e.width = static_cast<int>(width);
    e.rows = static_cast<int>(rows);
    e.errors.resize(width);
    e.blurred.resize(std::size_t{width} * blur_weights.size());
    return e;
}

void sum_blurred_row(BandError& e, int y) {
    const int ring = static_cast<int>(blur_weights.size());
    const std::int16_t* from[blur_weights.size()];
    for (int t = -blur_reach; t <= blur_reach; ++t)
        from[t + blur_reach] =
            e.blurred.data() + static_cast<std::size_t>(mirrored(y + t, e.rows) % ring) * e.width;
    // At most 255 times 64 times 1024: within 32 bits.
    std::uint64_t sum = 0;
    for (int x = 0; x < e.width; ++x) {
        std::int32_t v = 0;
        for (std::size_t t = 0; t < blur_weights.size(); ++t)
            v += static_cast<std::int16_t>(blur_weights[t]) * from[t][x];
        sum += static_cast<std::uint32_t>(v < 0 ? -v : v);
    }
    e.sum += sum;
}

// The band's next row: its pixels and the MBM row of greys of `bits` chosen.
void add_row(BandError& e, std::span<const Rgba> pixels, std::span<const std::uint8_t> row,
             std::uint32_t bits) {
    const std::uint32_t mask = (1u << bits) - 1;
    for (int x = 0; x < e.width; ++x) {
        std::uint32_t at = static_cast<std::uint32_t>(x) * bits;
        std::uint32_t level = row[at / 8] >> (at % 8) & mask;
        e.errors[x] = static_cast<std::int16_t>(luminance(pixels[x]) - widen(level, bits));
    }
    std::int16_t* along =
        e.blurred.data() +
        static_cast<std::size_t>(e.seen % static_cast<int>(blur_weights.size())) * e.width;
    auto blur_at = [&](int x, auto index) {
        std::int32_t v = 0;
        for (int t = -blur_reach; t <= blur_reach; ++t)
            v += blur_weights[t + blur_reach] * e.errors[index(x + t)];
        along[x] = static_cast<std::int16_t>(v >> 4);
    };
    auto mirror = [&](int i) { return mirrored(i, e.width); };
    auto inside = [](int i) { return i; };
    int edge = std::min(blur_reach, e.width);
    for (int x = 0; x < edge; ++x) blur_at(x, mirror);
    for (int x = edge; x < e.width - blur_reach; ++x) blur_at(x, inside);
    for (int x = std::max(edge, e.width - blur_reach); x < e.width; ++x) blur_at(x, mirror);
    ++e.seen;
    if (e.seen > blur_reach) sum_blurred_row(e, e.seen - 1 - blur_reach);
    if (e.seen == e.rows)
        for (int y = std::max(0, e.rows - blur_reach); y < e.rows; ++y) sum_blurred_row(e, y);
}

}  // namespace

std::uint32_t dither_band_rows_for(std::uint32_t width, Depth depth) {
    constexpr std::uint64_t most_band_bytes = std::uint64_t{64} << 10;  // see the header
    std::uint64_t rows = most_band_bytes / std::max<std::uint64_t>(mbm_row_bytes(width, depth), 1);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rows, 16, dither_band_rows));
}

bool dithers(Depth depth) {
    if (depth.kind == ColourKind::grey)
        return depth.bits == 1 || depth.bits == 2 || depth.bits == 4;
    return depth.kind == ColourKind::colour &&
           (depth.bits == 4 || depth.bits == 8 || depth.bits == 12 || depth.bits == 16);
}

BandDitherer::BandDitherer(Depth depth, std::uint32_t width, std::uint32_t first_row,
                           std::uint32_t rows, DitherWay way, KernelSet set)
    : depth_(depth),
      width_(width),
      row_(first_row),
      end_(first_row + rows),
      serpentine_(way == DitherWay::serpentine),
      // Two rows each way for 2-bit grey (lower there on every photo
      // measured), one for the others.
      rows_per_turn_(depth.kind == ColourKind::grey && depth.bits == 2 ? 2 : 1),
      rows_fns_(&rows_fns(depth, way, row_kernels(set))),
      codes_(width) {
    std::size_t channels = depth.kind == ColourKind::grey ? 1 : 3;
    for (auto& errors : errors_) errors.assign((width + 2 * dither_margin) * channels, 0);
}

RowWork BandDitherer::work(std::span<const Rgba> pixels, RowFormat format) {
    // 12-bit colour goes into BMP rows as 24-bit pixels: packed from the
    // colours chosen.
    bool colours = cell_bits(depth_, format) == 24;
    if (colours) chosen_.resize(width_);
    return {pixels.data(),
            {errors_[row_ % 2].data(), errors_[(row_ + 1) % 2].data()},
            codes_.data(),
            colours ? chosen_.data() : nullptr};
}

void BandDitherer::finish_row(RowFormat format, std::span<std::uint8_t> out) {
    // This row's errors are used up: the buffer takes a row further down.
    std::fill(errors_[row_ % 2].begin(), errors_[row_ % 2].end(), 0);
    ++row_;
    std::uint32_t cell = cell_bits(depth_, format);
    if (cell == 24)
        encode_row(depth_, format, chosen_, out);
    else
        pack_cells(codes_, cell, format, out);
}

bool BandDitherer::backwards() const { return serpentine_ && row_ / rows_per_turn_ % 2 == 1; }

// The band's last row spreads its errors along the row alone, where the
// pixels after it make up for them: there is no row below to take them.
bool BandDitherer::last_row() const { return row_ + 1 >= end_; }

void BandDitherer::next_row(std::span<const Rgba> pixels, RowFormat format,
                            std::span<std::uint8_t> out) {
    const RowWork row = work(pixels, format);
    (*rows_fns_)[0](&row, static_cast<int>(width_), backwards(), last_row());
    finish_row(format, out);
}

bool BandDitherer::goes_with(const BandDitherer& other) const {
    return backwards() == other.backwards() && last_row() == other.last_row() &&
           width_ == other.width_ && rows_fns_ == other.rows_fns_;
}

template <std::size_t count>
void BandDitherer::next_rows_of(std::span<const BandRow> rows, RowFormat format) {
    RowWork work[count];
    for (std::size_t i = 0; i < count; ++i)
        work[i] = rows[i].ditherer->work(rows[i].pixels, format);
    const BandDitherer& first = *rows[0].ditherer;
    (*first.rows_fns_)[count == 4 ? 2 : 1](work, static_cast<int>(first.width_), first.backwards(),
                                           first.last_row());
    for (const BandRow& row : rows.first(count)) row.ditherer->finish_row(format, row.out);
}

void next_rows(std::span<const BandRow> rows, RowFormat format) {
    while (!rows.empty()) {
        std::size_t together = 1;
        while (together < std::min<std::size_t>(rows.size(), 4) &&
               rows[together].ditherer->goes_with(*rows[0].ditherer))
            ++together;
        if (together == 4) {
            BandDitherer::next_rows_of<4>(rows, format);
        } else if (together >= 2) {
            BandDitherer::next_rows_of<2>(rows, format);
            together = 2;
        } else {
            rows[0].ditherer->next_row(rows[0].pixels, format, rows[0].out);
        }
        rows = rows.subspan(together);
    }
}

void dither_bands(Depth depth, std::uint32_t width, std::uint32_t height, std::uint32_t band_rows,
                  RowBand rows, const ReadRowsFn& read, const RowPlaceFn& out) {
    constexpr std::uint32_t together = 4;
    // Source rows are read this many of each band at a time, no more than
    // about 256 KiB of pixels for the four (see dither_slice_bytes).
    const std::uint32_t slice = std::clamp<std::uint32_t>(
        static_cast<std::uint32_t>(dither_slice_bytes / (16 * std::uint64_t{std::max(width, 1u)})),
        1, 8);
    thread_local std::vector<Rgba>* pixels_buffer = nullptr;
    std::vector<Rgba>& pixels = thread_buffer(pixels_buffer);
    pixels.resize(std::size_t{together} * slice * width);
    auto at = [&](std::uint32_t band, std::uint32_t i) {
        return std::span<Rgba>(pixels.data() + (std::size_t{band} * slice + i) * width, width);
    };
    // The rows of the other way, where there are two (see dithers_two_ways).
    const bool two_ways = dithers_two_ways(depth);
    const std::size_t row_bytes = mbm_row_bytes(width, depth);
    thread_local std::vector<std::uint8_t>* other_rows_buffer = nullptr;
    std::vector<std::uint8_t>& other_rows = thread_buffer(other_rows_buffer);
    if (two_ways) other_rows.resize(std::size_t{together} * band_rows * row_bytes);
    auto other_row = [&](std::uint32_t band, std::uint32_t i) {
        return std::span<std::uint8_t>(
            other_rows.data() + (std::size_t{band} * band_rows + i) * row_bytes, row_bytes);
    };
    std::uint32_t end = rows.first + rows.count;
    for (std::uint32_t group = rows.first; group < end; group += together * band_rows) {
        std::vector<BandDitherer> ditherers, others;
        std::vector<BandError> errors, other_errors;
        std::vector<std::uint32_t> firsts;
        for (std::uint32_t a = group; a < std::min(end, group + together * band_rows);
             a += band_rows) {
            std::uint32_t count = std::min(band_rows, height - a);
            ditherers.emplace_back(depth, width, a, count);
            if (two_ways) {
                others.emplace_back(depth, width, a, count, DitherWay::raster);
                errors.push_back(band_error(width, count));
                other_errors.push_back(band_error(width, count));
            }
            firsts.push_back(a);
        }
        for (std::uint32_t i = 0; i < band_rows; i += slice) {
            std::vector<BandRow> next, next_other;
            for (std::uint32_t j = 0; j < firsts.size(); ++j) {
                std::uint32_t from = firsts[j] + i;
                std::uint32_t count =
                    std::min({slice, band_rows - i, height - std::min(height, from)});
                if (count == 0) continue;
                read({from, count}, [&](std::uint32_t y, std::span<const Rgba> row) {
                    std::copy(row.begin(), row.end(), at(j, y - from).begin());
                });
            }
            for (std::uint32_t s = 0; s < slice && i + s < band_rows; ++s) {
                next.clear();
                next_other.clear();
                for (std::uint32_t j = 0; j < firsts.size(); ++j) {
                    std::uint32_t y = firsts[j] + i + s;
                    if (y >= std::min(height, firsts[j] + band_rows)) continue;
                    next.push_back({&ditherers[j], at(j, s), out(y)});
                    if (two_ways) next_other.push_back({&others[j], at(j, s), other_row(j, i + s)});
                }
                next_rows(next, RowFormat::mbm);
                if (!two_ways) continue;
                next_rows(next_other, RowFormat::mbm);
                for (std::uint32_t j = 0; j < firsts.size(); ++j) {
                    std::uint32_t y = firsts[j] + i + s;
                    if (y >= std::min(height, firsts[j] + band_rows)) continue;
                    add_row(errors[j], at(j, s), out(y), depth.bits);
                    add_row(other_errors[j], at(j, s), other_row(j, i + s), depth.bits);
                }
            }
        }
        // A tie keeps the first way.
        for (std::uint32_t j = 0; j < errors.size(); ++j) {
            if (other_errors[j].sum >= errors[j].sum) continue;
            for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(errors[j].rows); ++i) {
                auto from = other_row(j, i);
                std::copy(from.begin(), from.end(), out(firsts[j] + i).begin());
            }
        }
    }
}

}  // namespace mbm
