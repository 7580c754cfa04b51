#include "files/tiff.hpp"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "files/mbm.hpp"

namespace mbm {
namespace {

// libtiff allocates no more than this at once for a file (its buffers of
// strips and tiles, its tag arrays): beyond, it fails with a message.
constexpr tmsize_t max_tiff_allocation = tmsize_t{256} << 20;

// The compressions read, the same whatever libtiff's build has besides.
constexpr std::uint16_t compressions[] = {
    COMPRESSION_NONE,          COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3,
    COMPRESSION_CCITTFAX4,     COMPRESSION_LZW,      COMPRESSION_JPEG,
    COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE,  COMPRESSION_PACKBITS,
};

// ---------------------------------------------------------------- libtiff's input

// The file as libtiff reads it: a position in a source. A failure of the
// source is kept and thrown again once libtiff has returned, as C code
// cannot pass an exception on; libtiff's first error message is kept as the
// reason a file is refused, and its first warning of data lost too.
struct Input {
    const ByteSource* file;
    std::uint64_t at = 0;
    std::exception_ptr failure;
    std::string error;
    std::string lost;
};

tmsize_t read_input(thandle_t handle, void* into, tmsize_t size) {
    auto* in = static_cast<Input*>(handle);
    if (size <= 0) return 0;
    std::uint64_t left = in->at < in->file->size() ? in->file->size() - in->at : 0;
    auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(size)));
    if (n == 0) return 0;  // at or past the end: libtiff says what it lacks
    try {
        in->file->read(in->at, {static_cast<std::uint8_t*>(into), n});
    } catch (...) {
        if (!in->failure) in->failure = std::current_exception();
        return -1;
    }
    in->at += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t write_input(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_input(thandle_t handle, toff_t offset, int whence) {
    auto* in = static_cast<Input*>(handle);
    if (whence == SEEK_CUR)
        offset += in->at;
    else if (whence == SEEK_END)
        offset += in->file->size();
    in->at = offset;
    return offset;
}

int close_input(thandle_t) { return 0; }
toff_t input_size(thandle_t handle) { return static_cast<Input*>(handle)->file->size(); }
int map_input(thandle_t, void**, toff_t*) { return 0; }  // read, never mapped
void unmap_input(thandle_t, void*, toff_t) {}

constexpr const char* tiff_name = "TIFF";

// A libtiff message as a reason: the module that gives it, and the text.
std::string message_of(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // libtiff starts most messages with the name the file was opened by.
    std::string_view message = text;
    if (message.starts_with(tiff_name) && message.substr(std::strlen(tiff_name)).starts_with(": "))
        message.remove_prefix(std::strlen(tiff_name) + 2);
    bool named = module && *module && std::strcmp(module, tiff_name) != 0;
    return named ? std::string(module) + ": " + std::string(message) : std::string(message);
}

int keep_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* in = static_cast<Input*>(user);
    if (in->error.empty()) in->error = message_of(module, format, args);
    return 1;  // handled: libtiff's own handler is not called
}

// The module libtiff's JPEG codec passes libjpeg's own messages on as.
constexpr const char* libjpeg_module = "JPEGLib";

// libjpeg's warnings are of corrupt data that it goes on past, putting grey
// where the data is lost, and libtiff passes them on as warnings: those are
// kept, so that the rows read are refused. libjpeg's two notices lose
// nothing: an unknown JFIF revision, and an unknown Adobe transform (the
// TIFF's own tags say what the colours are). libtiff's own warnings are of
// tags it mends or ignores, and are dropped.
int keep_lost_data(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* in = static_cast<Input*>(user);
    if (!module || std::strcmp(module, libjpeg_module) != 0 || !in->lost.empty()) return 1;
    std::string message = message_of(module, format, args);
    std::string_view text = std::string_view(message).substr(std::strlen(libjpeg_module) + 2);
    if (!text.starts_with("Warning: unknown JFIF revision") &&
        !text.starts_with("Unknown Adobe color transform"))
        in->lost = std::move(message);
    return 1;
}

// A TIFF file opened for reading, its handlers our own.
class Tiff {
  public:
    explicit Tiff(const ByteSource& file) : in_{&file, 0, nullptr, {}, {}} {
        // libtiff (4.5 and later) gives every message of this file, those of
        // opening it too, to the handlers of the open options, and calls the
        // process's global handlers only when these return 0. Ours return 1:
        // nothing is printed, and the global handlers, which belong to the
        // program (one using libtiff itself beside libmbm.so, say), are left
        // as it set them.
        std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(
            TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
        if (!options) throw std::bad_alloc();
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), max_tiff_allocation);
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &in_);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), keep_lost_data, &in_);
        // "m": no memory mapping, all reads go through read_input.
        tiff_ = TIFFClientOpenExt(tiff_name, "rm", &in_, read_input, write_input, seek_input,
                                  close_input, input_size, map_input, unmap_input, options.get());
        if (!tiff_) fail("the TIFF header does not read");
    }
    ~Tiff() {
        if (tiff_) TIFFClose(tiff_);
    }
    Tiff(const Tiff&) = delete;
    Tiff& operator=(const Tiff&) = delete;

    TIFF* get() const { return tiff_; }
    // Whether libtiff has reported an error (or the source failed).
    bool failed() const { return in_.failure || !in_.error.empty(); }
    // Whether libjpeg has warned of corrupt data in what was decoded.
    bool lost_data() const { return !in_.lost.empty(); }

    // Throws for a libtiff failure: the source's own, or a FormatError with
    // libtiff's message (or its warning of data lost), or `what` without one.
    [[noreturn]] void fail(const std::string& what) const {
        if (in_.failure) std::rethrow_exception(in_.failure);
        const std::string& said = in_.error.empty() ? in_.lost : in_.error;
        if (said.find("Memory allocation") != std::string::npos ||
            said.find("Out of memory") != std::string::npos)
            refuse("more memory than allowed: " + said);
        refuse(said.empty() ? what : "broken TIFF: " + said);
    }

  private:
    Input in_;
    TIFF* tiff_ = nullptr;
};

