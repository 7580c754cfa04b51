#include "convert.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace bmconv {
namespace {

constexpr std::uint64_t max_offset = std::numeric_limits<std::uint32_t>::max();

// Pictures are converted in chunks of consecutive rows of the target, each
// taking no more than this many bytes of the source or the target. Large
// ones are converted on several threads at once, a chunk at a time each,
// while the calling thread writes the finished chunks in the order of the
// file: several threads writing one file wait on each other in the kernel.
constexpr std::uint64_t chunk_bytes = std::uint64_t{1} << 18;
// Each thread converts no fewer bytes of the wider side than this: for small
// pictures, starting threads would cost more than they save.
constexpr std::uint64_t min_thread_bytes = std::uint64_t{2} << 20;
// Chunks ready one after another are written in one call of up to this many
// bytes: the kernel takes one large write for less than the same bytes in
// several.
constexpr std::uint64_t most_write_bytes = std::uint64_t{1} << 20;

// A buffer whose bytes are not zeroed when it is made or grows: whoever
// uses it writes every byte before reading it. Zeroing a fresh buffer would
// cost as much as converting into it.
class Scratch {
  public:
    std::uint8_t* bytes(std::size_t n) {
        if (n > size_) {
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            size_ = n;
        }
        return data_.get();
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// Rows at least this long are read straight into their places when they
// are only copied: one copy fewer, for more pieces of a read.
constexpr std::uint64_t min_piece_bytes = 512;

// Reads `count` rows of in_row_bytes each from `offset` of the file and turns
// row i with `direct` into place(i), its target row. Rows of the same size in
// the target that are only copied, or turned in place, are read straight
// into place and turned or their padding zeroed there.
template <typename Place>
void move_rows(const ByteSource& file, std::uint64_t offset, std::uint32_t count,
               std::uint64_t in_row_bytes, RowBytesFn direct, std::uint32_t width, Place place) {
    std::size_t copied = std::size_t{direct.copied_per_pixel} * width;
    bool in_place = copied > 0 || direct.in_place;
    if (in_place && in_row_bytes >= min_piece_bytes && place(0).size() == in_row_bytes) {
        thread_local std::vector<std::span<std::uint8_t>> pieces;
        pieces.clear();
        for (std::uint32_t i = 0; i < count; ++i) pieces.push_back(place(i));
        file.read_pieces(offset, pieces);
        for (std::span<std::uint8_t> row : pieces) {
            if (copied > 0)
                std::memset(row.data() + copied, 0, row.size() - copied);
            else
                direct(row.data(), width, row);
        }
        return;
    }
    thread_local Scratch scratch;
    std::size_t bytes = count * in_row_bytes;
    std::uint8_t* in = scratch.bytes(bytes);
    file.read(offset, {in, bytes});
    for (std::uint32_t i = 0; i < count; ++i) direct(in + i * in_row_bytes, width, place(i));
}

// A picture to convert, as rows of the target file.
struct ChunkPlan {
    std::uint32_t rows;
    std::uint64_t in_row_bytes, out_row_bytes;
    std::uint64_t first_offset;  // of target row 0 in the sink
    bool source_descending;      // the source holds the target's last rows first
    unsigned threads;            // at most this many convert at once
};

// fill(rows, out) puts target rows [rows.first, rows.first + rows.count)
// into out.
using FillFn = std::function<void(RowBand, std::uint8_t*)>;

struct Chunks {
    std::uint32_t rows_each, count;
    RowBand band(std::uint32_t k, std::uint32_t rows) const {
        std::uint32_t first = k * rows_each;
        return {first, std::min(rows_each, rows - first)};
    }
};

Chunks chunks_of(const ChunkPlan& plan) {
    std::uint64_t widest = std::max({plan.in_row_bytes, plan.out_row_bytes, std::uint64_t{1}});
    auto each = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(chunk_bytes / widest, 1, std::max(plan.rows, 1u)));
    return {each, (plan.rows + each - 1) / each};
}

// After a failure: which chunk failed first in the order the source holds
// them, as a conversion on one thread would have found. Rethrows that
// failure, or `failure` when none comes back (a failure of the sink).
[[noreturn]] void rethrow_first_in_source_order(const ChunkPlan& plan, const FillFn& fill,
                                                std::exception_ptr failure) {
    Chunks chunks = chunks_of(plan);
    std::vector<std::uint8_t> scratch(chunks.rows_each * plan.out_row_bytes);
    for (std::uint32_t i = 0; i < chunks.count; ++i) {
        std::uint32_t k = plan.source_descending ? chunks.count - 1 - i : i;
        fill(chunks.band(k, plan.rows), scratch.data());
    }
    std::rethrow_exception(failure);
}

// Converts all the rows of a picture with `fill` on up to plan.threads
// threads, the calling one among them, and writes them to the sink in the
// order of the file from the calling thread, which writes each chunk as soon
// as it is ready and converts one itself while it waits. Threads are started
// as they prove needed: one to begin with, and twice as many each time the
// writer comes to a chunk that is not converted yet, before it converts one
// itself, so that light work (copying rows, where writing takes the time) is
// not spread over threads that cost more to start than they save, and heavy
// work gets every thread allowed. At most two chunks a converting thread are
// converted ahead of the writer. The writer writes the chunk it waited for
// together with those after it that are ready.
void convert_in_chunks(const ChunkPlan& plan, const FillFn& fill, ByteSink& sink) {
    Chunks chunks = chunks_of(plan);
    std::uint64_t total = plan.rows * std::max(plan.in_row_bytes, plan.out_row_bytes);
    auto threads = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({std::max(plan.threads, 1u), chunks.count,
                                 std::max<std::uint64_t>(total / min_thread_bytes, 1)}));
    std::size_t buffer_bytes = chunks.rows_each * plan.out_row_bytes;
    auto bytes_of = [&](std::uint32_t k) {
        return chunks.band(k, plan.rows).count * plan.out_row_bytes;
    };
    auto offset_of = [&](std::uint32_t k) {
        return plan.first_offset + std::uint64_t{k} * chunks.rows_each * plan.out_row_bytes;
    };

