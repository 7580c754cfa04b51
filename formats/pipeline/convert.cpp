#include "pipeline/convert.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "bytes/thread_buffers.hpp"
#include "files/mbm_runs.hpp"
#include "pipeline/masks.hpp"
#include "pipeline/pieces.hpp"
#include "pixels/dither.hpp"

namespace mbm {
namespace {

constexpr std::uint64_t max_offset = std::numeric_limits<std::uint32_t>::max();

// Rows at least this long are read straight into their places when they
// are only copied: one copy fewer, for more spans in one read.
constexpr std::uint64_t min_direct_row_bytes = 512;

// Reads `count` rows of in_row_bytes each from `offset` of the file and turns
// row i with `direct` into place(i), its target row. Rows of the same size in
// the target that are only copied, or turned in place, are read straight
// into place and turned or their padding zeroed there.
template <typename Place>
void move_rows(const ByteSource& file, std::uint64_t offset, std::uint32_t count,
               std::uint64_t in_row_bytes, RowBytesFn direct, std::uint32_t width, Place place) {
    std::size_t copied = std::size_t{direct.copied_per_pixel} * width;
    bool in_place = copied > 0 || direct.in_place;
    if (in_place && in_row_bytes >= min_direct_row_bytes && place(0).size() == in_row_bytes) {
        thread_local std::vector<std::span<std::uint8_t>>* spans_buffer = nullptr;
        std::vector<std::span<std::uint8_t>>& spans = thread_buffer(spans_buffer);
        spans.clear();
        for (std::uint32_t i = 0; i < count; ++i) spans.push_back(place(i));
        file.read_pieces(offset, spans);
        for (std::span<std::uint8_t> row : spans) {
            if (copied > 0)
                std::memset(row.data() + copied, 0, row.size() - copied);
            else
                direct(row.data(), width, row);
        }
        return;
    }
    thread_local Scratch* scratch_buffer = nullptr;
    Scratch& scratch = thread_buffer(scratch_buffer);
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
    thread_local std::vector<Rgba>* grey_buffer = nullptr;
    std::vector<Rgba>& grey = thread_buffer(grey_buffer);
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

// ------------------------------------------------------------ packing
//
// A bitmap is packed by a plan of stages chosen once from the job:
// - where the rows come from: stored bytes moved as they are, bands read
//   from the source on their own, or a source read whole, whose rows the
//   calling thread feeds to the pieces as they come;
// - what is done to the pixels: exact conversion or dithering, of the
//   picture or of its mask;
// - how the rows are encoded: as they are, or as runs (--compress);
// - the sink, written from the bitmap's start to its end.
// The pieces (see pieces.hpp) are made on helper threads and written in order.

enum class RowsFrom { stored, bands, whole };

struct PackPlan {
    RowsFrom from = RowsFrom::bands;
    bool dither = false;
    bool mask = false;
    bool runs = false;      // written as runs where they are smaller
    RowBytesFn fed_kernel;  // turns fed rows into target rows, where one can
    PiecePlan pieces;
};

// Most bytes that the pieces of a dithered picture take at once, on all
// threads: each thread holds up to two pieces of four bands and a few
// source rows of each band.
constexpr std::uint64_t most_dither_bytes = std::uint64_t{10} << 20;

// The reader of a source whose rows are checked to come as every source
// promises: for a band, its rows once each, top-down, or bottom-up when the
// source says so, each as wide as the picture. A source that breaks the
// promise is a fault of the program, thrown as std::logic_error rather than
// left to write rows out of place.
ReadRowsFn checked_rows(const PictureSource& source) {
    return [read = source.read_rows, bottom_up = source.bottom_up, width = source.width](
               RowBand band, const RowFn& take) {
        std::uint32_t i = 0;
        read(band, [&](std::uint32_t y, std::span<const Rgba> row) {
            std::uint32_t due = bottom_up ? band.first + band.count - 1 - i : band.first + i;
            if (i >= band.count || y != due || row.size() != width)
                throw std::logic_error("a picture source handed out row " + std::to_string(y) +
                                       " of " + std::to_string(row.size()) + " pixels where row " +
                                       std::to_string(due) + " of " + std::to_string(width) +
                                       " was due");
            ++i;
            take(y, row);
        });
        if (i != band.count)
            throw std::logic_error("a picture source handed out " + std::to_string(i) +
                                   " rows of a band of " + std::to_string(band.count));
    };
}

// The kernel from rows of `pixels` bytes to the bitmap's rows; empty where
// there is none. Rows of red first take the kernel of blue first once their
// red and blue are swapped (swap_red_blue).
RowBytesFn kernel_from(StoredPixels pixels, bool alpha, const MbmBitmap& b) {
    return pixels == StoredPixels::bgra ? bgra_to_mbm_row(b.depth, alpha) : bgr_to_mbm_row(b.depth);
}

// Swaps the first and third byte of each of `width` pixels of 3 bytes, from
// `in` into `out`, which may be `in`.
void swap_red_blue(const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
    for (std::uint32_t x = 0; x < width; ++x, in += 3, out += 3) {
        std::uint8_t first = in[0];
        out[0] = in[2], out[1] = in[1], out[2] = first;
    }
}

RowBytesFn stored_kernel(const PictureSource& source, const MbmBitmap& b) {
    return kernel_from(source.stored->pixels, source.alpha, b);
}

// The layout of the rows a source read whole feeds: what it decodes into,
// or for a source that only hands out pixels, their bytes.
StoredPixels fed_pixels(const PictureSource& source) {
    return source.decoded ? source.decoded->pixels : StoredPixels::bgra;
}

PackPlan plan_pack(const MbmPlan& mbm, std::size_t index, const PictureSource& source,
                   unsigned threads) {
    const MbmBitmap& b = mbm.bitmaps[index];
    PackPlan plan;
    plan.mask = is_mask(mbm, index);
    plan.dither = mbm.options.dither && !plan.mask && dithers(b.depth);
    plan.from = !source.in_bands ? RowsFrom::whole
                : source.stored && !plan.mask && !plan.dither && stored_kernel(source, b)
                    ? RowsFrom::stored
                    : RowsFrom::bands;
    PiecePlan& pieces = plan.pieces;
    pieces.rows = b.height;
    pieces.in_row_bytes = source.row_bytes;
    pieces.out_row_bytes = mbm_row_bytes(b.width, b.depth);
    pieces.first_offset = b.offset + mbm_bitmap_header_bytes;
    pieces.source_reversed = source.bottom_up;
    pieces.threads = threads;
    pieces.sizes = mbm.sizes;
    if (plan.from == RowsFrom::whole) {
        // Fed rows that are only copied are decoded straight into place.
        StoredPixels fed = fed_pixels(source);
        pieces.in_row_bytes = std::uint64_t{b.width} * bytes_per_pixel(fed);
        pieces.most_bytes = mbm.sizes.fed_piece_bytes;
        if (!plan.mask && !plan.dither) plan.fed_kernel = kernel_from(fed, source.alpha, b);
        pieces.fed_into_rows = plan.fed_kernel.copied_per_pixel == bytes_per_pixel(fed);
    }
    if (plan.dither) {
        // Whole bands (see dither.hpp): four to a piece where the source
        // reads bands on its own, on no more threads than memory allows.
        std::uint32_t band_rows = dither_band_rows_for(b.width, b.depth);
        pieces.rows_multiple = band_rows;
        if (plan.from == RowsFrom::bands) {
            std::uint64_t widest =
                std::max({pieces.in_row_bytes, pieces.out_row_bytes, std::uint64_t{1}});
            std::uint32_t piece_rows = 4 * band_rows;
            pieces.rows_multiple = piece_rows;
            pieces.most_bytes = piece_rows * widest;
            pieces.heavy = true;
            std::uint64_t per_thread =
                2 * piece_rows * pieces.out_row_bytes + dither_thread_bytes(b.width, b.depth);
            pieces.threads = std::min<unsigned>(
                pieces.threads,
                static_cast<unsigned>(std::max<std::uint64_t>(most_dither_bytes / per_thread, 1)));
        }
    }
    if (mbm.options.compress) {
        // Runs of the depth's scheme, where the data is a whole number of
        // its items; pieces then start at whole items, and rows as items of
        // 3 bytes can end on only every third row.
        std::uint32_t scheme = runs_for(b.depth.bits);
        std::uint32_t item = run_item_bytes(scheme);
        plan.runs = (b.bytes - mbm_bitmap_header_bytes) % item == 0;
        if (plan.runs) {
            pieces.scheme = scheme;
            pieces.rows_multiple =
                std::lcm(pieces.rows_multiple, pieces.out_row_bytes % item == 0 ? 1u : item);
        }
    }
    return plan;
}

// The pixel stage: what makes a piece's target rows, from the stored bytes,
// from bands read from the source, or from the pixels fed to it.
FillFn pixel_stage(const PackPlan& plan, const PictureSource& source, const MbmBitmap& b) {
    std::uint64_t row_bytes = plan.pieces.out_row_bytes;
    auto place_in = [row_bytes](std::uint8_t* out, RowBand rows) {
        return [out, rows, row_bytes](std::uint32_t y) {
            return std::span<std::uint8_t>(out + (y - rows.first) * row_bytes, row_bytes);
        };
    };
    if (plan.from == RowsFrom::stored) {
        // Rows moved as bytes, without pixels in between. MBM rows run
        // top-down; target rows [a, b) are stored rows [h - b, h - a) of a
        // bottom-up source.
        return [&source, &b, place_in, direct = stored_kernel(source, b)](
                   RowBand rows, std::span<const std::uint8_t>, std::uint8_t* out) {
            auto place = place_in(out, rows);
            RowBand from =
                source.bottom_up ? RowBand{b.height - rows.first - rows.count, rows.count} : rows;
            move_rows(*source.file, source.stored->offset + from.first * source.row_bytes,
                      from.count, source.row_bytes, direct, b.width, [&](std::uint32_t i) {
                          std::uint32_t file_row = from.first + i;
                          return place(source.bottom_up ? b.height - 1 - file_row : file_row);
                      });
        };
    }
    if (plan.fed_kernel) {
        // Fed rows turned by a row kernel, or decoded into place already.
        return [&b, row_bytes, direct = plan.fed_kernel, in_place = plan.pieces.fed_into_rows,
                fed_row_bytes = plan.pieces.in_row_bytes,
                red_first = fed_pixels(source) == StoredPixels::rgb](
                   RowBand rows, std::span<const std::uint8_t> fed, std::uint8_t* out) {
            std::size_t copied = std::size_t{direct.copied_per_pixel} * b.width;
            thread_local std::vector<std::uint8_t>* blue_first_buffer = nullptr;
            std::vector<std::uint8_t>& blue_first = thread_buffer(blue_first_buffer);
            if (red_first && !in_place) blue_first.resize(fed_row_bytes);
            for (std::uint32_t i = 0; i < rows.count; ++i, out += row_bytes) {
                if (in_place) {
                    if (red_first) swap_red_blue(out, b.width, out);
                    std::memset(out + copied, 0, row_bytes - copied);
                    continue;
                }
                const std::uint8_t* row = fed.data() + i * fed_row_bytes;
                if (red_first) {
                    swap_red_blue(row, b.width, blue_first.data());
                    row = blue_first.data();
                }
                direct(row, b.width, {out, static_cast<std::size_t>(row_bytes)});
            }
        };
    }
    // Bands read from the source, or the fed rows read as bands.
    ReadRowsFn from_source = checked_rows(source);
    auto reader = [from_source, &b, pixels = fed_pixels(source), alpha = source.alpha](
                      RowBand rows, std::span<const std::uint8_t> fed) -> ReadRowsFn {
        if (fed.empty()) return from_source;
        return [rows, fed, pixels, alpha, width = b.width](RowBand band, const RowFn& take) {
            std::size_t fed_row_bytes = std::size_t{width} * bytes_per_pixel(pixels);
            thread_local std::vector<Rgba>* row_buffer = nullptr;
            std::vector<Rgba>& row = thread_buffer(row_buffer);
            row.resize(width);
            for (std::uint32_t y = band.first; y < band.first + band.count; ++y) {
                unpack_row(pixels, fed.data() + (y - rows.first) * fed_row_bytes, row, alpha);
                take(y, row);
            }
        };
    };
    if (plan.dither)
        return [&b, place_in, reader](RowBand rows, std::span<const std::uint8_t> fed,
                                      std::uint8_t* out) {
            dither_bands(b.depth, b.width, b.height, dither_band_rows_for(b.width, b.depth), rows,
                         reader(rows, fed), place_in(out, rows));
        };
    return [&b, mask = plan.mask, place_in, reader](RowBand rows, std::span<const std::uint8_t> fed,
                                                    std::uint8_t* out) {
        auto place = place_in(out, rows);
        reader(rows, fed)(rows, [&](std::uint32_t y, std::span<const Rgba> row) {
            encode_bitmap_row(b, mask, row, place(y));
        });
    };
}

// The encoding and sink stages: the pieces made with `fill` and written as
// `output` says, fed by the calling thread for a source read whole.
PiecesWritten write_pieces(const PackPlan& plan, PieceOutput output, const FillFn& fill,
                           const PictureSource& source, ByteSink& sink) {
    PiecePlan pieces = plan.pieces;
    pieces.output = output;
    if (plan.from != RowsFrom::whole) return convert_in_pieces(pieces, fill, sink);
    if (source.decoded)
        return convert_fed_pieces(pieces, fill, source.decoded->decode, pieces.in_row_bytes, sink);
    // A source that only hands out pixels feeds their bytes.
    auto copy_rows = [&](const RowMemoryFn& place) {
        source.read_rows({0, source.height}, [&](std::uint32_t y, std::span<const Rgba> row) {
            if (row.size() != source.width)
                throw std::logic_error("a picture source handed out a row of " +
                                       std::to_string(row.size()) + " pixels where " +
                                       std::to_string(source.width) + " were due");
            std::memcpy(place(y), row.data(), row.size_bytes());
        });
    };
    return convert_fed_pieces(pieces, fill, copy_rows, pieces.in_row_bytes, sink);
}

// Puts the bitmaps after bitmap `index`, and the trailer, right after it.
void place_after(MbmPlan& plan, std::size_t index) {
    for (std::size_t j = index + 1; j < plan.bitmaps.size(); ++j)
        plan.bitmaps[j].offset = plan.bitmaps[j - 1].offset + plan.bitmaps[j - 1].bytes;
    plan.trailer_offset =
        static_cast<std::uint32_t>(plan.bitmaps.back().offset + plan.bitmaps.back().bytes);
}

}  // namespace

void write_mbm_bitmap(MbmPlan& mbm, std::size_t index, const PictureSource& source, ByteSink& sink,
                      unsigned threads) {
    // A source read whole runs top-down; one that runs bottom-up is read in
    // bands through a first pass that finds where each row starts, so that
    // the bitmap is still written from its start to its end.
    if (!source.in_bands && source.bottom_up)
        return write_mbm_bitmap(mbm, index, read_in_bands(source), sink, threads);
    MbmBitmap& b = mbm.bitmaps.at(index);
    PackPlan plan = plan_pack(mbm, index, source, threads);
    FillFn fill = pixel_stage(plan, source, b);
    sink.write(b.offset, mbm_bitmap_header(b));
    if (!plan.runs) {
        write_pieces(plan, PieceOutput::rows, fill, source, sink);
        if (mbm.options.compress) place_after(mbm, index);
        return;
    }
    // Compressed when the runs are smaller than the data. The first piece
    // tells which is likely: written as runs when its runs are smaller, as
    // rows otherwise, the runs counted either way; only when the guess was
    // wrong is the bitmap written again in the other form, so that most
    // bitmaps are converted once. The header, which gives the size, is
    // written again once it is known.
    PiecesWritten first = write_pieces(plan, PieceOutput::first_decides, fill, source, sink);
    bool smaller = first.runs < b.bytes - mbm_bitmap_header_bytes;
    if (smaller) {
        b.compression = plan.pieces.scheme;
        b.bytes = static_cast<std::uint32_t>(mbm_bitmap_header_bytes + first.runs);
        sink.write(b.offset, mbm_bitmap_header(b));
    }
    if (smaller != first.as_runs)
        write_pieces(plan, smaller ? PieceOutput::runs : PieceOutput::rows, fill, source, sink);
    place_after(mbm, index);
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

// Unpacking to BMP is planned the same way: the rows come from the MBM
// bitmap's stored bytes, moved through a row kernel where the depth stays,
// or from bands read and brought to the target's depth; they are written as
// BMP rows, bottom-up, from the file's start to its end.
void write_bmp(const MbmSource& source, const BmpPlan& plan, ByteSink& sink, unsigned threads) {
    const MbmBitmap& b = bitmap_at(source, plan.index);
    const BmpLayout& layout = plan.layout;
    // Compressed rows are found by a first pass, so that the file is written
    // a band at a time.
    ReadRowsFn read_band = mbm_band_reader(*source.file, b);
    sink.reserve(layout.file_bytes);
    sink.write(0, layout.headers);
    std::uint64_t row_bytes = layout.row_bytes;
    // Target rows [a, b) of the BMP file are MBM rows [h - b, h - a).
    std::uint64_t in_row_bytes = mbm_row_bytes(b.width, b.depth);
    auto place = [&](std::uint8_t* out, RowBand rows, std::uint32_t y) {
        return std::span<std::uint8_t>(out + (b.height - 1 - y - rows.first) * row_bytes,
                                       row_bytes);
    };
    RowBytesFn direct =
        plan.depth == b.depth && can_read_in_bands(b) ? mbm_to_bmp_row(b.depth) : nullptr;
    FillFn fill = [&](RowBand rows, std::span<const std::uint8_t>, std::uint8_t* out) {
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
    PiecePlan pieces;
    pieces.rows = b.height;
    pieces.in_row_bytes = in_row_bytes;
    pieces.out_row_bytes = row_bytes;
    pieces.first_offset = layout.headers.size();
    pieces.source_reversed = true;
    pieces.threads = threads;
    pieces.sizes = plan.sizes;
    convert_in_pieces(pieces, fill, sink);
}

void write_bmp(const MbmSource& source, std::size_t index, std::optional<Depth> depth,
               ByteSink& sink, unsigned threads) {
    write_bmp(source, plan_bmp(source, index, depth), sink, threads);
}

namespace {

// Reads rows `rows` of a picture and of its mask into `band`, top to
// bottom, each picture row with its mask's grey as alpha.
void read_masked(const ReadRowsFn& pictures, const ReadRowsFn& masks, std::uint32_t width,
                 RowBand rows, std::vector<Rgba>& band) {
    band.resize(std::size_t{rows.count} * width);
    auto at = [&](std::uint32_t y) {
        return std::span<Rgba>(&band[std::size_t{y - rows.first} * width], width);
    };
    pictures(rows, [&](std::uint32_t y, std::span<const Rgba> row) {
        std::copy(row.begin(), row.end(), at(y).begin());
    });
    masks(rows, [&](std::uint32_t y, std::span<const Rgba> row) { take_alpha(at(y), row); });
}

// Hands the rows of pair `pair` of an MBM file of pictures and masks (see
// read_masked) in bands from the top down, each read on its own. Each call
// gives a band's first row and its pixels, rows top to bottom.
void for_each_masked_band(const MbmSource& source, std::size_t pair,
                          const std::function<void(RowBand, std::span<const Rgba>)>& take) {
    check_mask_pairs(source.info);
    const MbmBitmap& picture = bitmap_at(source, 2 * pair);
    const MbmBitmap& mask = bitmap_at(source, 2 * pair + 1);
    ReadRowsFn pictures = mbm_band_reader(*source.file, picture);
    ReadRowsFn masks = mbm_band_reader(*source.file, mask);
    constexpr std::uint32_t band_rows = 64;
    std::vector<Rgba> band;
    for (std::uint32_t first = 0; first < mask.height; first += band_rows) {
        RowBand rows{first, std::min(band_rows, mask.height - first)};
        read_masked(pictures, masks, mask.width, rows, band);
        take(rows, band);
    }
}

constexpr Depth with_alpha{32, ColourKind::colour_alpha};

}  // namespace

void write_bmp_with_mask(const MbmSource& source, std::size_t pair, ByteSink& sink) {
    check_mask_pairs(source.info);
    BmpPlan plan = plan_bmp(source, 2 * pair, with_alpha);
    const BmpLayout& layout = plan.layout;
    const MbmBitmap& mask = bitmap_at(source, 2 * pair + 1);
    sink.reserve(layout.file_bytes);
    sink.write(0, layout.headers);
    // The same stages as write_bmp: bands of picture and mask rows, each read
    // on its own, written as BMP rows bottom-up from the file's start to its
    // end. Target rows [a, b) are MBM rows [h - b, h - a).
    ReadRowsFn pictures = mbm_band_reader(*source.file, bitmap_at(source, 2 * pair));
    ReadRowsFn masks = mbm_band_reader(*source.file, mask);
    std::uint32_t width = mask.width, height = mask.height;
    std::size_t row_bytes = static_cast<std::size_t>(layout.row_bytes);
    FillFn fill = [&](RowBand rows, std::span<const std::uint8_t>, std::uint8_t* out) {
        RowBand from{height - rows.first - rows.count, rows.count};
        thread_local std::vector<Rgba>* band_buffer = nullptr;
        std::vector<Rgba>& band = thread_buffer(band_buffer);
        read_masked(pictures, masks, width, from, band);
        for (std::uint32_t y = from.first; y < from.first + from.count; ++y)
            encode_row(plan.depth, RowFormat::bmp,
                       std::span(band).subspan(std::size_t{y - from.first} * width, width),
                       {out + (height - 1 - y - rows.first) * row_bytes, row_bytes});
    };
    PiecePlan pieces;
    pieces.rows = height;
    pieces.in_row_bytes = std::uint64_t{width} * sizeof(Rgba);
    pieces.out_row_bytes = row_bytes;
    pieces.first_offset = layout.headers.size();
    pieces.source_reversed = true;
    pieces.sizes = plan.sizes;
    convert_in_pieces(pieces, fill, sink);
}

void write_png_with_mask(const MbmSource& source, std::size_t pair, int level, ByteSink& sink,
                         unsigned threads) {
    check_mask_pairs(source.info);
    PngPlan plan = plan_png(source, 2 * pair, with_alpha, level);
    std::uint32_t width = plan.picture.width;
    PngWriter png(plan.picture, sink, threads);
    for_each_masked_band(source, pair, [&](RowBand band, std::span<const Rgba> pixels) {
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
