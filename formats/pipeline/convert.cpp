#include "pipeline/convert.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "files/mbm_runs.hpp"
#include "pipeline/chunks.hpp"
#include "pipeline/masks.hpp"
#include "pixels/dither.hpp"

namespace mbm {
namespace {

constexpr std::uint64_t max_offset = std::numeric_limits<std::uint32_t>::max();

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

}  // namespace

namespace {

Depth checked_depth(Depth depth) {
    if (!is_mbm_depth(depth))
        throw FormatError(std::to_string(depth.bits) + " bits of colour kind " +
                          std::to_string(static_cast<std::uint32_t>(depth.kind)) +
                          " is not a depth");
    return depth;
}

// Where each source goes in the MBM file: one bitmap after another from the
// end of the file header, uncompressed, each followed by its mask when
// `mask` says so, and the trailer after the last.
std::vector<MbmBitmap> plan_bitmaps(std::span<const PictureSource> sources,
                                    std::span<const std::optional<Depth>> depths,
                                    std::optional<Depth> mask) {
    if (sources.empty()) throw FormatError("no bitmaps to write");
    if (depths.size() != sources.size()) throw FormatError("a depth for each bitmap is needed");
    std::vector<MbmBitmap> bitmaps;
    std::uint64_t offset = mbm_file_header_bytes;
    std::uint64_t count = sources.size() * (mask ? 2 : 1);
    auto add = [&](MbmBitmap b, Depth depth) {
        b.index = static_cast<std::uint32_t>(bitmaps.size());
        b.offset = offset;
        b.depth = depth;
        std::uint64_t bytes = mbm_bitmap_header_bytes + mbm_row_bytes(b.width, b.depth) * b.height;
        offset += bytes;
        if (offset + 4 + 4 * count > max_offset)
            throw FormatError("the bitmaps are too large for an MBM file (4 GiB at most)");
        b.bytes = static_cast<std::uint32_t>(bytes);
        bitmaps.push_back(b);
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const PictureSource& source = sources[i];
        Depth lossless =
            source.alpha ? Depth{32, ColourKind::colour_alpha} : Depth{24, ColourKind::colour};
        MbmBitmap b;
        b.width = source.width;
        b.height = source.height;
        b.width_twips = twips_of(source.width, source.x_pixels_per_metre);
        b.height_twips = twips_of(source.height, source.y_pixels_per_metre);
        add(b, checked_depth(depths[i].value_or(lossless)));
        if (mask) add(b, *mask);
    }
    return bitmaps;
}

bool is_mask(const MbmPlan& plan, std::size_t index) { return plan.options.mask && index % 2 == 1; }

// Brings a row of a source to the bitmap's depth, as a mask when `mask`.
void encode_bitmap_row(const MbmBitmap& b, bool mask, std::span<const Rgba> row,
                       std::span<std::uint8_t> out) {
    if (!mask) {
        encode_row(b.depth, RowFormat::mbm, row, out);
        return;
    }
    thread_local std::vector<Rgba> grey;
    grey.assign(row.begin(), row.end());
    to_mask_pixels(grey);
    encode_row(b.depth, RowFormat::mbm, grey, out);
}

const MbmBitmap& bitmap_at(const MbmSource& source, std::size_t index) {
    if (index >= source.info.bitmaps.size())
        throw FormatError("holds no bitmap " + std::to_string(index + 1));
    return source.info.bitmaps[index];
}

}  // namespace

std::size_t bitmap_count(const MbmSource& source) { return source.info.bitmaps.size(); }

void read_rows(const MbmSource& source, std::size_t index, const RowFn& take) {
    const MbmBitmap& bitmap = bitmap_at(source, index);
    read_mbm_rows(*source.file, bitmap, {0, bitmap.height}, take);
}

MbmPlan plan_mbm(std::span<const PictureSource> sources,
                 std::span<const std::optional<Depth>> depths, const MbmOptions& options) {
    MbmPlan plan;
    plan.bitmaps = plan_bitmaps(sources, depths, options.mask);
    plan.trailer_offset =
        static_cast<std::uint32_t>(plan.bitmaps.back().offset + plan.bitmaps.back().bytes);
    plan.options = options;
    return plan;
}

std::size_t source_of(const MbmPlan& plan, std::size_t index) {
    return plan.options.mask ? index / 2 : index;
}

void write_mbm_start(const MbmPlan& plan, ByteSink& sink) {
    // Compressed, the file ends up no larger: write_mbm_end ends it earlier.
    sink.reserve(plan.trailer_offset + 4 + 4 * std::uint64_t{plan.bitmaps.size()});
    sink.write(0, mbm_file_header(plan.trailer_offset));
}

void write_mbm_end(const MbmPlan& plan, ByteSink& sink) {
    std::vector<std::uint8_t> trailer = mbm_trailer(plan.bitmaps);
    sink.write(plan.trailer_offset, trailer);
    if (!plan.options.compress) return;
    // Where the trailer is, and nothing after it that a bitmap written
    // uncompressed and then compressed over left behind.
    sink.write(0, mbm_file_header(plan.trailer_offset));
    sink.end_at(plan.trailer_offset + trailer.size());
}

namespace {

// The chunks of a plan as runs of `scheme`: chunks that start at whole
// items, and rows as items of 3 bytes can end on only every third row.
ChunkPlan as_runs(ChunkPlan chunks, std::uint32_t scheme, ChunkOutput output) {
    std::uint32_t item = run_item_bytes(scheme);
    chunks.scheme = scheme;
    chunks.rows_multiple =
        std::lcm(chunks.rows_multiple, chunks.out_row_bytes % item == 0 ? 1u : item);
    chunks.output = output;
    return chunks;
}

// Whether the runs of a picture's first chunk take fewer bytes than its
// rows, as a sign that the whole is likely to be written compressed.
bool first_chunk_shrinks(const ChunkPlan& runs, const FillFn& fill) {
    RowBand first = chunks_of(runs).band(0, runs.rows);
    std::vector<std::uint8_t> rows(first.count * runs.out_row_bytes);
    fill(first, rows.data());
    std::optional<std::size_t> size = encode_runs(runs.scheme, rows, nullptr);
    return size && *size < rows.size();
}

// Writes a bitmap compressed when its runs are smaller than its data, and
// returns true; false when no runs give its data back exactly. The first
// chunk tells which is likely: a bitmap whose first chunk shrinks is written
// as runs at once, any other uncompressed while its runs are counted. Only
// when the guess was wrong is it written over in the other form, so that most
// bitmaps are converted once. Either way the file comes out the same, with
// the header written again at the end once it knows the size.
bool write_compressed(MbmBitmap& b, const ChunkPlan& chunks, const FillFn& fill, ByteSink& sink) {
    std::uint64_t data = b.bytes - mbm_bitmap_header_bytes;
    std::uint32_t scheme = runs_for(b.depth.bits);
    if (data % run_item_bytes(scheme) != 0) return false;
    ChunkPlan runs_written = as_runs(chunks, scheme, ChunkOutput::runs);
    bool shrinks = first_chunk_shrinks(runs_written, fill);
    sink.write(b.offset, mbm_bitmap_header(b));
    std::uint64_t runs = convert_in_chunks(
        shrinks ? runs_written : as_runs(chunks, scheme, ChunkOutput::rows_and_runs_size), fill,
        sink);
    bool smaller = runs < data;
    if (smaller) {
        b.compression = scheme;
        b.bytes = static_cast<std::uint32_t>(mbm_bitmap_header_bytes + runs);
        sink.write(b.offset, mbm_bitmap_header(b));
    }
    if (smaller != shrinks) convert_in_chunks(smaller ? runs_written : chunks, fill, sink);
    return true;
}

// The chunks of a source read whole (its rows come all in one go, top-down),
// made on the calling thread as the rows come: the same chunks as
// convert_in_chunks makes of `runs`, with its runs written from the first
// row's place on, or the rows written as they are while their runs are only
// counted. With `as_runs` unset, the first chunk decides: runs when they make
// it smaller. Returns whether runs were written, and the bytes the runs take
// (no_runs when some chunk has none that give its rows back exactly).
struct StreamedRuns {
    bool written_as_runs;
    std::uint64_t bytes;
};
// Makes the target rows of a source read whole, top-down: each into
// place(y), then done(y).
using MakeRowsFn = std::function<void(const std::function<std::span<std::uint8_t>(std::uint32_t)>&,
                                      const std::function<void(std::uint32_t)>&)>;

StreamedRuns stream_runs(const MakeRowsFn& make_rows, const ChunkPlan& runs,
                         std::optional<bool> as_runs, ByteSink& sink) {
    Chunks chunks = chunks_of(runs);
    std::vector<std::uint8_t> rows(chunks.rows_each * runs.out_row_bytes);
    std::vector<std::uint8_t> encoded(most_run_bytes(rows.size()));
    std::uint32_t k = 0;
    RowBand band = chunks.band(0, runs.rows);
    std::uint64_t at = runs.first_offset, counted = 0;
    auto chunk_done = [&] {
        std::span<const std::uint8_t> data(rows.data(), band.count * runs.out_row_bytes);
        if (!as_runs) {
            std::optional<std::size_t> size = encode_runs(runs.scheme, data, nullptr);
            as_runs = size && *size < data.size();
        }
        std::optional<std::size_t> size =
            encode_runs(runs.scheme, data, *as_runs ? encoded.data() : nullptr);
        if (*as_runs) {
            if (!size)
                throw std::logic_error("rows that no runs give back were to be written as runs");
            sink.write(at, {encoded.data(), *size});
            at += *size;
        } else {
            sink.write(runs.first_offset + std::uint64_t{band.first} * runs.out_row_bytes, data);
        }
        counted = !size || counted == no_runs ? no_runs : counted + *size;
        if (++k < chunks.count) band = chunks.band(k, runs.rows);
    };
    make_rows(
        [&](std::uint32_t y) {
            return std::span<std::uint8_t>(rows.data() + (y - band.first) * runs.out_row_bytes,
                                           runs.out_row_bytes);
        },
        [&](std::uint32_t y) {
            if (y + 1 == band.first + band.count) chunk_done();
        });
    return {as_runs.value_or(false), counted};
}

// write_compressed for a source read whole: read once, as a rule, and a
// second time only when the first chunk's guess was wrong.
bool write_compressed_read_whole(MbmBitmap& b, const MakeRowsFn& make_rows, const ChunkPlan& chunks,
                                 ByteSink& sink) {
    std::uint64_t data = b.bytes - mbm_bitmap_header_bytes;
    std::uint32_t scheme = runs_for(b.depth.bits);
    if (data % run_item_bytes(scheme) != 0) return false;
    ChunkPlan runs = as_runs(chunks, scheme, ChunkOutput::runs);
    sink.write(b.offset, mbm_bitmap_header(b));
    StreamedRuns first = stream_runs(make_rows, runs, std::nullopt, sink);
    bool smaller = first.bytes < data;
    if (smaller) {
        b.compression = scheme;
        b.bytes = static_cast<std::uint32_t>(mbm_bitmap_header_bytes + first.bytes);
        sink.write(b.offset, mbm_bitmap_header(b));
    }
    if (smaller != first.written_as_runs) stream_runs(make_rows, runs, smaller, sink);
    return true;
}

// Puts the bitmaps after bitmap `index`, and the trailer, right after it.
void place_after(MbmPlan& plan, std::size_t index) {
    for (std::size_t j = index + 1; j < plan.bitmaps.size(); ++j)
        plan.bitmaps[j].offset = plan.bitmaps[j - 1].offset + plan.bitmaps[j - 1].bytes;
    plan.trailer_offset =
        static_cast<std::uint32_t>(plan.bitmaps.back().offset + plan.bitmaps.back().bytes);
}

// Sources read whole, top-down (compressed MBM data, PNG files; compressed
// BMP data goes through read_in_bands), are decoded on the calling thread,
// whose rows a helper encodes and writes, so that decoding, which cannot be
// split, overlaps the rest. The rows go over in
// batches of about batch_bytes, no more than batches_held at once.
constexpr std::uint64_t batch_bytes = std::uint64_t{1} << 20;
constexpr std::size_t batches_held = 3;

struct RowBatch {
    std::vector<std::uint32_t> rows;  // picture row of each, in the order read
    std::vector<Rgba> pixels;
};

// What the decoding thread and the helper that writes share.
class RowHandover {
  public:
    // The helper: encodes and writes every batch with `write` until the
    // last; false when the decoder stopped first.
    template <typename Write>
    bool drain(Write write) {
        for (;;) {
            RowBatch batch;
            {
                std::unique_lock<std::mutex> held(lock_);
                changed_.wait(held, [&] { return stop_ || done_ || !full_.empty(); });
                if (stop_) return false;
                if (full_.empty()) return true;
                batch = std::move(full_.front());
                full_.pop_front();
            }
            write(batch);
            batch.rows.clear();
            batch.pixels.clear();
            std::lock_guard<std::mutex> held(lock_);
            empty_.push_back(std::move(batch));
            --taken_;
            changed_.notify_all();
        }
    }
    // The decoder: hands `batch` over and gives back an empty one, once
    // there is room. Throws Stopped when the helper has failed.
    struct Stopped {};
    RowBatch hand_over(RowBatch batch) {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [&] { return stop_ || taken_ < batches_held; });
        if (stop_) throw Stopped{};
        full_.push_back(std::move(batch));
        ++taken_;
        changed_.notify_all();
        if (empty_.empty()) return {};
        RowBatch next = std::move(empty_.back());
        empty_.pop_back();
        return next;
    }
    void finish() {
        set([&] { done_ = true; });
    }
    void stop() {
        set([&] { stop_ = true; });
    }