    std::mutex lock;
    std::condition_variable work_free, chunk_ready;
    // No more than 2 chunks a converting thread are held at once, from being
    // claimed until written: their buffers are slices of one block, whose
    // pages are touched only as far as buffers are used, and which is given
    // back in one go.
    auto pool = std::make_unique_for_overwrite<std::uint8_t[]>(2 * threads * buffer_bytes);
    std::uint32_t buffers_made = 0;
    std::vector<std::uint8_t*> free_buffers;             // those holding no chunk
    std::vector<std::uint8_t*> buffer_of(chunks.count);  // of each chunk claimed, until written
    std::vector<char> converted(chunks.count, 0);
    std::uint32_t next = 0, written = 0;  // chunks handed out, and written
    std::uint32_t converters = 1;         // the writer and the helpers started
    std::uint32_t idle_helpers = 0;
    bool writer_waiting = false, stop = false;
    std::exception_ptr failure;

    std::uint32_t run_chunks = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(most_write_bytes / std::max<std::size_t>(buffer_bytes, 1), 1));
    auto can_claim = [&] { return next < chunks.count && next < written + 2 * converters; };
    // Converts chunk `next` and hands it out; `held` is locked before and after.
    auto convert_next = [&](std::unique_lock<std::mutex>& held) {
        std::uint32_t k = next++;
        if (free_buffers.empty()) free_buffers.push_back(&pool[buffers_made++ * buffer_bytes]);
        std::uint8_t* buffer = buffer_of[k] = free_buffers.back();
        free_buffers.pop_back();
        held.unlock();
        std::exception_ptr failed;
        try {
            fill(chunks.band(k, plan.rows), buffer);
        } catch (...) {
            failed = std::current_exception();
        }
        held.lock();
        if (failed) {
            if (!failure) failure = failed;
            stop = true;
            work_free.notify_all();
            chunk_ready.notify_all();
        } else {
            converted[k] = 1;
            if (writer_waiting && k == written) chunk_ready.notify_one();
        }
    };
    auto help = [&] {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            while (!stop && next < chunks.count && !can_claim()) {
                ++idle_helpers;
                work_free.wait(held);
                --idle_helpers;
            }
            if (stop || next == chunks.count) return;
            convert_next(held);
        }
    };

    std::vector<std::thread> helpers;
    bool can_start = threads > 1;
    // Starts as many helpers as there are converting threads, doubling them
    // up to the most allowed; `held` is locked before and after.
    auto start_helpers = [&](std::unique_lock<std::mutex>& held) {
        std::uint32_t more = std::min(converters, threads - converters), started = 0;
        held.unlock();
        try {
            for (; started < more; ++started) helpers.emplace_back(help);
        } catch (const std::system_error&) {
            can_start = false;  // as many as could be had
        }
        held.lock();
        converters += started;
        if (converters == threads) can_start = false;
    };
    try {
        std::unique_lock<std::mutex> held(lock);
        if (can_start) start_helpers(held);
        std::vector<std::span<const std::uint8_t>> pieces;
        for (std::uint32_t k = 0; k < chunks.count && !stop;) {
            bool started = k == 0;  // helpers, for this chunk: chunk 0 had the first
            while (!stop && !converted[k]) {
                if (can_start && !started) {
                    start_helpers(held);
                    started = true;
                } else if (next == k || can_claim()) {
                    convert_next(held);
                } else {
                    writer_waiting = true;
                    chunk_ready.wait(held);
                    writer_waiting = false;
                }
            }
            if (stop) break;
            // With k, the chunks after it that are ready, no more than one a
            // converting thread: the others still have as many buffers to
            // convert into while these go out.
            std::uint32_t end = k + 1;  // past the chunks written now
            while (end < chunks.count && end - k < std::min(run_chunks, converters) &&
                   converted[end])
                ++end;
            pieces.clear();
            for (std::uint32_t j = k; j < end; ++j) pieces.push_back({buffer_of[j], bytes_of(j)});
            held.unlock();
            if (pieces.size() == 1)
                sink.write(offset_of(k), pieces[0]);
            else
                sink.write_pieces(offset_of(k), pieces);
            held.lock();
            for (std::uint32_t j = k; j < end; ++j) free_buffers.push_back(buffer_of[j]);
            written = end;
            if (idle_helpers > 1 && end - k > 1)
                work_free.notify_all();
            else if (idle_helpers > 0)
                work_free.notify_one();
            k = end;
        }
        stop = true;
        work_free.notify_all();
    } catch (...) {
        std::lock_guard<std::mutex> held(lock);
        if (!failure) failure = std::current_exception();
        stop = true;
        work_free.notify_all();
    }
    for (std::thread& helper : helpers) helper.join();
    if (failure) rethrow_first_in_source_order(plan, fill, failure);
}

