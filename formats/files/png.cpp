#include "files/png.hpp"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "pipeline/convert.hpp"

namespace mbm {
namespace {

// ---------------------------------------------------------------- reading

// The bytes libspng asks for, read in order from the source through a
// buffer: libspng asks for a few kilobytes at a time. A failure of the
// source is kept and thrown again once libspng has returned, as C code
// cannot pass an exception on.
//
// The chunk headers are looked at as they pass, for the order of chunks
// that libspng does not check: one PLTE at most, and none after the image
// data.
struct Stream {
    ByteReader reader;
    std::exception_ptr failure;
    std::uint64_t next_chunk = png_signature.size();  // where the next chunk starts
    std::uint8_t header[8] = {};                      // its length and type, as they pass
    bool seen_palette = false, seen_image_data = false;
};

// Takes the bytes [at, at + length) as they pass to libspng.
void watch_chunks(Stream& stream, std::uint64_t at, const std::uint8_t* bytes, std::size_t length) {
    while (at + length > stream.next_chunk && stream.next_chunk + 8 > at) {
        std::uint64_t from = std::max(at, stream.next_chunk);
        std::uint64_t to = std::min(at + length, stream.next_chunk + 8);
        std::memcpy(stream.header + (from - stream.next_chunk), bytes + (from - at), to - from);
        if (to < stream.next_chunk + 8) return;  // the rest of the header comes later
        std::string_view type(reinterpret_cast<const char*>(stream.header + 4), 4);
        if (type == "PLTE" && stream.seen_palette) refuse("holds a second PLTE chunk");
        if (type == "PLTE" && stream.seen_image_data)
            refuse("its PLTE chunk comes after the image data");
        stream.seen_palette |= type == "PLTE";
        stream.seen_image_data |= type == "IDAT";
        std::uint32_t data_bytes = std::uint32_t{stream.header[0]} << 24 |
                                   std::uint32_t{stream.header[1]} << 16 |
                                   std::uint32_t{stream.header[2]} << 8 | stream.header[3];
        stream.next_chunk += 12 + std::uint64_t{data_bytes};  // length, type, data, CRC
    }
}

int read_stream(spng_ctx*, void* user, void* into, std::size_t length) {
    auto* stream = static_cast<Stream*>(user);
    if (length > stream->reader.left()) return SPNG_IO_EOF;
    try {
        std::uint64_t at = stream->reader.position();
        const std::uint8_t* bytes = stream->reader.take(length);
        std::memcpy(into, bytes, length);
        watch_chunks(*stream, at, bytes, length);
    } catch (...) {
        stream->failure = std::current_exception();
        return SPNG_IO_ERROR;
    }
    return 0;
}

std::string reason_of(int error) {
    switch (error) {
        case SPNG_IO_EOF:
        case SPNG_EOF:
            return "truncated: the file ends too early";
        case SPNG_ESIGNATURE:
            return "not a PNG file";
        case SPNG_ECHUNK_CRC:
            return "a chunk's CRC is wrong";
        case SPNG_EIDAT_TOO_SHORT:
            return "the image data ends before the last row";
        case SPNG_EZLIB:
        case SPNG_EIDAT_STREAM:
            return "the image data does not inflate";
        case SPNG_ECHUNK_LIMITS:
            return "its text, profile and other ancillary chunks take more than " +
                   std::to_string(max_chunk_cache_bytes >> 20) + " MiB";
        default:
            return std::string("broken PNG: ") + spng_strerror(error);
    }
}

// A libspng decoder reading a source from its first byte.
class Decoder {
  public:
    explicit Decoder(const ByteSource& file)
        : file_(file),
          stream_{ByteReader(file, 0, file.size()), nullptr},
          ctx_(spng_ctx_new(0), spng_ctx_free) {
        if (!ctx_) throw std::bad_alloc();
        check(spng_set_chunk_limits(ctx_.get(), max_chunk_cache_bytes, max_chunk_cache_bytes));
        // A wrong CRC is an error in any chunk; libspng would skip an
        // ancillary chunk whose CRC is wrong.
        check(spng_set_crc_action(ctx_.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR));
        check(spng_set_png_stream(ctx_.get(), read_stream, &stream_));
    }
    spng_ctx* get() const { return ctx_.get(); }