// ---------------------------------------------------------------- a page's layout

enum class Alpha { none, unassociated, associated };

struct Layout {
    std::uint32_t page = 0;
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0, photometric = 0, compression = 0;
    bool planes = false;  // a plane a sample
    bool tiled = false;
    std::uint32_t tile_width = 0, tile_height = 0, rows_per_strip = 0;
    std::uint16_t colour_samples = 0;  // 1 (grey, palette) or 3 (RGB)
    Alpha alpha = Alpha::none;
    bool jpeg_rgb = false;  // YCbCr in JPEG, which libjpeg turns into RGB
    std::uint32_t x_pixels_per_metre = 0, y_pixels_per_metre = 0;
    std::shared_ptr<const std::vector<Rgba>> palette;

    bool operator==(const Layout& o) const {
        return page == o.page && width == o.width && height == o.height && bits == o.bits &&
               samples == o.samples && photometric == o.photometric && planes == o.planes &&
               tiled == o.tiled && tile_width == o.tile_width && tile_height == o.tile_height &&
               rows_per_strip == o.rows_per_strip;
    }
};

template <typename T>
T field(TIFF* tif, ttag_t tag, T otherwise) {
    T value = otherwise;
    if (TIFFGetFieldDefaulted(tif, tag, &value) != 1) return otherwise;
    return value;
}

std::string compression_name(std::uint16_t compression) {
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    return std::to_string(compression) + (codec ? std::string(" (") + codec->name + ")" : "");
}

std::uint32_t pixels_per_metre(float resolution, std::uint16_t unit) {
    double per_metre = unit == RESUNIT_INCH         ? resolution / 0.0254
                       : unit == RESUNIT_CENTIMETER ? resolution * 100.0
                                                    : 0.0;
    if (!(per_metre > 0)) return 0;
    if (per_metre > max_pixels_per_metre)
        refuse("a resolution of " + std::to_string(per_metre) +
               " pixels per metre is not plausible");
    return static_cast<std::uint32_t>(per_metre + 0.5);
}