Depth checked_depth(Depth depth) {
    if (!is_mbm_depth(depth))
        throw FormatError(std::to_string(depth.bits) + " bits of colour kind " +
                          std::to_string(static_cast<std::uint32_t>(depth.kind)) +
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
        Depth lossless =
            info.alpha ? Depth{32, ColourKind::colour_alpha} : Depth{24, ColourKind::colour};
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

std::uint64_t row_bytes_of(const BmpInfo& info) { return row_bytes(info.width, info.bits); }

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
    auto trailer = mbm_trailer(plan.bitmaps);
    sink.reserve(plan.trailer_offset + trailer.size());
    sink.write(0, mbm_file_header(plan.trailer_offset));
    for (const MbmBitmap& b : plan.bitmaps) sink.write(b.offset, mbm_bitmap_header(b));
    sink.write(plan.trailer_offset, trailer);
}

void write_mbm_pixels(const MbmPlan& plan, std::size_t index, const BmpSource& source,
                      ByteSink& sink, unsigned threads) {
    const MbmBitmap& b = plan.bitmaps.at(index);
    const BmpInfo& info = source.info;
    std::uint64_t row_bytes = mbm_row_bytes(b.width, b.depth);
    std::uint64_t first = b.offset + mbm_bitmap_header_bytes;
    if (!can_read_in_bands(info)) {
        // Compressed rows come bottom-up, all in one go: each goes to its
        // place as it comes.
        RowWriter rows(sink, first, row_bytes, b.height, RowOrder::descending);
        read_bmp_rows(*source.file, info, {0, b.height},
                      [&](std::uint32_t y, std::span<const Rgba> row) {
                          encode_row(b.depth, RowFormat::mbm, row, rows.row(y));
                      });
        rows.flush();
        return;
    }
    // MBM rows run top-down, BMP rows mostly bottom-up: target rows [a, b)
    // are source rows [h - b, h - a) then.
    std::uint64_t in_row_bytes = row_bytes_of(info);
    auto source_band = [&](RowBand rows) {
        return info.top_down ? rows : RowBand{b.height - rows.first - rows.count, rows.count};
    };
    auto place = [&](std::uint8_t* out, RowBand rows, std::uint32_t y) {
        return std::span<std::uint8_t>(out + (y - rows.first) * row_bytes, row_bytes);
    };
    RowBytesFn direct = info.coding == BmpCoding::bgr ? bgr_to_mbm_row(b.depth)
                        : in_pixel_order(info)        ? bgra_to_mbm_row(b.depth, info.alpha)
                                                      : nullptr;
    FillFn fill = [&](RowBand rows, std::uint8_t* out) {
        RowBand from = source_band(rows);
        if (!direct) {
            read_bmp_rows(*source.file, info, from,
                          [&](std::uint32_t y, std::span<const Rgba> row) {
                              encode_row(b.depth, RowFormat::mbm, row, place(out, rows, y));
                          });
            return;
        }
        // Rows moved as bytes, without pixels in between.
        move_rows(*source.file, info.data_offset + from.first * in_row_bytes, from.count,
                  in_row_bytes, direct, b.width, [&](std::uint32_t i) {
                      std::uint32_t file_row = from.first + i;
                      return place(out, rows, info.top_down ? file_row : b.height - 1 - file_row);
                  });
    };
    convert_in_chunks({b.height, in_row_bytes, row_bytes, first, !info.top_down, threads}, fill,
                      sink);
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
    sink.reserve(layout.file_bytes);
    sink.write(0, layout.headers);
    std::uint64_t row_bytes = layout.row_bytes;
    std::uint64_t first = layout.headers.size();
    // MBM rows come top-down; BMP rows are stored bottom-up.
    if (!can_read_in_bands(b)) {
        RowWriter rows(sink, first, row_bytes, b.height, RowOrder::descending);
        read_mbm_rows(*source.file, b, {0, b.height},
                      [&](std::uint32_t y, std::span<const Rgba> row) {
                          encode_row(plan.depth, RowFormat::bmp, row, rows.row(b.height - 1 - y));
                      });
        rows.flush();
        return;
    }
    // Target rows [a, b) of the BMP file are MBM rows [h - b, h - a).
    std::uint64_t in_row_bytes = mbm_row_bytes(b.width, b.depth);
    auto place = [&](std::uint8_t* out, RowBand rows, std::uint32_t y) {
        return std::span<std::uint8_t>(out + (b.height - 1 - y - rows.first) * row_bytes,
                                       row_bytes);
    };
    RowBytesFn direct = plan.depth == b.depth ? mbm_to_bmp_row(b.depth) : nullptr;
    FillFn fill = [&](RowBand rows, std::uint8_t* out) {
        RowBand from{b.height - rows.first - rows.count, rows.count};
        if (!direct) {
            read_mbm_rows(*source.file, b, from, [&](std::uint32_t y, std::span<const Rgba> row) {
                encode_row(plan.depth, RowFormat::bmp, row, place(out, rows, y));
            });
            return;
        }
        // Rows moved as bytes, through a table where cells change order.
        move_rows(*source.file, b.offset + mbm_bitmap_header_bytes + from.first * in_row_bytes,
                  from.count, in_row_bytes, direct, b.width,
                  [&](std::uint32_t i) { return place(out, rows, from.first + i); });
    };
    convert_in_chunks({b.height, in_row_bytes, row_bytes, first, true, threads}, fill, sink);
}

void write_bmp(const MbmSource& source, std::size_t index, std::optional<Depth> depth,
               ByteSink& sink, unsigned threads) {
    write_bmp(source, plan_bmp(source, index, depth), sink, threads);
}

}  // namespace bmconv