    // Reads the chunks after the image data up to IEND, checking them: libspng
    // checks the last image data chunk's CRC only when it reads on.
    void read_to_end() {
        check(spng_decode_chunks(ctx_.get()));
        // libspng takes a file that ends inside IEND's CRC for one that ends
        // with it (the end of the stream reads as its code to skip a CRC).
        // Its CRC is read only when it is there, so the 4 bytes read last
        // are IEND's type only when the CRC is missing.
        std::uint64_t end = stream_.reader.position();
        std::uint8_t last[4] = {};
        if (end >= sizeof last) file_.read(end - sizeof last, last);
        if (std::memcmp(last, "IEND", sizeof last) == 0) refuse(reason_of(SPNG_IO_EOF));
    }

    // Throws for a libspng error: the source's own failure, or a FormatError.
    void check(int error) const {
        if (error == 0) return;
        if (stream_.failure) std::rethrow_exception(stream_.failure);
        if (error == SPNG_EMEM) throw std::bad_alloc();
        refuse(reason_of(error));
    }

  private:
    const ByteSource& file_;
    Stream stream_;
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx_;
};

std::uint32_t plausible_resolution(std::uint32_t pixels_per_metre) {
    if (pixels_per_metre > max_pixels_per_metre)
        refuse("a resolution of " + std::to_string(pixels_per_metre) +
               " pixels per metre is not plausible");
    return pixels_per_metre;
}

// Bytes of a whole picture decoded by libspng: 8-bit or 16-bit RGBA.
std::uint64_t decoded_bytes(const spng_ihdr& ihdr) {
    return std::uint64_t{ihdr.width} * ihdr.height * (ihdr.bit_depth == 16 ? 8 : 4);
}

bool has_palette(const spng_ihdr& ihdr) { return ihdr.color_type == SPNG_COLOR_TYPE_INDEXED; }

// Palette pictures are decoded to their indices as stored, which are then
// looked up here: libspng gives an index beyond the palette as black, where
// the PNG rules make it an error.
spng_format decoded_format(const spng_ihdr& ihdr) {
    if (has_palette(ihdr)) return SPNG_FMT_PNG;
    return ihdr.bit_depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
}

std::size_t decoded_row_bytes(const spng_ihdr& ihdr) {
    if (has_palette(ihdr)) return (std::size_t{ihdr.width} * ihdr.bit_depth + 7) / 8;
    return std::size_t{ihdr.width} * (ihdr.bit_depth == 16 ? 8 : 4);
}

// The colours of a palette picture's entries, alpha from its tRNS chunk.
struct Palette {
    std::uint32_t entries = 0;
    Rgba colours[256] = {};
};

Palette palette_of(const Decoder& png) {
    Palette palette;
    spng_plte plte{};
    png.check(spng_get_plte(png.get(), &plte));
    spng_trns trns{};
    int has_trns = spng_get_trns(png.get(), &trns);
    if (has_trns != SPNG_ECHUNKAVAIL) png.check(has_trns);
    palette.entries = std::min<std::uint32_t>(plte.n_entries, 256);
    for (std::uint32_t i = 0; i < palette.entries; ++i) {
        const spng_plte_entry& e = plte.entries[i];
        std::uint8_t alpha = has_trns == 0 && i < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
        palette.colours[i] = rgba(e.red, e.green, e.blue, alpha);
    }
    return palette;
}

// A row of palette indices as stored, the leftmost pixel in the highest bits.
void palette_to_pixels(const spng_ihdr& ihdr, const Palette& palette, const std::uint8_t* row,
                       std::span<Rgba> pixels) {
    unsigned bits = ihdr.bit_depth, per_byte = 8 / bits, mask = (1u << bits) - 1;
    for (std::size_t x = 0; x < pixels.size(); ++x) {
        unsigned shift = 8 - bits * static_cast<unsigned>(x % per_byte + 1);
        unsigned index = (row[x / per_byte] >> shift) & mask;
        if (index >= palette.entries)
            refuse("a pixel's palette index " + std::to_string(index) + " is beyond the " +
                   std::to_string(palette.entries) + " entries of its PLTE chunk");
        pixels[x] = palette.colours[index];
    }
}

// One row decoded by libspng into pixels; 16-bit channels become
// round(v * 255 / 65535), which is round(v / 257).
void to_pixels(const spng_ihdr& ihdr, const Palette& palette, const std::uint8_t* row,
               std::span<Rgba> pixels) {
    if (has_palette(ihdr)) return palette_to_pixels(ihdr, palette, row, pixels);
    if (ihdr.bit_depth != 16) {
        for (Rgba& c : pixels) c = rgba(row[0], row[1], row[2], row[3]), row += 4;
        return;
    }
    auto eight = [](const std::uint8_t* p) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<std::uint8_t>(round_div(v, 257));
    };
    for (Rgba& c : pixels)
        c = rgba(eight(row), eight(row + 2), eight(row + 4), eight(row + 6)), row += 8;
}

}  // namespace

