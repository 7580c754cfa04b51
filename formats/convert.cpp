#include "convert.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

namespace bmconv {
namespace {

constexpr std::uint64_t max_offset = std::numeric_limits<std::uint32_t>::max();

// Large pictures are converted in bands of rows on several threads at once,
// each band with its own buffers of about a megabyte each way; bands hold no
// fewer pixels than this.
constexpr std::uint64_t min_band_pixels = std::uint64_t{1} << 20;

// A picture to convert, and whether and how far it may be split.
struct BandPlan {
    std::uint32_t rows;
    std::uint64_t pixels;
    bool can_split;    // the rows can be read in bands
    unsigned threads;  // at most this many at once
};

// Runs convert(band) over all the rows of a picture: in one band, or in
// several at once when the rows can be read in bands and the picture is large
// enough for that to pay. Rethrows the failure of the first band that failed.
void convert_in_bands(const BandPlan& plan, const std::function<void(RowBand)>& convert) {
    std::uint32_t rows = plan.rows;
    std::uint64_t most =
        std::min<std::uint64_t>({std::max(1u, plan.threads), plan.pixels / min_band_pixels, rows});
    std::uint32_t count =
        plan.can_split ? static_cast<std::uint32_t>(std::max<std::uint64_t>(most, 1)) : 1;
    if (count == 1) return convert({0, rows});

    std::vector<std::exception_ptr> failures(count);
    auto work = [&](std::uint32_t k) {
        std::uint32_t first = static_cast<std::uint32_t>(std::uint64_t{rows} * k / count);
        std::uint32_t end = static_cast<std::uint32_t>(std::uint64_t{rows} * (k + 1) / count);
        try {
            convert({first, end - first});
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (std::uint32_t k = 1; k < count; ++k) {
        try {
            threads.emplace_back(work, k);
        } catch (const std::system_error&) {
            work(k);  // no thread to be had: this band in this one
        }
    }
    work(0);
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

Depth checked_depth(Depth depth) {
    if (!is_mbm_depth(depth))
        throw FormatError(std::to_string(depth.bits) + " bits of colour kind " +
                          std::to_string(static_cast<std::uint32_t>(depth.colour)) +
                          " is not a depth");
    return depth;
}

// Where each source goes in the MBM file: one bitmap after another from the
// end of the file header, uncompressed, and the trailer after the last.
std::vector<MbmBitmap> plan_bitmaps(std::span<const BmpSource> sources,
                                    std::span<const std::optional<Depth>> depths) {
    if (sources.empty()) throw FormatError("no bitmaps to write");
    if (depths.size() != sources.size()) throw FormatError("a depth for each bitmap is needed");
    std::vector<MbmBitmap> bitmaps;
    std::uint64_t offset = mbm_file_header_bytes;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const BmpInfo& info = sources[i].info;
        Depth lossless = info.alpha ? Depth{32, Colour::colour_alpha} : Depth{24, Colour::colour};
        MbmBitmap b;
        b.index = static_cast<std::uint32_t>(i);
        b.offset = offset;
        b.width = info.width;
        b.height = info.height;
        b.width_twips = twips_of(info.width, info.x_pixels_per_metre);
        b.height_twips = twips_of(info.height, info.y_pixels_per_metre);
        b.depth = checked_depth(depths[i].value_or(lossless));
        std::uint64_t bytes = mbm_bitmap_header_bytes + mbm_row_bytes(b.width, b.depth) * b.height;
        offset += bytes;
        if (offset + 4 + 4 * sources.size() > max_offset)
            throw FormatError("the bitmaps are too large for an MBM file (4 GiB at most)");
        b.bytes = static_cast<std::uint32_t>(bytes);
        bitmaps.push_back(b);
    }
    return bitmaps;
}

const MbmBitmap& bitmap_at(const MbmSource& source, std::size_t index) {
    if (index >= source.info.bitmaps.size())
        throw FormatError("holds no bitmap " + std::to_string(index + 1));
    return source.info.bitmaps[index];
}

}  // namespace

std::size_t bitmap_count(const MbmSource& source) { return source.info.bitmaps.size(); }

void read_rows(const BmpSource& source, const RowFn& take) {
    read_bmp_rows(*source.file, source.info, {0, source.info.height}, take);
}

void read_rows(const MbmSource& source, std::size_t index, const RowFn& take) {
    const MbmBitmap& bitmap = bitmap_at(source, index);
    read_mbm_rows(*source.file, bitmap, {0, bitmap.height}, take);
}

MbmPlan plan_mbm(std::span<const BmpSource> sources, std::span<const std::optional<Depth>> depths) {
    MbmPlan plan;
    plan.bitmaps = plan_bitmaps(sources, depths);
    plan.trailer_offset =
        static_cast<std::uint32_t>(plan.bitmaps.back().offset + plan.bitmaps.back().bytes);
    return plan;
}

void write_mbm_headers(const MbmPlan& plan, ByteSink& sink) {
    sink.write(0, mbm_file_header(plan.trailer_offset));
    for (const MbmBitmap& b : plan.bitmaps) sink.write(b.offset, mbm_bitmap_header(b));
    sink.write(plan.trailer_offset, mbm_trailer(plan.bitmaps));
}

void write_mbm_pixels(const MbmPlan& plan, std::size_t index, const BmpSource& source,
                      ByteSink& sink, unsigned threads) {
    const MbmBitmap& b = plan.bitmaps.at(index);
    // BMP rows mostly run bottom-up, MBM rows top-down: each row goes to its
    // place whichever way they come.
    RowOrder order = source.info.top_down ? RowOrder::ascending : RowOrder::descending;
    std::uint64_t row_bytes = mbm_row_bytes(b.width, b.depth);
    BandPlan bands{b.height, std::uint64_t{b.width} * b.height, can_read_in_bands(source.info),
                   threads};
    convert_in_bands(bands, [&](RowBand band) {
        RowWriter rows(sink, b.offset + mbm_bitmap_header_bytes, row_bytes, band.count, order);
        read_bmp_rows(*source.file, source.info, band,
                      [&](std::uint32_t y, std::span<const Rgba> row) {
                          encode_row(b.depth, Packing::mbm, row, rows.row(y));
                      });
        rows.flush();
    });
}

void write_mbm(std::span<const BmpSource> sources, std::span<const std::optional<Depth>> depths,
               ByteSink& sink, unsigned threads) {
    MbmPlan plan = plan_mbm(sources, depths);
    write_mbm_headers(plan, sink);
    for (std::size_t i = 0; i < sources.size(); ++i)
        write_mbm_pixels(plan, i, sources[i], sink, threads);
}

BmpPlan plan_bmp(const MbmSource& source, std::size_t index, std::optional<Depth> depth) {
    const MbmBitmap& b = bitmap_at(source, index);
    BmpPlan plan;
    plan.index = index;
    plan.depth = checked_depth(depth.value_or(b.depth));
    plan.layout =
        bmp_layout(plan.depth, b.width, b.height, pixels_per_metre_of(b.width, b.width_twips),
                   pixels_per_metre_of(b.height, b.height_twips));
    return plan;
}

void write_bmp(const MbmSource& source, const BmpPlan& plan, ByteSink& sink, unsigned threads) {
    const MbmBitmap& b = bitmap_at(source, plan.index);
    const BmpLayout& layout = plan.layout;
    sink.write(0, layout.headers);
    // MBM rows come top-down; BMP rows are stored bottom-up.
    BandPlan bands{b.height, std::uint64_t{b.width} * b.height, b.compression == 0, threads};
    convert_in_bands(bands, [&](RowBand band) {
        RowWriter rows(sink, layout.headers.size(), layout.row_bytes, band.count,
                       RowOrder::descending);
        read_mbm_rows(*source.file, b, band, [&](std::uint32_t y, std::span<const Rgba> row) {
            encode_row(plan.depth, Packing::bmp, row, rows.row(b.height - 1 - y));
        });
        rows.flush();
    });
}

void write_bmp(const MbmSource& source, std::size_t index, std::optional<Depth> depth,
               ByteSink& sink, unsigned threads) {
    write_bmp(source, plan_bmp(source, index, depth), sink, threads);
}

}  // namespace bmconv
