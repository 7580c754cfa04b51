#include <spng.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "files/png.hpp"

namespace mbm {
namespace {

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
        .index_rows = nullptr,   // rows run top-down, as MBM rows do
        .stored = std::nullopt,  // rows are decoded, never moved as bytes
        .decoded = std::nullopt};
}

}  // namespace mbm