bool looks_like_png(std::span<const std::uint8_t> head) {
    return head.size() >= png_signature.size() &&
           std::equal(png_signature.begin(), png_signature.end(), head.begin());
}

PngInfo read_png_info(const ByteSource& file) {
    Decoder png(file);
    spng_ihdr ihdr{};
    png.check(spng_get_ihdr(png.get(), &ihdr));
    if (ihdr.width > max_side || ihdr.height > max_side)
        refuse(std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
               " pixels is more than the largest picture taken, " + std::to_string(max_side) +
               " x " + std::to_string(max_side));
    PngInfo info;
    info.width = ihdr.width;
    info.height = ihdr.height;
    info.bit_depth = ihdr.bit_depth;
    info.colour_type = ihdr.color_type;
    info.interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    if (info.interlaced && decoded_bytes(ihdr) > max_interlaced_bytes)
        refuse("an interlaced picture of " + std::to_string(ihdr.width) + " x " +
               std::to_string(ihdr.height) + " pixels is decoded whole, which would take " +
               std::to_string(decoded_bytes(ihdr) >> 20) + " MiB, more than the " +
               std::to_string(max_interlaced_bytes >> 20) + " MiB allowed");

    // The chunks before the image data: read, and their CRCs checked, when
    // the first of them is asked for.
    spng_trns trns{};
    int has_trns = spng_get_trns(png.get(), &trns);
    if (has_trns != SPNG_ECHUNKAVAIL) png.check(has_trns);
    info.alpha = has_trns == 0 || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                 ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_phys phys{};
    int has_phys = spng_get_phys(png.get(), &phys);
    if (has_phys != SPNG_ECHUNKAVAIL) png.check(has_phys);
    if (has_phys == 0 && phys.unit_specifier == 1) {
        info.x_pixels_per_metre = plausible_resolution(phys.ppu_x);
        info.y_pixels_per_metre = plausible_resolution(phys.ppu_y);
    }
    return info;
}

