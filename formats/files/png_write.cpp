#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "bytes/thread_buffers.hpp"
#include "files/png.hpp"
#include "pipeline/ordered_map.hpp"

namespace mbm {
namespace {

constexpr std::uint8_t grey_type = 0, rgb_type = 2, palette_type = 3, rgba_type = 6;
constexpr std::uint8_t none_filter = 0, sub_filter = 1, up_filter = 2, paeth_filter = 4;

// Pieces of rows (see ordered_map.hpp) are filtered and compressed on their
// own, where they can be primed with the 32 KiB of filtered bytes before
// them (the most a deflate back-reference reaches; see Compressor), and
// joined into one zlib stream. Each piece holds about PieceSizes::piece_bytes,
// and at least min_piece_rows rows; in a picture that is compressed on one
// thread and filtered row by row, at least in_order_piece_bytes, as every
// piece starts a new deflate block, whose code tables weigh on a small file.
constexpr std::uint32_t min_piece_rows = 8;
constexpr std::uint64_t in_order_piece_bytes = std::uint64_t{1} << 20;
constexpr std::uint32_t deflate_window = 32768;

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A chunk: length, type, data, CRC of type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
               std::span<const std::uint8_t> data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::size_t from = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<std::uint32_t>(
                      crc32(0, &out[from], static_cast<uInt>(out.size() - from))));
}

// Everything before the image data.
std::vector<std::uint8_t> png_head(const PngPicture& picture, PngFormat format) {
    std::vector<std::uint8_t> out(png_signature.begin(), png_signature.end());
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, picture.width);
    put_be32(ihdr, picture.height);
    // Bit depth, colour type; deflate, adaptive filtering, no interlacing.
    ihdr.insert(ihdr.end(), {format.bit_depth, format.colour_type, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    if (format.colour_type == palette_type) {
        std::vector<std::uint8_t> plte;
        auto put = [&](const auto& palette) {
            for (Rgba c : palette) plte.insert(plte.end(), {c.r, c.g, c.b});
        };
        if (picture.depth.bits == 4)
            put(palette16());
        else
            put(palette256());
        put_chunk(out, "PLTE", plte);
    }
    if (picture.x_pixels_per_metre != 0 && picture.y_pixels_per_metre != 0) {
        std::vector<std::uint8_t> phys;
        put_be32(phys, std::min(picture.x_pixels_per_metre, max_pixels_per_metre));
        put_be32(phys, std::min(picture.y_pixels_per_metre, max_pixels_per_metre));
        phys.push_back(1);  // per metre
        put_chunk(out, "pHYs", phys);
    }
    return out;
}

// The zlib stream's two-byte header: deflate with a 32 KiB window, and the
// level class zlib itself would give.
std::array<std::uint8_t, 2> zlib_header(int level) {
    std::uint32_t level_class = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    std::uint32_t cmf = 0x78, flg = level_class << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    return {static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)};
}

// Filters one row of n bytes, whose pixels are `step` bytes apart, into
// `out`: the row's bytes less what the filter predicts from the pixel to the
// left (sub), the byte above in `prior` (up) or the nearest of left, above
// and upper left to left + above - upper left (Paeth), or as they are (none).
void filter_row(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prior,
                std::size_t n, std::size_t step, std::uint8_t* out) {
    switch (filter) {
        case none_filter:
            std::memcpy(out, row, n);
            return;
        case sub_filter:
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - (i >= step ? row[i - step] : 0));
            return;
        case up_filter:
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
            return;
        default:
            for (std::size_t i = 0; i < n; ++i) {
                int a = i >= step ? row[i - step] : 0, b = prior[i];
                int c = i >= step ? prior[i - step] : 0;
                int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                out[i] = static_cast<std::uint8_t>(row[i] - predicted);
            }
            return;
    }
}

// The sum of a filtered row's bytes taken as signed: how far from zero it is.
std::uint64_t distance_from_zero(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
    return sum;
}