// Goes to page `page` and reads and checks its tags.
Layout read_layout(const Tiff& tiff, std::uint32_t page) {
    TIFF* tif = tiff.get();
    if (TIFFCurrentDirectory(tif) != page && !TIFFSetDirectory(tif, static_cast<tdir_t>(page)))
        tiff.fail("the file has no page " + std::to_string(page + 1));
    Layout l;
    l.page = page;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) != 1 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height) != 1)
        refuse("the page has no width or height");
    if (l.width == 0 || l.height == 0 || l.width > max_side || l.height > max_side)
        refuse(std::to_string(l.width) + " x " + std::to_string(l.height) +
               " pixels is not a picture that can be taken (at most " + std::to_string(max_side) +
               " x " + std::to_string(max_side) + ")");
    l.bits = field<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    l.samples = field<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    l.compression = field<std::uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    l.planes = l.samples > 1 && field<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG,
                                                     PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
    if (l.planes && l.samples > 4) refuse("more than four planes are not read");
    std::uint16_t format = field<std::uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
        refuse("samples of format " + std::to_string(format) +
               " (signed or floating point) are not read; unsigned ones are");
    if (l.bits != 1 && l.bits != 2 && l.bits != 4 && l.bits != 8 && l.bits != 16)
        refuse(std::to_string(l.bits) + " bits a sample are not read; 1, 2, 4, 8 or 16 are");
    if (std::find(std::begin(compressions), std::end(compressions), l.compression) ==
            std::end(compressions) ||
        !TIFFIsCODECConfigured(l.compression))
        refuse("compression " + compression_name(l.compression) +
               " is not read; none, PackBits, LZW, Deflate, JPEG and CCITT are");

    std::uint16_t photometric = 0;
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
        refuse("the page has no PhotometricInterpretation");
    l.photometric = photometric;
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            l.colour_samples = 1;
            break;
        case PHOTOMETRIC_RGB:
            l.colour_samples = 3;
            break;
        case PHOTOMETRIC_PALETTE:
            l.colour_samples = 1;
            if (l.bits > 8) refuse("a palette of " + std::to_string(l.bits) + " bits is not read");
            break;
        case PHOTOMETRIC_YCBCR:
            if (l.compression != COMPRESSION_JPEG || l.bits != 8)
                refuse("YCbCr samples are read in JPEG compression only");
            // libjpeg converts and upsamples; the rows are RGB from then on.
            if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
                tiff.fail("JPEG's YCbCr cannot be turned into RGB");
            l.jpeg_rgb = true;
            l.colour_samples = 3;
            break;
        default:
            refuse("photometric interpretation " + std::to_string(photometric) +
                   " is not read; grey, RGB, palette and JPEG's YCbCr are");
    }
    if (l.samples < l.colour_samples)
        refuse(std::to_string(l.samples) + " samples a pixel are too few for its colours");
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) == 1 && extra_count > 0 &&
        l.samples > l.colour_samples) {
        if (extra[0] == EXTRASAMPLE_ASSOCALPHA) l.alpha = Alpha::associated;
        if (extra[0] == EXTRASAMPLE_UNASSALPHA) l.alpha = Alpha::unassociated;
    }
    if (photometric == PHOTOMETRIC_PALETTE) {
        std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) != 1 || !r || !g || !b)
            refuse("a palette page without its palette");
        auto colours = std::make_shared<std::vector<Rgba>>(std::size_t{1} << l.bits);
        for (std::size_t i = 0; i < colours->size(); ++i)
            (*colours)[i] =
                rgba(static_cast<std::uint8_t>(r[i] >> 8), static_cast<std::uint8_t>(g[i] >> 8),
                     static_cast<std::uint8_t>(b[i] >> 8), 255);
        l.palette = std::move(colours);
    }
    l.tiled = TIFFIsTiled(tif) != 0;
    if (l.tiled) {
        l.tile_width = field<std::uint32_t>(tif, TIFFTAG_TILEWIDTH, 0);
        l.tile_height = field<std::uint32_t>(tif, TIFFTAG_TILELENGTH, 0);
        if (l.tile_width == 0 || l.tile_height == 0) refuse("tiles of no width or height");
        // Tiles laid side by side start each on a byte: widths are multiples
        // of 16 in every TIFF writer.
        std::uint64_t tile_bits = std::uint64_t{l.tile_width} * l.bits * (l.planes ? 1 : l.samples);
        if (tile_bits % 8 != 0)
            refuse("tiles " + std::to_string(l.tile_width) +
                   " pixels wide do not fill whole bytes");
    } else {
        l.rows_per_strip =
            std::min(field<std::uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, l.height), l.height);
        if (l.rows_per_strip == 0) refuse("strips of no rows");
    }
    float x = 0, y = 0;
    std::uint16_t unit = field<std::uint16_t>(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1 &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1) {
        l.x_pixels_per_metre = pixels_per_metre(x, unit);
        l.y_pixels_per_metre = pixels_per_metre(y, unit);
    }
    return l;
}