void read_png_rows(const ByteSource& file, const PngInfo& info, const RowFn& take) {
    Decoder png(file);
    spng_ihdr ihdr{};
    png.check(spng_get_ihdr(png.get(), &ihdr));
    if (ihdr.width != info.width || ihdr.height != info.height)
        refuse("the file changed while it was read");
    spng_format format = decoded_format(ihdr);
    int flags = has_palette(ihdr) ? 0 : SPNG_DECODE_TRNS;
    std::size_t row_bytes = decoded_row_bytes(ihdr);
    std::vector<Rgba> pixels(ihdr.width);
    Palette palette;

    if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
        // Each pass covers the whole picture: decoded whole, then handed out.
        if (decoded_bytes(ihdr) > max_interlaced_bytes)
            refuse("the file changed while it was read");
        std::vector<std::uint8_t> picture(row_bytes * ihdr.height);
        png.check(spng_decode_image(png.get(), picture.data(), picture.size(), format, flags));
        png.read_to_end();
        if (has_palette(ihdr)) palette = palette_of(png);
        for (std::uint32_t y = 0; y < ihdr.height; ++y) {
            to_pixels(ihdr, palette, &picture[y * row_bytes], pixels);
            take(y, pixels);
        }
        return;
    }
    png.check(spng_decode_image(png.get(), nullptr, 0, format, flags | SPNG_DECODE_PROGRESSIVE));
    if (has_palette(ihdr)) palette = palette_of(png);
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < ihdr.height; ++y) {
        int error = spng_decode_row(png.get(), row.data(), row.size());
        if (error != SPNG_EOI) png.check(error);
        to_pixels(ihdr, palette, row.data(), pixels);
        take(y, pixels);
    }
    png.read_to_end();
}

PictureSource png_picture(const ByteSource& file) {
    PngInfo info = read_png_info(file);
    return {
        .file = &file,
        .width = info.width,
        .height = info.height,
        .alpha = info.alpha,
        .x_pixels_per_metre = info.x_pixels_per_metre,
        .y_pixels_per_metre = info.y_pixels_per_metre,
        .bottom_up = false,
        .in_bands = false,
        .row_bytes = std::uint64_t{info.width} * sizeof(Rgba),
        .read_rows = [&file, info](RowBand, const RowFn& take) { read_png_rows(file, info, take); },
        .index_rows = nullptr,    // rows run top-down, as MBM rows do
        .stored = std::nullopt};  // rows are decoded, never moved as bytes
}

// ---------------------------------------------------------------- writing