// How rows are filtered. Palette indexes and cells narrower than a byte do
// not predict each other: none. Other rows are filtered two ways, and each
// band compressed both ways, keeping the smaller: every row with Up, and
// each row with the filter whose bytes are nearest zero (libpng's choice,
// without Average, which made the pictures of flat areas measured larger).
// Up gives the smaller files of photos enlarged from smaller ones, whose
// rows repeat the differences of the rows above them; the per-row choice
// those of flat areas and of photos at their own size. Measured with
// bench/png-filters.py against Pillow's default: the enlarged photo 0.971 of
// Pillow's size (0.969 with Up alone), the photo at its own size 1.067
// (1.089), coffee in 16 colours 1.026 (1.107), a sheet of icons 1.063
// (2.19; 0.884 with shrink_flat); the second compression takes about twice
// the time.
bool filters_by_row(PngFormat format) {
    return format.colour_type != palette_type && format.bit_depth >= 8;
}

// Filters a row with the filter nearest zero among Up, None, Sub and Paeth
// (Up first, so that it wins ties); returns the filter. `scratch` holds n
// bytes.
std::uint8_t filter_nearest_zero(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                                 std::size_t step, std::uint8_t* out, std::uint8_t* scratch) {
    filter_row(up_filter, row, prior, n, step, out);
    std::uint64_t best = distance_from_zero(out, n);
    std::uint8_t chosen = up_filter;
    for (std::uint8_t filter : {none_filter, sub_filter, paeth_filter}) {
        if (best == 0) break;
        filter_row(filter, row, prior, n, step, scratch);
        std::uint64_t distance = distance_from_zero(scratch, n);
        if (distance < best) {
            best = distance;
            chosen = filter;
            std::memcpy(out, scratch, n);
        }
    }
    return chosen;
}

// A piece of rows to compress: `context` rows before it (the prediction row
// and the rows whose filtered bytes prime the compressor), then its own.
struct Piece {
    std::uint32_t index = 0;
    std::uint32_t first = 0;    // the picture row of its first own row
    std::uint32_t context = 0;  // rows before it in `raw`
    std::uint32_t rows = 0;     // its own rows
    bool last = false;
    std::vector<std::uint8_t> raw;
    // Filled in by compressing it:
    std::vector<std::uint8_t> compressed;
    uLong adler = 0;
    uLong filtered_bytes = 0;
};