// ---------------------------------------------------------------- samples to pixels

// Rows of samples as libtiff decodes them: one plane holding every sample of
// a pixel in turn, or a plane a sample. 16-bit samples are in the machine's
// order (libtiff swaps them), narrower ones packed from the high bits.
struct SampleRow {
    std::array<const std::uint8_t*, 4> planes{};
};

std::uint32_t sample_at(const std::uint8_t* p, std::size_t i, std::uint32_t bits) {
    switch (bits) {
        case 8:
            return p[i];
        case 16: {
            std::uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            return v;
        }
        default: {
            std::size_t bit = i * bits;
            return (p[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        }
    }
}

std::uint8_t to_eight(std::uint32_t v, std::uint32_t bits) {
    if (bits == 8) return static_cast<std::uint8_t>(v);
    if (bits == 16) return static_cast<std::uint8_t>(round_div(v, 257));
    return static_cast<std::uint8_t>(v * 255 / ((1u << bits) - 1));  // exact for 1, 2, 4
}

std::uint8_t unpremultiplied(std::uint32_t c, std::uint32_t a) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, c * 255 / a));
}

// Turns one row of samples into pixels.
void to_pixels(const Layout& l, const SampleRow& row, std::span<Rgba> out) {
    const std::uint32_t bits = l.bits, n = l.samples;
    const bool opaque = l.alpha == Alpha::none;
    // Unassociated alpha of 8 bits in one plane, without a call a sample
    // (to_bytes turns the opaque kinds of 8 bits itself).
    if (bits == 8 && !l.planes && l.photometric != PHOTOMETRIC_PALETTE &&
        l.photometric != PHOTOMETRIC_MINISWHITE && l.alpha == Alpha::unassociated) {
        const std::uint8_t* p = row.planes[0];
        if (l.colour_samples == 3)
            for (Rgba& c : out) c = rgba(p[0], p[1], p[2], p[3]), p += n;
        else
            for (Rgba& c : out) c = rgba(p[0], p[0], p[0], p[1]), p += n;
        return;
    }
    auto sample = [&](std::size_t x, std::uint32_t s) {
        return l.planes ? sample_at(row.planes[s], x, bits)
                        : sample_at(row.planes[0], x * n + s, bits);
    };
    const std::uint32_t most = (1u << bits) - 1;
    for (std::size_t x = 0; x < out.size(); ++x) {
        Rgba c;
        if (l.photometric == PHOTOMETRIC_PALETTE) {
            c = (*l.palette)[sample(x, 0)];
        } else if (l.colour_samples == 1) {
            std::uint32_t v = sample(x, 0);
            std::uint8_t grey =
                to_eight(l.photometric == PHOTOMETRIC_MINISWHITE ? most - v : v, bits);
            c = rgba(grey, grey, grey, 255);
        } else {
            c = rgba(to_eight(sample(x, 0), bits), to_eight(sample(x, 1), bits),
                     to_eight(sample(x, 2), bits), 255);
        }
        if (!opaque) {
            c.a = to_eight(sample(x, l.colour_samples), bits);
            if (l.alpha == Alpha::associated) {
                if (c.a == 0)
                    c = rgba(0, 0, 0, 0);
                else if (c.a != 255)
                    c = rgba(unpremultiplied(c.r, c.a), unpremultiplied(c.g, c.a),
                             unpremultiplied(c.b, c.a), c.a);
            }
        }
        out[x] = c;
    }
}

// Whether a page's rows are handed on as they are, red, green and blue
// bytes (the helpers swap them): opaque RGB of 8 bits, 3 samples in one
// plane, the kind most files hold.
bool red_first(const Layout& l) {
    return l.alpha == Alpha::none && l.bits == 8 && !l.planes && l.samples == 3 &&
           l.colour_samples == 3 && l.photometric != PHOTOMETRIC_PALETTE;
}

