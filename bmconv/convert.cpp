#include "bmconv/convert.hpp"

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
// fewer pixels than this, and there are at most max_threads of them.
constexpr std::uint64_t min_band_pixels = std::uint64_t{1} << 20;
constexpr unsigned max_threads = 4;

// Runs convert(band) over all the rows of a picture: in one band, or in
// several at once when the rows can be read in bands and the picture is large
// enough for that to pay. Rethrows the failure of the first band
// that failed.
void convert_in_bands(std::uint32_t rows, std::uint64_t pixels, bool can_split,
                      const std::function<void(RowBand)>& convert) {
    std::uint64_t most =
        std::min<std::uint64_t>({max_threads, std::max(1u, std::thread::hardware_concurrency()),
                                 pixels / min_band_pixels, rows});
    std::uint32_t count =
        can_split ? static_cast<std::uint32_t>(std::max<std::uint64_t>(most, 1)) : 1;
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

Depth checked_depth(Depth depth, const std::string& name) {
    if (!is_mbm_depth(depth))
        throw Error(name + ": " + std::to_string(depth.bits) + " bits of colour kind " +
                    std::to_string(static_cast<std::uint32_t>(depth.colour)) + " is not a depth");
    return depth;
}

// Where each source goes in the MBM file: one bitmap after another from the
// end of the file header, uncompressed, and the trailer after the last.
std::vector<MbmBitmap> plan_bitmaps(std::span<const BmpSource> sources,
                                    std::span<const std::optional<Depth>> depths,
                                    const std::string& name) {
    if (sources.empty()) throw Error(name + ": no bitmaps to write");
    if (depths.size() != sources.size()) throw Error(name + ": a depth for each bitmap is needed");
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
        b.depth = checked_depth(depths[i].value_or(lossless), name);
        std::uint64_t bytes = mbm_bitmap_header_bytes + mbm_row_bytes(b.width, b.depth) * b.height;
        offset += bytes;
        if (offset + 4 + 4 * sources.size() > max_offset)
            throw Error(name + ": the bitmaps are too large for an MBM file (4 GiB at most)");
        b.bytes = static_cast<std::uint32_t>(bytes);
        bitmaps.push_back(b);
    }
    return bitmaps;
}

const MbmBitmap& bitmap_at(const MbmSource& source, std::size_t index) {
    if (index >= source.info.bitmaps.size())
        throw Error(source.name + ": holds no bitmap " + std::to_string(index + 1));
    return source.info.bitmaps[index];
}

}  // namespace

BmpSource open_bmp(int fd, std::string name) {
    BmpInfo info = read_bmp_info(fd, name);
    return {fd, std::move(name), std::move(info)};
}

MbmSource open_mbm(int fd, std::string name) {
    MbmInfo info = read_mbm_info(fd, name);
    return {fd, std::move(name), std::move(info)};
}

std::size_t bitmap_count(const MbmSource& source) { return source.info.bitmaps.size(); }

void read_rows(const BmpSource& source, const RowFn& take) {
    read_bmp_rows(source.fd, source.name, source.info, {0, source.info.height}, take);
}

void read_rows(const MbmSource& source, std::size_t index, const RowFn& take) {
    const MbmBitmap& bitmap = bitmap_at(source, index);
    read_mbm_rows(source.fd, source.name, bitmap, {0, bitmap.height}, take);
}

void write_mbm(std::span<const BmpSource> sources, std::span<const std::optional<Depth>> depths,
               const Target& target) {
    std::vector<MbmBitmap> bitmaps = plan_bitmaps(sources, depths, target.name);
    std::uint64_t trailer = bitmaps.back().offset + bitmaps.back().bytes;
    std::vector<std::uint8_t> header = mbm_file_header(static_cast<std::uint32_t>(trailer));
    write_at(target.fd, target.name, 0, header.data(), header.size());

    for (std::size_t i = 0; i < bitmaps.size(); ++i) {
        const MbmBitmap& b = bitmaps[i];
        std::vector<std::uint8_t> bitmap_header = mbm_bitmap_header(b);
        write_at(target.fd, target.name, b.offset, bitmap_header.data(), bitmap_header.size());
        // BMP rows mostly run bottom-up, MBM rows top-down: each row goes to
        // its place whichever way they come.
        const BmpSource& source = sources[i];
        RowOrder order = source.info.top_down ? RowOrder::ascending : RowOrder::descending;
        std::uint64_t row_bytes = mbm_row_bytes(b.width, b.depth);
        convert_in_bands(b.height, std::uint64_t{b.width} * b.height,
                         can_read_in_bands(source.info), [&](RowBand band) {
                             RowWriter rows(target.fd, target.name,
                                            b.offset + mbm_bitmap_header_bytes, row_bytes,
                                            band.count, order);
                             read_bmp_rows(source.fd, source.name, source.info, band,
                                           [&](std::uint32_t y, std::span<const Rgba> row) {
                                               encode_row(b.depth, Packing::mbm, row, rows.row(y));
                                           });
                             rows.flush();
                         });
    }

    std::vector<std::uint8_t> end = mbm_trailer(bitmaps);
    write_at(target.fd, target.name, trailer, end.data(), end.size());
}

void write_bmp(const MbmSource& source, std::size_t index, std::optional<Depth> depth,
               const Target& target) {
    const MbmBitmap& b = bitmap_at(source, index);
    Depth to = checked_depth(depth.value_or(b.depth), target.name);
    BmpLayout layout =
        bmp_layout(to, b.width, b.height, pixels_per_metre_of(b.width, b.width_twips),
                   pixels_per_metre_of(b.height, b.height_twips), target.name);
    write_at(target.fd, target.name, 0, layout.headers.data(), layout.headers.size());

    // MBM rows come top-down; BMP rows are stored bottom-up.
    convert_in_bands(
        b.height, std::uint64_t{b.width} * b.height, b.compression == 0, [&](RowBand band) {
            RowWriter rows(target.fd, target.name, layout.headers.size(), layout.row_bytes,
                           band.count, RowOrder::descending);
            read_mbm_rows(source.fd, source.name, b, band,
                          [&](std::uint32_t y, std::span<const Rgba> row) {
                              encode_row(to, Packing::bmp, row, rows.row(b.height - 1 - y));
                          });
            rows.flush();
        });
}

}  // namespace bmconv