class Compressor {
  public:
    // For pieces of up to `rows` rows with their context.
    Compressor(int level, PngFormat format, std::size_t row_bytes, std::size_t rows)
        : level_(level),
          by_row_(filters_by_row(format)),
          step_(std::max<std::size_t>(1, format.channels * format.bit_depth / 8)),
          row_bytes_(row_bytes) {
        filtered_.reserve(rows * (row_bytes + 1));
        if (by_row_) chosen_.reserve(rows * (row_bytes + 1));
        zeros_.resize(row_bytes);
        scratch_.resize(row_bytes);
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~Compressor() { deflateEnd(&z_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Compresses a piece. `history`, when the pieces of the picture come in
    // order, holds the filtered bytes before it, and is brought up to date.
    void compress(Piece& band, std::vector<std::uint8_t>* history) {
        if (by_row_)
            compress_two_ways(band, history);
        else
            compress_unfiltered(band);
        band.raw.clear();  // its room kept for the next piece of its slot
    }

  private:
    // Rows as they are, each band primed with the filtered bytes before it.
    void compress_unfiltered(Piece& band) {
        std::size_t stride = row_bytes_ + 1;
        // The rows of `raw` that are filtered: all but the prediction row,
        // unless that is the picture's first.
        std::uint32_t held = band.context + band.rows;
        std::uint32_t skip = band.first == band.context ? 0 : 1;
        filtered_.resize((held - skip) * stride);
        for (std::uint32_t i = skip; i < held; ++i) {
            std::uint8_t* out = &filtered_[(i - skip) * stride];
            *out = none_filter;
            std::memcpy(out + 1, &band.raw[i * row_bytes_], row_bytes_);
        }
        std::size_t dictionary = (band.context - skip) * stride;
        std::span<const std::uint8_t> own(filtered_.data() + dictionary,
                                          std::size_t{band.rows} * stride);
        std::size_t primed = std::min<std::size_t>(dictionary, deflate_window);
        std::span<const std::uint8_t> before(own.data() - primed, primed);
        deflate_into(own, before, band.last, band.compressed);
        shrink_flat(own, before, band.last, band.compressed);
        finish(band, own);
    }

    // Every row with Up, and each with the filter nearest zero; the piece is
    // compressed both ways unless they are the same, and keeps the smaller.
    // Which way a piece took is known only once it is compressed, so a piece
    // is primed with the bytes before it only when the pieces come in order
    // (a small picture, on one thread whatever the threads allowed); pieces
    // compressed side by side cannot be, which costs 0.2 to 0.6 % in size.
    void compress_two_ways(Piece& band, std::vector<std::uint8_t>* history) {
        std::size_t stride = row_bytes_ + 1, own_bytes = std::size_t{band.rows} * stride;
        filtered_.resize(own_bytes);
        chosen_.resize(own_bytes);
        bool same = true;
        for (std::uint32_t i = 0; i < band.rows; ++i) {
            std::uint32_t at = band.context + i;
            const std::uint8_t* row = &band.raw[at * row_bytes_];
            const std::uint8_t* prior =
                band.first + i == 0 ? zeros_.data() : &band.raw[(at - 1) * row_bytes_];
            std::uint8_t* up = &filtered_[i * stride];
            std::uint8_t* chosen = &chosen_[i * stride];
            up[0] = up_filter;
            filter_row(up_filter, row, prior, row_bytes_, step_, up + 1);
            chosen[0] =
                filter_nearest_zero(row, prior, row_bytes_, step_, chosen + 1, scratch_.data());
            same = same && chosen[0] == up_filter;
        }
        std::span<const std::uint8_t> before;
        if (history) before = *history;
        deflate_into(filtered_, before, band.last, band.compressed);
        bool chose = false;
        if (!same) {
            deflate_into(chosen_, before, band.last, other_);
            chose = other_.size() < band.compressed.size();
            if (chose) std::swap(other_, band.compressed);
        }
        const std::vector<std::uint8_t>& kept = chose ? chosen_ : filtered_;
        shrink_flat(kept, before, band.last, band.compressed);
        if (history) {
            // The window's worth of bytes before the next piece.
            history->insert(history->end(), kept.begin(), kept.end());
            if (history->size() > deflate_window)
                history->erase(history->begin(), history->end() - deflate_window);
        }
        finish(band, kept);
    }

    // A piece that shrank to less than 1/flat_ratio of its bytes (flat areas)
    // is compressed again at zlib's highest level, keeping the smaller. Such
    // a piece compresses to a few hundred bytes, of which the code tables of
    // its deflate block are a large share, and the higher level's longer
    // matches win back most of what that costs against one stream for the
    // whole picture; on long repeats the higher level is quick, and photos
    // never get here.
    void shrink_flat(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> dictionary,
                     bool last, std::vector<std::uint8_t>& out) {
        constexpr std::size_t flat_ratio = 16;
        if (level_ >= Z_BEST_COMPRESSION || out.size() * flat_ratio > bytes.size()) return;
        // Reset first, so that zlib has nothing to flush at the old level.
        auto set_level = [this](int level) {
            if (deflateReset(&z_) != Z_OK || deflateParams(&z_, level, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::runtime_error("zlib could not change its level");
        };
        set_level(Z_BEST_COMPRESSION);
        deflate_into(bytes, dictionary, last, other_);
        set_level(level_);
        if (other_.size() < out.size()) std::swap(other_, out);
    }

    // Compresses `bytes` into `out`, after `dictionary`, ending the stream
    // with the last band and flushing it to a byte boundary otherwise.
    void deflate_into(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> dictionary,
                      bool last, std::vector<std::uint8_t>& out) {
        deflateReset(&z_);
        if (!dictionary.empty())
            deflateSetDictionary(&z_, dictionary.data(), static_cast<uInt>(dictionary.size()));
        out.resize(deflateBound(&z_, bytes.size()) + 16);
        z_.next_in = const_cast<Bytef*>(bytes.data());
        z_.avail_in = static_cast<uInt>(bytes.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        // Room for all in one call: deflateBound and the few bytes of the
        // flush. With no room left over, zlib might hold bytes back.
        int result = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
        if (result != (last ? Z_STREAM_END : Z_OK) || z_.avail_in != 0 || z_.avail_out == 0)
            throw std::runtime_error("zlib could not compress the image data");
        out.resize(out.size() - z_.avail_out);
    }

    // Records the filtered bytes that the band's compressed data holds.
    static void finish(Piece& band, std::span<const std::uint8_t> filtered) {
        band.adler =
            adler32(adler32(0, nullptr, 0), filtered.data(), static_cast<uInt>(filtered.size()));
        band.filtered_bytes = filtered.size();
    }

    z_stream z_{};
    int level_;
    bool by_row_;
    std::size_t step_;  // bytes from one pixel to the next
    std::size_t row_bytes_;
    std::vector<std::uint8_t> filtered_, chosen_, zeros_, scratch_, other_;
};

}  // namespace

PngFormat png_format_of(Depth depth) {
    if (depth.kind == ColourKind::grey)
        return {static_cast<std::uint8_t>(depth.bits), grey_type, 1};
    if (depth.bits == 4 || depth.bits == 8)
        return {static_cast<std::uint8_t>(depth.bits), palette_type, 1};
    if (depth.kind == ColourKind::colour_alpha) return {8, rgba_type, 4};
    return {8, rgb_type, 3};
}

std::uint64_t png_row_bytes(PngFormat format, std::uint32_t width) {
    return (std::uint64_t{width} * format.channels * format.bit_depth + 7) / 8;
}

void pack_png_row(Depth depth, std::span<const Rgba> pixels, std::span<std::uint8_t> out) {
    PngFormat format = png_format_of(depth);
    std::uint8_t* p = out.data();
    if (format.colour_type == rgb_type) {
        for (Rgba c : pixels) p[0] = c.r, p[1] = c.g, p[2] = c.b, p += 3;
        return;
    }
    if (format.colour_type == rgba_type) {
        for (Rgba c : pixels) p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a, p += 4;
        return;
    }
    // Grey levels and palette indexes: the MBM row's cells, whose leftmost
    // pixel is in the low bits of a byte, turned to PNG's order, high bits first.
    thread_local std::vector<std::uint8_t>* cells_buffer = nullptr;
    std::vector<std::uint8_t>& cells = thread_buffer(cells_buffer);
    cells.resize(mbm_row_bytes(static_cast<std::uint32_t>(pixels.size()), depth));
    encode_row(depth, RowFormat::mbm, pixels, cells);
    std::uint32_t bits = depth.bits;
    if (bits == 8) {
        std::memcpy(p, cells.data(), out.size());
        return;
    }
    static const auto reversed = [] {
        // reversed[b][byte]: the cells of b bits of a byte in the other order.
        std::array<std::array<std::uint8_t, 256>, 5> table{};
        for (std::uint32_t b : {1u, 2u, 4u})
            for (std::uint32_t v = 0; v < 256; ++v) {
                std::uint32_t r = 0;
                for (std::uint32_t at = 0; at < 8; at += b)
                    r |= ((v >> at) & ((1u << b) - 1)) << (8 - b - at);
                table[b][v] = static_cast<std::uint8_t>(r);
            }
        return table;
    }();
    for (std::size_t i = 0; i < out.size(); ++i) p[i] = reversed[bits][cells[i]];
}

struct PngWriter::State {
    PngPicture picture;
    PngFormat format;
    ByteSink& sink;
    std::size_t row_bytes;
    std::uint32_t rows_each, context_rows;
    std::uint64_t offset = 0;      // of the next byte to write
    uLong adler = 1;               // of the filtered bytes written so far
    std::uint32_t rows_given = 0;  // rows handed out by next_row
    std::uint32_t pieces = 0;      // of the picture
    std::uint32_t fed = 0;         // pieces handed to the map
    // Piece k is filled, compressed and written in slot k % slots.size(),
    // each slot with a compressor of its own once it is used.
    std::vector<Piece> slots;
    // Compressors not in use: one is made for each thread that compresses
    // at the same time as the others.
    std::mutex compressors_lock;
    std::vector<std::unique_ptr<Compressor>> compressors;
    Piece* filling = nullptr;
    std::vector<std::uint8_t> context;  // the last rows of the piece before
    // Whether the pieces are compressed one after another on the calling
    // thread, whatever the threads allowed (a small picture), and then the
    // last filtered bytes, which prime the next piece's compression.
    bool in_order = false;
    std::vector<std::uint8_t> history;
    std::uint32_t next_in_order = 0;  // the piece whose bytes come after those
    std::optional<OrderedMap> map;

    State(const PngPicture& p, ByteSink& s) : picture(p), sink(s) {}
};

namespace {

void write_piece(PngWriter::State& s, const Piece& piece) {
    // The chunk's length and type, and before the first piece the zlib header.
    std::vector<std::uint8_t> head;
    std::uint32_t length = static_cast<std::uint32_t>(piece.compressed.size()) +
                           (piece.index == 0 ? 2 : 0) + (piece.last ? 4 : 0);
    put_be32(head, length);
    for (char c : {'I', 'D', 'A', 'T'}) head.push_back(static_cast<std::uint8_t>(c));
    if (piece.index == 0)
        for (std::uint8_t byte : zlib_header(s.picture.level)) head.push_back(byte);
    uLong crc = crc32(0, head.data() + 4, static_cast<uInt>(head.size() - 4));
    crc = crc32(crc, piece.compressed.data(), static_cast<uInt>(piece.compressed.size()));
    s.adler = adler32_combine(s.adler, piece.adler, static_cast<z_off_t>(piece.filtered_bytes));
    std::vector<std::uint8_t> tail;
    if (piece.last) {
        put_be32(tail, static_cast<std::uint32_t>(s.adler));
        crc = crc32(crc, tail.data(), static_cast<uInt>(tail.size()));
    }
    put_be32(tail, static_cast<std::uint32_t>(crc));
    if (piece.last) {
        static constexpr std::uint8_t iend[] = {0,   0,   0,    0,    'I',  'E',
                                                'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        tail.insert(tail.end(), std::begin(iend), std::end(iend));
    }
    std::span<const std::uint8_t> parts[] = {head, piece.compressed, tail};
    s.sink.write_pieces(s.offset, parts);
    s.offset += head.size() + piece.compressed.size() + tail.size();
}

// Starts filling the next piece, its context the last rows of the one before.
void begin_piece(PngWriter::State& s) {
    Piece& piece = s.slots[s.map->next_slot()];
    piece.index = s.fed;
    piece.first = s.fed * s.rows_each;
    piece.context = static_cast<std::uint32_t>(s.context.size() / s.row_bytes);
    piece.rows = 0;
    piece.last = false;
    piece.raw.assign(s.context.begin(), s.context.end());
    s.filling = &piece;
}

// Hands the piece being filled on to be compressed and starts the next.
void submit(PngWriter::State& s) {
    Piece& piece = *s.filling;
    piece.last = piece.first + piece.rows == s.picture.height;
    if (!piece.last) {
        std::uint32_t rows = std::min(s.context_rows, piece.context + piece.rows);
        s.context.assign(piece.raw.end() - static_cast<std::ptrdiff_t>(rows * s.row_bytes),
                         piece.raw.end());
    }
    s.filling = nullptr;
    s.map->fed();
    ++s.fed;
    if (!piece.last) begin_piece(s);
}

}  // namespace

PngWriter::PngWriter(const PngPicture& picture, ByteSink& sink, unsigned threads)
    : state_(std::make_unique<State>(picture, sink)) {
    State& s = *state_;
    if (picture.width == 0 || picture.height == 0 || picture.width > max_side ||
        picture.height > max_side)
        throw FormatError("a picture of " + std::to_string(picture.width) + " x " +
                          std::to_string(picture.height) + " pixels cannot be written");
    s.format = png_format_of(picture.depth);
    s.row_bytes = png_row_bytes(s.format, picture.width);
    std::uint64_t total = std::uint64_t{picture.height} * (s.row_bytes + 1);
    s.in_order = total < picture.sizes.min_thread_bytes;
    std::uint64_t piece_bytes = picture.sizes.piece_bytes;
    if (s.in_order && filters_by_row(s.format))
        piece_bytes = std::max(piece_bytes, in_order_piece_bytes);
    s.rows_each = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(min_piece_rows, piece_bytes / (s.row_bytes + 1)));
    // The prediction row, and enough filtered rows to fill the window.
    s.context_rows =
        static_cast<std::uint32_t>(1 + (deflate_window + s.row_bytes) / (s.row_bytes + 1));
    s.pieces = (picture.height + s.rows_each - 1) / s.rows_each;

    OrderedMapPlan plan;
    plan.pieces = s.pieces;
    plan.threads = threads_for(total, s.pieces, threads, picture.sizes);
    plan.heavy = true;  // every piece is compressed: all threads at once
    plan.fed = true;
    // The slots' room and a compressor set aside; without room for the
    // helpers' pieces, the calling thread compresses alone.
    auto set_aside = [&s](const OrderedMapPlan& map) {
        s.slots.clear();
        s.slots.resize(held_pieces(map));
        std::size_t own = std::size_t{s.rows_each} * (s.row_bytes + 1);
        for (Piece& piece : s.slots) {
            piece.raw.reserve((s.context_rows + s.rows_each) * s.row_bytes);
            piece.compressed.reserve(own + own / 8 + 64);
        }
        // One for each helper and one for the calling thread.
        std::size_t compressors = map.threads > 1 ? map.threads + 1 : 1;
        while (s.compressors.size() < compressors)
            s.compressors.push_back(std::make_unique<Compressor>(
                s.picture.level, s.format, s.row_bytes, s.context_rows + s.rows_each));
        s.compressors.resize(compressors);
    };
    try {
        set_aside(plan);
    } catch (const std::bad_alloc&) {
        if (plan.threads == 1) throw;
        plan.threads = 1;
        set_aside(plan);
    }
    s.map.emplace(
        plan,
        [&s](std::uint32_t, std::uint32_t slot) {
            std::unique_ptr<Compressor> compressor;
            {
                std::lock_guard<std::mutex> held(s.compressors_lock);
                if (!s.compressors.empty()) {
                    compressor = std::move(s.compressors.back());
                    s.compressors.pop_back();
                }
            }
            if (!compressor)
                compressor = std::make_unique<Compressor>(s.picture.level, s.format, s.row_bytes,
                                                          s.context_rows + s.rows_each);
            std::vector<std::uint8_t>* history = nullptr;
            if (s.in_order) {
                if (s.slots[slot].index != s.next_in_order++)
                    throw std::logic_error("the pieces of a small picture came out of order");
                history = &s.history;
            }
            compressor->compress(s.slots[slot], history);
            std::lock_guard<std::mutex> held(s.compressors_lock);
            s.compressors.push_back(std::move(compressor));
        },
        [&s](std::uint32_t first, std::uint32_t count) {
            for (std::uint32_t k = first; k < first + count; ++k)
                write_piece(s, s.slots[k % s.slots.size()]);
        });

    std::vector<std::uint8_t> head = png_head(picture, s.format);
    sink.write(0, head);
    s.offset = head.size();
    s.context.reserve(s.context_rows * s.row_bytes);
    begin_piece(s);
}

PngWriter::~PngWriter() = default;

std::span<std::uint8_t> PngWriter::next_row() {
    State& s = *state_;
    if (s.rows_given == s.picture.height) throw std::logic_error("more rows than the picture has");
    if (s.filling->rows == s.rows_each) submit(s);
    Piece& piece = *s.filling;
    ++s.rows_given;
    ++piece.rows;
    piece.raw.resize(std::size_t{piece.context + piece.rows} * s.row_bytes);
    return {piece.raw.data() + (piece.raw.size() - s.row_bytes), s.row_bytes};
}

void PngWriter::finish() {
    State& s = *state_;
    if (s.rows_given != s.picture.height) throw std::logic_error("fewer rows than the picture has");
    submit(s);
    s.map->finish();
}

void write_png(const ByteSource& file, const MbmBitmap& bitmap, const PngPicture& picture,
               ByteSink& sink, unsigned threads) {
    bool same = picture.depth == bitmap.depth;
    std::vector<std::uint8_t> cells(same ? 0 : mbm_row_bytes(bitmap.width, picture.depth));
    std::vector<Rgba> at_depth(same ? 0 : bitmap.width);
    // The writer is made once the reader has its buffers, so that the room
    // it sets aside for its threads is what is left.
    std::optional<PngWriter> png;
    read_mbm_rows(file, bitmap, {0, bitmap.height}, [&](std::uint32_t, std::span<const Rgba> row) {
        if (!png) png.emplace(picture, sink, threads);
        if (!same) {
            encode_row(picture.depth, RowFormat::mbm, row, cells);
            decode_mbm_row(picture.depth, cells.data(), at_depth);
            row = at_depth;
        }
        pack_png_row(picture.depth, row, png->next_row());
    });
    if (!png) png.emplace(picture, sink, threads);
    png->finish();
}

}  // namespace mbm