// The bytes a page's rows are decoded to: as they are (red_first), or blue,
// green and red, and alpha where the page has it.
StoredPixels pixels_of(const Layout& l) {
    if (red_first(l)) return StoredPixels::rgb;
    return l.alpha == Alpha::none ? StoredPixels::bgr : StoredPixels::bgra;
}

// Turns one row of samples into the bytes of pixels_of(l), through `pixels`
// where it cannot go straight.
void to_bytes(const Layout& l, const SampleRow& row, std::vector<Rgba>& pixels, std::uint8_t* out) {
    const std::uint32_t n = l.samples;
    if (red_first(l)) {
        std::memcpy(out, row.planes[0], std::size_t{l.width} * 3);
        return;
    }
    // Opaque RGB and grey of 8 bits in one plane, the kinds most files hold.
    if (l.alpha == Alpha::none && l.bits == 8 && !l.planes &&
        l.photometric != PHOTOMETRIC_PALETTE && l.photometric != PHOTOMETRIC_MINISWHITE) {
        const std::uint8_t* p = row.planes[0];
        if (l.colour_samples == 3)
            for (std::uint32_t x = 0; x < l.width; ++x, p += n, out += 3)
                out[0] = p[2], out[1] = p[1], out[2] = p[0];
        else
            for (std::uint32_t x = 0; x < l.width; ++x, p += n, out += 3)
                out[0] = out[1] = out[2] = p[0];
        return;
    }
    to_pixels(l, row, pixels);
    if (l.alpha != Alpha::none) {
        std::memcpy(out, pixels.data(), pixels.size() * sizeof(Rgba));
        return;
    }
    for (const Rgba& c : pixels) out[0] = c.b, out[1] = c.g, out[2] = c.r, out += 3;
}

// ---------------------------------------------------------------- reading rows

// Strips in one plane: a row at a time, libtiff keeping one strip's
// compressed bytes and its decoder's state.
void read_scanlines(const Tiff& tiff, const Layout& l, const RowMemoryFn& place) {
    TIFF* tif = tiff.get();
    tmsize_t line_bytes = TIFFScanlineSize(tif);
    if (line_bytes <= 0) tiff.fail("the rows' size does not add up");
    std::vector<std::uint8_t> line(static_cast<std::size_t>(line_bytes));
    std::vector<Rgba> pixels(l.width);
    for (std::uint32_t y = 0; y < l.height; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0 || tiff.lost_data())
            tiff.fail("row " + std::to_string(y) + " does not decode");
        SampleRow row;
        row.planes[0] = line.data();
        to_bytes(l, row, pixels, place(y));
    }
}