namespace {

constexpr std::uint8_t grey_type = 0, rgb_type = 2, palette_type = 3, rgba_type = 6;
constexpr std::uint8_t none_filter = 0, up_filter = 2;

// Bands of rows are filtered and compressed on their own, each primed with
// the 32 KiB of filtered bytes before it (the most a deflate back-reference
// reaches), and joined into one zlib stream. Each band holds about this
// many bytes, and at least min_band_rows rows.
constexpr std::uint64_t band_bytes = std::uint64_t{256} << 10;
constexpr std::uint32_t min_band_rows = 8;
constexpr std::uint32_t deflate_window = 32768;

// Pictures of fewer bytes than this are compressed on the calling thread.
constexpr std::uint64_t min_thread_bytes = std::uint64_t{2} << 20;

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

// Filters one row: a filter byte, then the row's bytes as they are (none)
// or less the bytes of the row above, `prior` (up).
void filter_row(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prior,
                std::size_t n, std::uint8_t* out) {
    *out++ = filter;
    if (filter == none_filter) {
        std::memcpy(out, row, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
}

// The filter of every row of a format. Palette indexes and cells narrower
// than a byte do not predict each other: none. Otherwise Up, the byte above,
// measured against Sub, Average, Paeth and the per-row choice by least sum
// of differences at zlib's levels 1 to 6: on the benchmark's photo it gave
// the smallest files (at level 4, 11 % smaller than Paeth and the per-row
// choice) in the least time; on a picture of flat areas 11 % larger than the
// per-row choice, which costs five filters a row.
std::uint8_t filter_of(PngFormat format) {
    if (format.colour_type == palette_type || format.bit_depth < 8) return none_filter;
    return up_filter;
}

// A band of rows to compress: `context` rows before it (the prediction row
// and the rows whose filtered bytes prime the compressor), then its own.
struct Band {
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
    Compressor(int level, PngFormat format, std::size_t row_bytes)
        : filter_(filter_of(format)), row_bytes_(row_bytes) {
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~Compressor() { deflateEnd(&z_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    void compress(Band& band) {
        // Filter the rows whose row above is at hand: every row but the
        // first of `raw`, unless that is the picture's first.
        bool from_top = band.first == band.context;
        std::uint32_t held = band.context + band.rows;
        std::uint32_t skip = from_top ? 0 : 1;
        std::size_t stride = row_bytes_ + 1;
        filtered_.resize((held - skip) * stride);
        zeros_.resize(row_bytes_);
        for (std::uint32_t i = skip; i < held; ++i) {
            const std::uint8_t* prior = i == 0 ? zeros_.data() : &band.raw[(i - 1) * row_bytes_];
            std::uint8_t* out = &filtered_[(i - skip) * stride];
            filter_row(filter_, &band.raw[i * row_bytes_], prior, row_bytes_, out);
        }
        std::size_t dictionary = (band.context - skip) * stride;
        const std::uint8_t* own = filtered_.data() + dictionary;
        std::size_t own_bytes = std::size_t{band.rows} * stride;

        deflateReset(&z_);
        if (dictionary > 0) {
            std::size_t primed = std::min<std::size_t>(dictionary, deflate_window);
            deflateSetDictionary(&z_, own - primed, static_cast<uInt>(primed));
        }
        band.compressed.resize(deflateBound(&z_, own_bytes) + 16);
        z_.next_in = const_cast<Bytef*>(own);
        z_.avail_in = static_cast<uInt>(own_bytes);
        z_.next_out = band.compressed.data();
        z_.avail_out = static_cast<uInt>(band.compressed.size());
        // Room for all in one call: deflateBound and the few bytes of the
        // flush. With no room left over, zlib might hold bytes back.
        int result = deflate(&z_, band.last ? Z_FINISH : Z_SYNC_FLUSH);
        if (result != (band.last ? Z_STREAM_END : Z_OK) || z_.avail_in != 0 || z_.avail_out == 0)
            throw std::runtime_error("zlib could not compress the image data");
        band.compressed.resize(band.compressed.size() - z_.avail_out);
        band.compressed.shrink_to_fit();  // it waits to be written, often long
        band.adler = adler32(adler32(0, nullptr, 0), own, static_cast<uInt>(own_bytes));
        band.filtered_bytes = own_bytes;
        band.raw.clear();
        band.raw.shrink_to_fit();
    }

  private:
    z_stream z_{};
    std::uint8_t filter_;
    std::size_t row_bytes_;
    std::vector<std::uint8_t> filtered_, zeros_;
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
    thread_local std::vector<std::uint8_t> cells;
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
    Band filling;                  // the band being filled
    std::uint32_t bands_made = 0;  // handed out to compress
    std::uint32_t bands_written = 0;

    // Threads: bands queue up to be compressed; finished ones wait in
    // `done` until the calling thread writes them in order.
    unsigned threads;
    std::mutex lock;
    std::condition_variable work_ready, band_done;
    std::deque<Band> queue;
    std::vector<std::optional<Band>> done;
    std::vector<JoinFn> workers;
    std::exception_ptr failure;
    bool stopping = false;
    std::optional<Compressor> own_compressor;  // without threads

    State(const PngPicture& p, ByteSink& s, unsigned t) : picture(p), sink(s), threads(t) {}
};

namespace {

void write_band(PngWriter::State& s, const Band& band) {
    // The chunk's length and type, and before the first band the zlib header.
    std::vector<std::uint8_t> head;
    std::uint32_t length = static_cast<std::uint32_t>(band.compressed.size()) +
                           (band.index == 0 ? 2 : 0) + (band.last ? 4 : 0);
    put_be32(head, length);
    for (char c : {'I', 'D', 'A', 'T'}) head.push_back(static_cast<std::uint8_t>(c));
    if (band.index == 0)
        for (std::uint8_t byte : zlib_header(s.picture.level)) head.push_back(byte);
    uLong crc = crc32(0, head.data() + 4, static_cast<uInt>(head.size() - 4));
    crc = crc32(crc, band.compressed.data(), static_cast<uInt>(band.compressed.size()));
    s.adler = adler32_combine(s.adler, band.adler, static_cast<z_off_t>(band.filtered_bytes));
    std::vector<std::uint8_t> tail;
    if (band.last) {
        put_be32(tail, static_cast<std::uint32_t>(s.adler));
        crc = crc32(crc, tail.data(), static_cast<uInt>(tail.size()));
    }
    put_be32(tail, static_cast<std::uint32_t>(crc));
    if (band.last) {
        static constexpr std::uint8_t iend[] = {0,   0,   0,    0,    'I',  'E',
                                                'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        tail.insert(tail.end(), std::begin(iend), std::end(iend));
    }
    std::span<const std::uint8_t> pieces[] = {head, band.compressed, tail};
    s.sink.write_pieces(s.offset, pieces);
    s.offset += head.size() + band.compressed.size() + tail.size();
    ++s.bands_written;
}

void work(PngWriter::State& s) {
    std::optional<Compressor> compressor;
    std::unique_lock<std::mutex> held(s.lock);
    for (;;) {
        s.work_ready.wait(held, [&] { return s.stopping || !s.queue.empty(); });
        if (s.queue.empty()) return;
        Band band = std::move(s.queue.front());
        s.queue.pop_front();
        held.unlock();
        try {
            if (!compressor) compressor.emplace(s.picture.level, s.format, s.row_bytes);
            compressor->compress(band);
        } catch (...) {
            held.lock();
            if (!s.failure) s.failure = std::current_exception();
            s.band_done.notify_all();
            continue;
        }
        held.lock();
        std::uint32_t k = band.index;
        s.done[k] = std::move(band);
        s.band_done.notify_all();
    }
}

// Writes the finished bands that are next in order, waiting for them until
// the first `until` bands are written; rethrows a thread's failure. `held`
// is locked before and after.
void write_ready(PngWriter::State& s, std::unique_lock<std::mutex>& held, std::uint32_t until) {
    for (;;) {
        if (s.failure) std::rethrow_exception(s.failure);
        std::uint32_t k = s.bands_written;
        if (k < s.done.size() && s.done[k]) {
            Band band = std::move(*s.done[k]);
            s.done[k].reset();
            held.unlock();
            write_band(s, band);
            held.lock();
            continue;
        }
        if (k >= until) return;
        s.band_done.wait(held);
    }
}

// Hands the band being filled on to be compressed and starts the next,
// its context the last rows of this one.
void submit(PngWriter::State& s) {
    Band& band = s.filling;
    band.index = s.bands_made++;
    band.last = band.first + band.rows == s.picture.height;
    Band next;
    next.first = band.first + band.rows;
    next.context = std::min(s.context_rows, band.context + band.rows);
    if (!band.last) {
        next.raw.reserve((next.context + s.rows_each) * s.row_bytes);
        auto tail = band.raw.end() - static_cast<std::ptrdiff_t>(next.context * s.row_bytes);
        next.raw.assign(tail, band.raw.end());
    }
    if (s.threads <= 1) {
        s.own_compressor->compress(band);
        write_band(s, band);
    } else {
        std::unique_lock<std::mutex> held(s.lock);
        // At most one band a thread and two more are held, from being handed
        // out until written, so that memory stays bounded for wide rows too.
        std::uint32_t held_most = s.threads + 2;
        write_ready(s, held, band.index >= held_most ? band.index - held_most + 1 : 0);
        s.done.emplace_back();
        s.queue.push_back(std::move(band));
        s.work_ready.notify_one();
    }
    s.filling = std::move(next);
}

void stop_workers(PngWriter::State& s) {
    {
        std::lock_guard<std::mutex> held(s.lock);
        s.stopping = true;
        s.queue.clear();
    }
    s.work_ready.notify_all();
    for (const JoinFn& join : s.workers) join();
    s.workers.clear();
}

}  // namespace

PngWriter::PngWriter(const PngPicture& picture, ByteSink& sink, unsigned threads)
    : state_(std::make_unique<State>(picture, sink, threads)) {
    State& s = *state_;
    if (picture.width == 0 || picture.height == 0 || picture.width > max_side ||
        picture.height > max_side)
        refuse("a picture of " + std::to_string(picture.width) + " x " +
               std::to_string(picture.height) + " pixels cannot be written");
    s.format = png_format_of(picture.depth);
    s.row_bytes = png_row_bytes(s.format, picture.width);
    s.rows_each = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(min_band_rows, band_bytes / (s.row_bytes + 1)));
    // The prediction row, and enough filtered rows to fill the window.
    s.context_rows =
        static_cast<std::uint32_t>(1 + (deflate_window + s.row_bytes) / (s.row_bytes + 1));
    std::uint64_t total = std::uint64_t{picture.height} * (s.row_bytes + 1);
    std::uint64_t bands = (picture.height + s.rows_each - 1) / s.rows_each;
    s.threads = static_cast<unsigned>(std::min<std::uint64_t>(
        {std::max(threads, 1u), bands, std::max<std::uint64_t>(total / min_thread_bytes, 1)}));
    s.filling.raw.reserve(s.rows_each * s.row_bytes);

    std::vector<std::uint8_t> head = png_head(picture, s.format);
    sink.write(0, head);
    s.offset = head.size();
    if (s.threads <= 1) {
        s.own_compressor.emplace(picture.level, s.format, s.row_bytes);
        return;
    }
    s.done.reserve(bands);
    try {
        for (unsigned i = 0; i < s.threads; ++i)
            s.workers.push_back(start_helper_thread([&s] { work(s); }));
    } catch (const std::system_error&) {
        if (s.workers.empty()) {
            s.threads = 1;
            s.own_compressor.emplace(picture.level, s.format, s.row_bytes);
        }
    }
}

PngWriter::~PngWriter() { stop_workers(*state_); }

std::span<std::uint8_t> PngWriter::next_row() {
    State& s = *state_;
    if (s.rows_given == s.picture.height) throw std::logic_error("more rows than the picture has");
    if (s.filling.rows == s.rows_each) submit(s);
    ++s.rows_given;
    ++s.filling.rows;
    s.filling.raw.resize(std::size_t{s.filling.context + s.filling.rows} * s.row_bytes);
    return {s.filling.raw.data() + (s.filling.raw.size() - s.row_bytes), s.row_bytes};
}

void PngWriter::finish() {
    State& s = *state_;
    if (s.rows_given != s.picture.height) throw std::logic_error("fewer rows than the picture has");
    submit(s);
    if (s.threads > 1) {
        std::unique_lock<std::mutex> held(s.lock);
        write_ready(s, held, s.bands_made);
    }
    stop_workers(s);
}

namespace {

void write_png_once(const ByteSource& file, const MbmBitmap& bitmap, const PngPicture& picture,
                    ByteSink& sink, unsigned threads) {
    PngWriter png(picture, sink, threads);
    bool same = picture.depth == bitmap.depth;
    std::vector<std::uint8_t> cells(same ? 0 : mbm_row_bytes(bitmap.width, picture.depth));
    std::vector<Rgba> at_depth(same ? 0 : bitmap.width);
    read_mbm_rows(file, bitmap, {0, bitmap.height}, [&](std::uint32_t, std::span<const Rgba> row) {
        if (!same) {
            encode_row(picture.depth, RowFormat::mbm, row, cells);
            decode_mbm_row(picture.depth, cells.data(), at_depth);
            row = at_depth;
        }
        pack_png_row(picture.depth, row, png.next_row());
    });
    png.finish();
}

}  // namespace

void write_png(const ByteSource& file, const MbmBitmap& bitmap, const PngPicture& picture,
               ByteSink& sink, unsigned threads) {
    if (threads > 1) {
        try {
            return write_png_once(file, bitmap, picture, sink, threads);
        } catch (const std::bad_alloc&) {
            // Memory for the bands in flight ran short: the file again on one
            // thread, which needs the least; it is the same file byte for byte.
        }
    }
    write_png_once(file, bitmap, picture, sink, 1);
}

}  // namespace mbm