  private:
    template <typename Change>
    void set(Change change) {
        std::lock_guard<std::mutex> held(lock_);
        change();
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<RowBatch> full_;
    std::vector<RowBatch> empty_;
    std::size_t taken_ = 0;  // batches handed over and not yet given back
    bool done_ = false, stop_ = false;
};

// Where a source read whole puts its rows: each at its place as it comes
// (sources read whole come top-down; bottom-up ones are read in bands).
RowWriter rows_of(const MbmBitmap& b, ByteSink& sink) {
    return RowWriter(sink, b.offset + mbm_bitmap_header_bytes, mbm_row_bytes(b.width, b.depth),
                     b.height, RowOrder::ascending);
}

void read_whole_on_one_thread(const PictureSource& source, const MbmBitmap& b, bool mask,
                              ByteSink& sink) {
    RowWriter rows = rows_of(b, sink);
    source.read_rows({0, b.height}, [&](std::uint32_t y, std::span<const Rgba> row) {
        encode_bitmap_row(b, mask, row, rows.row(y));
    });
    rows.flush();
}

// The same with a helper that encodes and writes; false when no helper
// could be started.
bool read_whole_on_two_threads(const PictureSource& source, const MbmBitmap& b, bool mask,
                               ByteSink& sink) {
    RowWriter rows = rows_of(b, sink);
    RowHandover handover;
    std::exception_ptr helper_failure;
    JoinFn join;
    try {
        join = start_helper_thread([&] {
            try {
                if (handover.drain([&](const RowBatch& batch) {
                        for (std::size_t i = 0; i < batch.rows.size(); ++i)
                            encode_bitmap_row(b, mask,
                                              std::span(batch.pixels).subspan(i * b.width, b.width),
                                              rows.row(batch.rows[i]));
                    }))
                    rows.flush();
            } catch (...) {
                helper_failure = std::current_exception();
                handover.stop();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    auto rows_each = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, batch_bytes / (std::uint64_t{b.width} * sizeof(Rgba))));
    try {
        RowBatch batch;
        source.read_rows({0, b.height}, [&](std::uint32_t y, std::span<const Rgba> row) {
            batch.rows.push_back(y);
            batch.pixels.insert(batch.pixels.end(), row.begin(), row.end());
            if (batch.rows.size() == rows_each) batch = handover.hand_over(std::move(batch));
        });
        if (!batch.rows.empty()) handover.hand_over(std::move(batch));
        handover.finish();
    } catch (const RowHandover::Stopped&) {
        // The helper failed; its failure is thrown below.
    } catch (...) {
        handover.stop();
        join();
        throw;
    }
    join();
    if (helper_failure) std::rethrow_exception(helper_failure);
    return true;
}

void write_read_whole(const PictureSource& source, const MbmBitmap& b, bool mask, ByteSink& sink,
                      unsigned threads) {
    std::uint64_t pixel_bytes = std::uint64_t{b.width} * b.height * sizeof(Rgba);
    if (threads < 2 || pixel_bytes < min_thread_bytes)
        return read_whole_on_one_thread(source, b, mask, sink);
    try {
        if (read_whole_on_two_threads(source, b, mask, sink)) return;
    } catch (const std::bad_alloc&) {
        // Memory for the batches ran short: everything again on one thread,
        // which needs the least and writes the same bytes to the same places.
    }
    read_whole_on_one_thread(source, b, mask, sink);
}

// Most bytes that the chunks of a dithered picture take at once, on all
// threads: each converting thread holds up to two chunks of four bands and
// a few source rows of each band.
constexpr std::uint64_t most_dither_bytes = std::uint64_t{10} << 20;

// Bands of dithered rows, each given to done(first row, rows, their bytes).
using BandDoneFn = std::function<void(std::uint32_t, std::uint32_t, const std::uint8_t*)>;

// Dithers a source read whole, band by band as its rows come: each band is
// held until its last row (for a bottom-up source, its first) came.
void dither_read_whole(const PictureSource& source, const MbmBitmap& b, const BandDoneFn& done) {
    std::uint32_t band_rows = dither_band_rows_for(b.width, b.depth);
    std::uint64_t row_bytes = mbm_row_bytes(b.width, b.depth);
    std::vector<Rgba> band(std::size_t{band_rows} * b.width);
    std::vector<std::uint8_t> out(band_rows * row_bytes);
    source.read_rows({0, b.height}, [&](std::uint32_t y, std::span<const Rgba> row) {
        std::uint32_t start = y / band_rows * band_rows;
        std::uint32_t count = std::min(band_rows, b.height - start);
        std::copy(row.begin(), row.end(), band.begin() + std::size_t{y - start} * b.width);
        if (y != (source.bottom_up ? start : start + count - 1)) return;
        auto read = [&](RowBand rows, const RowFn& take) {
            for (std::uint32_t r = rows.first; r < rows.first + rows.count; ++r)
                take(r, {band.data() + std::size_t{r - start} * b.width, b.width});
        };
        dither_bands(
            b.depth, b.width, b.height, band_rows, {start, count}, read, [&](std::uint32_t r) {
                return std::span<std::uint8_t>(out.data() + (r - start) * row_bytes, row_bytes);
            });
        done(start, count, out.data());
    });
}

// Sets a dithered picture's chunks to whole bands (see dither.hpp): four to
// a chunk where the source reads bands on its own, on no more threads than
// memory allows.
void plan_dithered_chunks(const PictureSource& source, const MbmBitmap& b, ChunkPlan& chunks) {
    std::uint32_t band_rows = dither_band_rows_for(b.width, b.depth);
    chunks.rows_multiple = band_rows;
    if (!source.in_bands) return;
    std::uint64_t widest = std::max({chunks.in_row_bytes, chunks.out_row_bytes, std::uint64_t{1}});
    std::uint32_t chunk_rows = 4 * band_rows;
    chunks.rows_multiple = chunk_rows;
    chunks.most_bytes = chunk_rows * widest;
    chunks.heavy = true;
    std::uint64_t per_thread =
        2 * chunk_rows * chunks.out_row_bytes + dither_thread_bytes(b.width, b.depth);
    chunks.threads = std::min<unsigned>(
        chunks.threads,
        static_cast<unsigned>(std::max<std::uint64_t>(most_dither_bytes / per_thread, 1)));
}

// The fill of those chunks, from a source that reads bands on its own.
FillFn dithered_fill(const PictureSource& source, const MbmBitmap& b) {
    std::uint64_t row_bytes = mbm_row_bytes(b.width, b.depth);
    std::uint32_t band_rows = dither_band_rows_for(b.width, b.depth);
    return [&source, &b, band_rows, row_bytes](RowBand rows, std::uint8_t* out) {
        dither_bands(
            b.depth, b.width, b.height, band_rows, rows, source.read_rows, [&](std::uint32_t y) {
                return std::span<std::uint8_t>(out + (y - rows.first) * row_bytes, row_bytes);
            });
    };
}

// The target rows of a source read whole: each row encoded as it comes, or
// dithered band by band.
MakeRowsFn made_whole(const PictureSource& source, const MbmBitmap& b, bool mask, bool dithered) {
    return [&source, &b, mask, dithered](const auto& place, const auto& done) {
        if (!dithered) {
            source.read_rows({0, b.height}, [&](std::uint32_t y, std::span<const Rgba> row) {
                encode_bitmap_row(b, mask, row, place(y));
                done(y);
            });
            return;
        }
        std::uint64_t row_bytes = mbm_row_bytes(b.width, b.depth);
        dither_read_whole(
            source, b, [&](std::uint32_t start, std::uint32_t count, const std::uint8_t* bytes) {
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::memcpy(place(start + i).data(), bytes + i * row_bytes, row_bytes);
                    done(start + i);
                }
            });
    };
}

}  // namespace

void write_mbm_bitmap(MbmPlan& plan, std::size_t index, const PictureSource& source, ByteSink& sink,
                      unsigned threads) {
    if (!source.in_bands && source.bottom_up)
        return write_mbm_bitmap(plan, index, read_in_bands(source), sink, threads);
    MbmBitmap& b = plan.bitmaps.at(index);
    bool mask = is_mask(plan, index);
    std::uint64_t row_bytes = mbm_row_bytes(b.width, b.depth);
    std::uint64_t first = b.offset + mbm_bitmap_header_bytes;
    auto place = [&](std::uint8_t* out, RowBand rows, std::uint32_t y) {
        return std::span<std::uint8_t>(out + (y - rows.first) * row_bytes, row_bytes);
    };
    RowBytesFn direct = nullptr;
    if (source.stored && !mask)
        direct = source.stored->pixels == StoredPixels::bgr
                     ? bgr_to_mbm_row(b.depth)
                     : bgra_to_mbm_row(b.depth, source.alpha);
    FillFn fill = [&](RowBand rows, std::uint8_t* out) {
        if (!direct) {
            // A source that cannot read bands on its own hands out every row.
            source.read_rows(rows, [&](std::uint32_t y, std::span<const Rgba> row) {
                if (y - rows.first < rows.count)
                    encode_bitmap_row(b, mask, row, place(out, rows, y));
            });
            return;
        }
        // Rows moved as bytes, without pixels in between. MBM rows run
        // top-down; target rows [a, b) are stored rows [h - b, h - a) of a
        // bottom-up source.
        RowBand from =
            source.bottom_up ? RowBand{b.height - rows.first - rows.count, rows.count} : rows;
        move_rows(*source.file, source.stored->offset + from.first * source.row_bytes, from.count,
                  source.row_bytes, direct, b.width, [&](std::uint32_t i) {
                      std::uint32_t file_row = from.first + i;
                      return place(out, rows,
                                   source.bottom_up ? b.height - 1 - file_row : file_row);
                  });
    };
    ChunkPlan chunks{b.height, source.row_bytes, row_bytes, first, source.bottom_up, threads};
    bool dithered = plan.options.dither && !mask && dithers(b.depth);
    if (dithered) {
        plan_dithered_chunks(source, b, chunks);
        if (source.in_bands) fill = dithered_fill(source, b);
    }
    if (plan.options.compress) {
        bool written = source.in_bands
                           ? write_compressed(b, chunks, fill, sink)
                           : write_compressed_read_whole(b, made_whole(source, b, mask, dithered),
                                                         chunks, sink);
        place_after(plan, index);
        if (written) return;
    }
    sink.write(b.offset, mbm_bitmap_header(b));
    if (!source.in_bands && dithered)
        return dither_read_whole(
            source, b, [&](std::uint32_t start, std::uint32_t count, const std::uint8_t* bytes) {
                sink.write(first + start * row_bytes, {bytes, count * row_bytes});
            });
    if (!source.in_bands) return write_read_whole(source, b, mask, sink, threads);
    convert_in_chunks(chunks, fill, sink);
}

void write_mbm(std::span<const PictureSource> sources, std::span<const std::optional<Depth>> depths,
               ByteSink& sink, unsigned threads, const MbmOptions& options) {
    MbmPlan plan = plan_mbm(sources, depths, options);
    write_mbm_start(plan, sink);
    for (std::size_t i = 0; i < plan.bitmaps.size(); ++i)
        write_mbm_bitmap(plan, i, sources[source_of(plan, i)], sink, threads);
    write_mbm_end(plan, sink);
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
    // MBM rows come top-down; BMP rows are stored bottom-up. Compressed rows
    // are found by a first pass, so that the file is written from its start
    // to its end a band at a time.
    ReadRowsFn read_band = mbm_band_reader(*source.file, b);
    sink.reserve(layout.file_bytes);
    sink.write(0, layout.headers);
    std::uint64_t row_bytes = layout.row_bytes;
    std::uint64_t first = layout.headers.size();
    // Target rows [a, b) of the BMP file are MBM rows [h - b, h - a).
    std::uint64_t in_row_bytes = mbm_row_bytes(b.width, b.depth);
    auto place = [&](std::uint8_t* out, RowBand rows, std::uint32_t y) {
        return std::span<std::uint8_t>(out + (b.height - 1 - y - rows.first) * row_bytes,
                                       row_bytes);
    };
    RowBytesFn direct =
        plan.depth == b.depth && can_read_in_bands(b) ? mbm_to_bmp_row(b.depth) : nullptr;
    FillFn fill = [&](RowBand rows, std::uint8_t* out) {
        RowBand from{b.height - rows.first - rows.count, rows.count};
        if (!direct) {
            read_band(from, [&](std::uint32_t y, std::span<const Rgba> row) {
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

namespace {

// Hands the rows of pair `pair` of an MBM file of pictures and masks, each
// picture row with its mask's grey as alpha, in bands that are each read on
// their own: from the top band down, or from the bottom band up. Each call
// gives a band's first row and its pixels, rows top to bottom.
void for_each_masked_band(const MbmSource& source, std::size_t pair, bool bottom_up,
                          const std::function<void(RowBand, std::span<const Rgba>)>& take) {
    check_mask_pairs(source.info);
    const MbmBitmap& picture = bitmap_at(source, 2 * pair);
    const MbmBitmap& mask = bitmap_at(source, 2 * pair + 1);
    ReadRowsFn pictures = mbm_band_reader(*source.file, picture);
    ReadRowsFn masks = mbm_band_reader(*source.file, mask);
    constexpr std::uint32_t band_rows = 64;
    std::vector<Rgba> band(std::size_t{band_rows} * mask.width);
    std::uint32_t bands = (mask.height + band_rows - 1) / band_rows;
    for (std::uint32_t i = 0; i < bands; ++i) {
        std::uint32_t first = (bottom_up ? bands - 1 - i : i) * band_rows;
        RowBand rows{first, std::min(band_rows, mask.height - first)};
        auto at = [&](std::uint32_t y) {
            return std::span<Rgba>(&band[std::size_t{y - first} * mask.width], mask.width);
        };
        pictures(rows, [&](std::uint32_t y, std::span<const Rgba> row) {
            std::copy(row.begin(), row.end(), at(y).begin());
        });
        masks(rows, [&](std::uint32_t y, std::span<const Rgba> row) { take_alpha(at(y), row); });
        take(rows, std::span<const Rgba>(band.data(), std::size_t{rows.count} * mask.width));
    }
}

constexpr Depth with_alpha{32, ColourKind::colour_alpha};

}  // namespace

void write_bmp_with_mask(const MbmSource& source, std::size_t pair, ByteSink& sink) {
    check_mask_pairs(source.info);
    BmpPlan plan = plan_bmp(source, 2 * pair, with_alpha);
    const BmpLayout& layout = plan.layout;
    std::uint32_t width = bitmap_at(source, 2 * pair).width;
    std::uint32_t height = bitmap_at(source, 2 * pair).height;
    sink.reserve(layout.file_bytes);
    sink.write(0, layout.headers);
    // BMP rows are stored bottom-up, and the file is written from its start
    // to its end: bands from the bottom up, each band's rows from its last.
    RowWriter rows(sink, layout.headers.size(), layout.row_bytes, height, RowOrder::ascending);
    for_each_masked_band(source, pair, true, [&](RowBand band, std::span<const Rgba> pixels) {
        for (std::uint32_t y = band.first + band.count; y-- > band.first;)
            encode_row(plan.depth, RowFormat::bmp,
                       pixels.subspan(std::size_t{y - band.first} * width, width),
                       rows.row(height - 1 - y));
    });
    rows.flush();
}

void write_png_with_mask(const MbmSource& source, std::size_t pair, int level, ByteSink& sink,
                         unsigned threads) {
    check_mask_pairs(source.info);
    PngPlan plan = plan_png(source, 2 * pair, with_alpha, level);
    std::uint32_t width = plan.picture.width;
    PngWriter png(plan.picture, sink, threads);
    for_each_masked_band(source, pair, false, [&](RowBand band, std::span<const Rgba> pixels) {
        for (std::uint32_t i = 0; i < band.count; ++i)
            pack_png_row(plan.picture.depth, pixels.subspan(std::size_t{i} * width, width),
                         png.next_row());
    });
    png.finish();
}

PngPlan plan_png(const MbmSource& source, std::size_t index, std::optional<Depth> depth,
                 int level) {
    const MbmBitmap& b = bitmap_at(source, index);
    PngPlan plan;
    plan.index = index;
    plan.picture.depth = checked_depth(depth.value_or(b.depth));
    plan.picture.width = b.width;
    plan.picture.height = b.height;
    plan.picture.x_pixels_per_metre = pixels_per_metre_of(b.width, b.width_twips);
    plan.picture.y_pixels_per_metre = pixels_per_metre_of(b.height, b.height_twips);
    plan.picture.level = level;
    return plan;
}

void write_png(const MbmSource& source, const PngPlan& plan, ByteSink& sink, unsigned threads) {
    write_png(*source.file, bitmap_at(source, plan.index), plan.picture, sink, threads);
}

}  // namespace mbm