// Tiles, or strips of a plane a sample: a row of tiles (or of strips) at a
// time, each plane's samples laid out as whole rows of the band.
void read_blocks(const Tiff& tiff, const Layout& l, const RowMemoryFn& place) {
    TIFF* tif = tiff.get();
    std::uint32_t planes = l.planes ? l.samples : 1;
    std::uint32_t block_width = l.tiled ? l.tile_width : l.width;
    std::uint32_t block_height = l.tiled ? l.tile_height : l.rows_per_strip;
    std::uint64_t block_bytes = l.tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    std::uint64_t block_row_bytes = l.tiled ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif);
    std::string what = l.tiled ? "tiles" : "strips";
    auto too_large = [&](std::uint64_t bytes) {
        refuse("a row of " + what + " would take " + std::to_string(bytes >> 20) +
               " MiB decoded, more than the " + std::to_string(max_tiff_band_bytes >> 20) +
               " MiB allowed");
    };
    // With one block within the limit, the products below cannot overflow.
    if (block_bytes > max_tiff_band_bytes) too_large(block_bytes);
    if (block_bytes == 0 || block_row_bytes == 0 || block_bytes / block_row_bytes < block_height)
        tiff.fail("the " + what + "' size does not add up");
    std::uint32_t across = l.tiled ? (l.width + block_width - 1) / block_width : 1;
    std::uint64_t band_row_bytes = block_row_bytes * across;
    std::uint64_t band_bytes = band_row_bytes * block_height * planes;
    if (band_bytes > max_tiff_band_bytes) too_large(band_bytes);
    std::vector<std::uint8_t> band(static_cast<std::size_t>(band_bytes));
    std::vector<std::uint8_t> block(static_cast<std::size_t>(block_bytes));
    std::vector<Rgba> pixels(l.width);
    auto plane_row = [&](std::uint32_t plane, std::uint32_t r) {
        return &band[static_cast<std::size_t>((std::uint64_t{plane} * block_height + r) *
                                              band_row_bytes)];
    };
    for (std::uint32_t top = 0; top < l.height; top += block_height) {
        std::uint32_t rows = std::min(block_height, l.height - top);
        for (std::uint32_t plane = 0; plane < planes; ++plane)
            for (std::uint32_t i = 0; i < across; ++i) {
                tmsize_t got;
                if (l.tiled)
                    got = TIFFReadTile(tif, block.data(), i * block_width, top, 0,
                                       static_cast<std::uint16_t>(plane));
                else
                    got = TIFFReadEncodedStrip(
                        tif, TIFFComputeStrip(tif, top, static_cast<std::uint16_t>(plane)),
                        block.data(), static_cast<tmsize_t>(block.size()));
                if (got < 0 || tiff.lost_data())
                    tiff.fail(std::string(l.tiled ? "a tile" : "a strip") + " at row " +
                              std::to_string(top) + " does not decode");
                for (std::uint32_t r = 0; r < rows; ++r)
                    std::memcpy(plane_row(plane, r) + i * block_row_bytes,
                                &block[static_cast<std::size_t>(r * block_row_bytes)],
                                static_cast<std::size_t>(block_row_bytes));
            }
        for (std::uint32_t r = 0; r < rows; ++r) {
            SampleRow row;
            for (std::uint32_t plane = 0; plane < planes; ++plane)
                row.planes[plane] = plane_row(plane, r);
            to_bytes(l, row, pixels, place(top + r));
        }
    }
}

void decode_tiff_rows(const ByteSource& file, const Layout& layout, const RowMemoryFn& place) {
    Tiff tiff(file);
    Layout now = read_layout(tiff, layout.page);
    if (!(now == layout)) refuse("the file changed while it was read");
    if (now.tiled || now.planes)
        read_blocks(tiff, now, place);
    else
        read_scanlines(tiff, now, place);
}

}  // namespace

bool looks_like_tiff(std::span<const std::uint8_t> head) {
    if (head.size() < 4) return false;
    bool intel =
        head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
    bool motorola =
        head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return intel || motorola;
}

namespace {

PictureSource picture_of(const ByteSource& file, const Layout& l) {
    DecodeRowsFn decode = [&file, l](const RowMemoryFn& place) {
        decode_tiff_rows(file, l, place);
    };
    bool alpha = l.alpha != Alpha::none;
    return {.file = &file,
            .width = l.width,
            .height = l.height,
            .alpha = alpha,
            .x_pixels_per_metre = l.x_pixels_per_metre,
            .y_pixels_per_metre = l.y_pixels_per_metre,
            .bottom_up = false,
            .in_bands = false,
            .row_bytes = std::uint64_t{l.width} * bytes_per_pixel(pixels_of(l)),
            .read_rows = reader_of_decoded(decode, pixels_of(l), l.width, alpha),
            .index_rows = nullptr,
            .stored = std::nullopt,
            .decoded = DecodedRows{pixels_of(l), decode}};
}

}  // namespace

PictureSources tiff_pictures(const ByteSource& file) {
    Tiff tiff(file);
    PictureSources pages;
    for (std::uint32_t page = 0;; ++page) {
        try {
            if (page > 0 && !TIFFReadDirectory(tiff.get())) {
                if (!tiff.failed()) break;  // no more pages
                tiff.fail("the page does not read");
            }
            if (page == max_tiff_pages)
                refuse("more than " + std::to_string(max_tiff_pages) + " pages");
            pages.push_back(picture_of(file, read_layout(tiff, page)));
        } catch (const FormatError& e) {
            if (page == 0) throw;
            throw FormatError("page " + std::to_string(page + 1) + ": " + e.what());
        }
    }
    return pages;
}

PictureSource tiff_picture(const ByteSource& file) {
    Tiff tiff(file);
    return picture_of(file, read_layout(tiff, 0));
}

}  // namespace mbm
