#include "files/jpeg.hpp"

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "files/mbm.hpp"

namespace mbm {
namespace {

// Bytes handed to libjpeg at a time.
constexpr std::size_t read_bytes = 64 << 10;

// A libjpeg decoder reading a source from its first byte. libjpeg reports
// errors through error_exit, which must not return and cannot throw through
// C code: it jumps back to the start of the call that failed (run), which
// throws there. So every call into libjpeg goes through run(), and nothing
// with a destructor lives between it and libjpeg.
class Decoder {
  public:
    explicit Decoder(const ByteSource& file) : file_(file), buffer_(read_bytes) {
        info_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = error_exit;
        errors_.manager.emit_message = emit_message;
        errors_.decoder = this;
        // jpeg_create_decompress fails only for memory.
        if (setjmp(errors_.jump)) throw std::bad_alloc();
        jpeg_create_decompress(&info_);
        created_ = true;
        // libjpeg's memory is held within the largest whole picture taken,
        // and some room for its tables and rows besides.
        info_.mem->max_memory_to_use = static_cast<long>(max_jpeg_whole_bytes + (64 << 20));
        source_.init_source = [](j_decompress_ptr) {};
        source_.fill_input_buffer = fill_input_buffer;
        source_.skip_input_data = skip_input_data;
        source_.resync_to_restart = jpeg_resync_to_restart;
        source_.term_source = [](j_decompress_ptr) {};
        info_.src = &source_;
        info_.client_data = this;
    }
    ~Decoder() {
        if (created_) jpeg_destroy_decompress(&info_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    jpeg_decompress_struct& info() { return info_; }

    // Calls libjpeg; its failures come out as exceptions.
    template <typename Call>
    auto run(Call call) {
        if (setjmp(errors_.jump)) fail();
        return call();
    }

  private:
    struct Errors {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
        Decoder* decoder;
    };

    [[noreturn]] void fail() {
        if (failure_) std::rethrow_exception(failure_);
        if (out_of_memory_) throw std::bad_alloc();
        refuse(reason_);
    }

    // Keeps the reason and jumps back into run().
    [[noreturn]] static void stop(j_decompress_ptr info, std::string reason) {
        Errors* errors = reinterpret_cast<Errors*>(info->err);
        errors->decoder->reason_ = std::move(reason);
        std::longjmp(errors->jump, 1);
    }

    static std::string message_of(j_common_ptr info) {
        char text[JMSG_LENGTH_MAX] = {};
        info->err->format_message(info, text);
        return text;
    }

    static void error_exit(j_common_ptr info) {
        Errors* errors = reinterpret_cast<Errors*>(info->err);
        int code = info->err->msg_code;
        errors->decoder->out_of_memory_ = code == JERR_OUT_OF_MEMORY;
        if (code == JERR_NO_BACKING_STORE)
            errors->decoder->reason_ = "decoding it would take more than the " +
                                       std::to_string(max_jpeg_whole_bytes >> 20) + " MiB allowed";
        else
            errors->decoder->reason_ = "broken JPEG: " + message_of(info);
        std::longjmp(errors->jump, 1);
    }

    // Level -1 is a warning: libjpeg's warnings are of corrupt data that it
    // would go on past, putting grey where the data is lost. Only an unknown
    // JFIF revision loses nothing. Trace messages (levels 0 and up) are
    // ignored.
    static void emit_message(j_common_ptr info, int level) {
        if (level >= 0 || info->err->msg_code == JWRN_JFIF_MAJOR) return;
        Errors* errors = reinterpret_cast<Errors*>(info->err);
        errors->decoder->reason_ = "broken JPEG: " + message_of(info);
        std::longjmp(errors->jump, 1);
    }

    static boolean fill_input_buffer(j_decompress_ptr info) {
        auto* self = static_cast<Decoder*>(info->client_data);
        std::uint64_t size = 0;
        std::size_t n = 0;
        try {
            size = self->file_.size();
            if (self->offset_ < size) {
                n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(read_bytes, size - self->offset_));
                self->file_.read(self->offset_, {self->buffer_.data(), n});
            }
        } catch (...) {
            self->failure_ = std::current_exception();
            std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1);
        }
        if (n == 0) stop(info, "truncated: the file ends too early");
        self->offset_ += n;
        self->source_.next_input_byte = self->buffer_.data();
        self->source_.bytes_in_buffer = n;
        return TRUE;
    }

    static void skip_input_data(j_decompress_ptr info, long count) {
        auto* self = static_cast<Decoder*>(info->client_data);
        if (count <= 0) return;
        auto skip = static_cast<std::uint64_t>(count);
        if (skip <= self->source_.bytes_in_buffer) {
            self->source_.next_input_byte += skip;
            self->source_.bytes_in_buffer -= skip;
            return;
        }
        skip -= self->source_.bytes_in_buffer;
        self->source_.bytes_in_buffer = 0;
        self->offset_ += skip;  // a skip past the end is found by the next fill
    }

    const ByteSource& file_;
    std::uint64_t offset_ = 0;  // of the next byte to read
    std::vector<std::uint8_t> buffer_;
    jpeg_decompress_struct info_{};
    Errors errors_{};
    jpeg_source_mgr source_{};
    bool created_ = false;
    bool out_of_memory_ = false;
    std::string reason_;
    std::exception_ptr failure_;
};

// --------------------------------------------------------------- EXIF

constexpr std::uint8_t exif_id[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint16_t orientation_tag = 0x0112, x_resolution_tag = 0x011A,
                        y_resolution_tag = 0x011B, resolution_unit_tag = 0x0128;
constexpr std::uint16_t short_type = 3, rational_type = 5;
constexpr std::uint16_t inch_unit = 2, centimetre_unit = 3;

// What a picture's EXIF data says of its first picture (IFD0).
struct Exif {
    std::uint32_t orientation = 1;
    double x_resolution = 0, y_resolution = 0;  // 0: not given
    std::uint32_t unit = inch_unit;
};

// A TIFF structure's fields, read within its bytes; a field beyond them
// reads as 0, so that broken EXIF data is ignored, as viewers ignore it.
struct TiffBytes {
    std::span<const std::uint8_t> bytes;
    bool big_endian = false;

    std::uint32_t get(std::size_t at, std::size_t n) const {
        if (at > bytes.size() || bytes.size() - at < n) return 0;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t byte = bytes[at + (big_endian ? i : n - 1 - i)];
            v = v << 8 | byte;
        }
        return v;
    }
    std::uint32_t u16(std::size_t at) const { return get(at, 2); }
    std::uint32_t u32(std::size_t at) const { return get(at, 4); }
};

Exif read_exif(std::span<const std::uint8_t> app1) {
    Exif exif;
    if (app1.size() < sizeof exif_id ||
        !std::equal(std::begin(exif_id), std::end(exif_id), app1.begin()))
        return exif;
    TiffBytes tiff{app1.subspan(sizeof exif_id)};
    if (tiff.bytes.size() < 8) return exif;
    if (tiff.bytes[0] == 'M' && tiff.bytes[1] == 'M')
        tiff.big_endian = true;
    else if (tiff.bytes[0] != 'I' || tiff.bytes[1] != 'I')
        return exif;
    std::size_t ifd = tiff.u32(4);
    std::uint32_t entries = tiff.u16(ifd);
    auto rational = [&](std::size_t value_at) {
        std::size_t at = tiff.u32(value_at);
        std::uint32_t num = tiff.u32(at), den = tiff.u32(at + 4);
        return den == 0 ? 0.0 : double(num) / den;
    };
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::size_t entry = ifd + 2 + 12 * std::size_t{i};
        if (entry + 12 > tiff.bytes.size()) break;
        std::uint32_t tag = tiff.u16(entry), type = tiff.u16(entry + 2);
        if (tag == orientation_tag && type == short_type) {
            std::uint32_t v = tiff.u16(entry + 8);
            if (v >= 1 && v <= 8) exif.orientation = v;
        } else if (tag == resolution_unit_tag && type == short_type) {
            exif.unit = tiff.u16(entry + 8);
        } else if (tag == x_resolution_tag && type == rational_type) {
            exif.x_resolution = rational(entry + 8);
        } else if (tag == y_resolution_tag && type == rational_type) {
            exif.y_resolution = rational(entry + 8);
        }
    }
    return exif;
}

// --------------------------------------------------------------- headers

constexpr std::uint8_t jfif_dots_per_inch = 1, jfif_dots_per_cm = 2;

// Pixels per metre of a resolution in dots per inch or per centimetre; 0
// for none or one beyond what is plausible.
std::uint32_t per_metre(double dots, bool per_inch) {
    double v = per_inch ? dots * 10000 / 254 : dots * 100;
    if (!(v >= 1) || v > max_pixels_per_metre) return 0;
    return static_cast<std::uint32_t>(v + 0.5);
}

struct JpegInfo {
    std::uint32_t width = 0, height = 0;  // as stored
    std::uint32_t orientation = 1;
    bool cmyk = false, inverted = false;
    bool whole_coefficients = false;  // progressive or multi-scan
    std::uint32_t x_pixels_per_metre = 0, y_pixels_per_metre = 0;

    bool swaps_sides() const { return orientation >= 5; }
    bool turned() const { return orientation != 1; }
};

// Bytes of the coefficients of every component of the whole picture.
std::uint64_t coefficient_bytes(const jpeg_decompress_struct& info) {
    std::uint64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        std::uint64_t across = (std::uint64_t{info.image_width} * comp.h_samp_factor +
                                8 * std::uint64_t(info.max_h_samp_factor) - 1) /
                               (8 * std::uint64_t(info.max_h_samp_factor));
        std::uint64_t down = (std::uint64_t{info.image_height} * comp.v_samp_factor +
                              8 * std::uint64_t(info.max_v_samp_factor) - 1) /
                             (8 * std::uint64_t(info.max_v_samp_factor));
        bytes += across * down * sizeof(JBLOCK);
    }
    return bytes;
}

std::string size_text(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

void check_room(const char* what, std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
    if (bytes > max_jpeg_whole_bytes)
        refuse(std::string(what) + " of " + size_text(width, height) +
               " is decoded whole, which would take " + std::to_string(bytes >> 20) +
               " MiB, more than the " + std::to_string(max_jpeg_whole_bytes >> 20) +
               " MiB allowed");
}

// Reads the headers up to the first scan, sets the output up and checks
// the limits; after it, the decoder is ready for jpeg_start_decompress.
JpegInfo read_header(Decoder& jpeg) {
    jpeg_decompress_struct& info = jpeg.info();
    jpeg.run([&] { jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF); });
    jpeg.run([&] { return jpeg_read_header(&info, TRUE); });
    JpegInfo out;
    out.width = info.image_width;
    out.height = info.image_height;
    if (out.width > max_side || out.height > max_side)
        refuse(size_text(out.width, out.height) + " is more than the largest picture taken, " +
               size_text(max_side, max_side));
    if (info.data_precision != 8)
        refuse(std::to_string(info.data_precision) + "-bit samples; only 8-bit JPEG is read");
    Exif exif;
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1) {
            exif = read_exif({m->data, m->data_length});
            if (exif.x_resolution > 0 || exif.orientation != 1) break;
        }
    out.orientation = exif.orientation;
    if (info.saw_JFIF_marker &&
        (info.density_unit == jfif_dots_per_inch || info.density_unit == jfif_dots_per_cm)) {
        bool inch = info.density_unit == jfif_dots_per_inch;
        out.x_pixels_per_metre = per_metre(info.X_density, inch);
        out.y_pixels_per_metre = per_metre(info.Y_density, inch);
    } else if (exif.x_resolution > 0 && exif.y_resolution > 0 &&
               (exif.unit == inch_unit || exif.unit == centimetre_unit)) {
        out.x_pixels_per_metre = per_metre(exif.x_resolution, exif.unit == inch_unit);
        out.y_pixels_per_metre = per_metre(exif.y_resolution, exif.unit == inch_unit);
    }
    if (out.x_pixels_per_metre == 0 || out.y_pixels_per_metre == 0)
        out.x_pixels_per_metre = out.y_pixels_per_metre = 0;

    out.cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    out.inverted = out.cmyk && info.saw_Adobe_marker;
    info.out_color_space = out.cmyk ? JCS_CMYK : JCS_EXT_BGR;
    out.whole_coefficients = jpeg.run([&] { return jpeg_has_multiple_scans(&info); }) != 0;
    if (out.whole_coefficients)
        check_room("a progressive picture", out.width, out.height, coefficient_bytes(info));
    if (out.turned())
        check_room("a picture to be turned", out.width, out.height,
                   std::uint64_t{out.width} * out.height * 3);
    return out;
}

// One CMYK row as blue, green and red bytes: each channel (255 - ink)(255 -
// black) / 255.
void cmyk_to_bgr(const std::uint8_t* row, bool inverted, std::uint32_t width, std::uint8_t* out) {
    for (std::uint32_t x = 0; x < width; ++x, row += 4, out += 3) {
        std::uint32_t c = row[0], m = row[1], y = row[2], k = row[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        auto channel = [k](std::uint32_t v) {
            return static_cast<std::uint8_t>(round_div(v * k, 255));
        };
        out[0] = channel(y), out[1] = channel(m), out[2] = channel(c);
    }
}

// Where displayed pixel (x, y) of a picture stored as width x height is
// stored, for each EXIF orientation.
std::uint64_t stored_index(std::uint32_t orientation, std::uint32_t width, std::uint32_t height,
                           std::uint32_t x, std::uint32_t y) {
    std::uint32_t sx = x, sy = y;
    switch (orientation) {
        case 2:
            sx = width - 1 - x;
            break;
        case 3:
            sx = width - 1 - x, sy = height - 1 - y;
            break;
        case 4:
            sy = height - 1 - y;
            break;
        case 5:
            sx = y, sy = x;
            break;
        case 6:
            sx = y, sy = height - 1 - x;
            break;
        case 7:
            sx = width - 1 - y, sy = height - 1 - x;
            break;
        case 8:
            sx = width - 1 - y, sy = x;
            break;
        default:
            break;
    }
    return std::uint64_t{sy} * width + sx;
}

// Decodes the rows as blue, green and red bytes, the layout that most of
// the row kernels take, each into the place `place` gives for it.
void decode_jpeg_rows(const ByteSource& file, const JpegInfo& expected, const RowMemoryFn& place) {
    Decoder jpeg(file);
    JpegInfo info = read_header(jpeg);
    if (info.width != expected.width || info.height != expected.height ||
        info.orientation != expected.orientation)
        refuse("the file changed while it was read");
    jpeg_decompress_struct& d = jpeg.info();
    jpeg.run([&] { return jpeg_start_decompress(&d); });
    std::size_t row_bytes = std::size_t{info.width} * 3;
    std::vector<std::uint8_t> cmyk_row(info.cmyk ? std::size_t{info.width} * 4 : 0);
    std::vector<std::uint8_t> whole;
    if (info.turned()) whole.resize(row_bytes * info.height);
    for (std::uint32_t y = 0; y < info.height; ++y) {
        std::uint8_t* into = info.turned() ? &whole[y * row_bytes] : place(y);
        JSAMPROW row = info.cmyk ? cmyk_row.data() : into;
        JDIMENSION got = jpeg.run([&] { return jpeg_read_scanlines(&d, &row, 1); });
        if (got != 1) refuse("truncated: the file ends too early");
        if (info.cmyk) cmyk_to_bgr(cmyk_row.data(), info.inverted, info.width, into);
    }
    // The rest of the file, to its end-of-image marker, is checked too.
    jpeg.run([&] { return jpeg_finish_decompress(&d); });
    if (!info.turned()) return;
    std::uint32_t width = info.swaps_sides() ? info.height : info.width;
    std::uint32_t height = info.swaps_sides() ? info.width : info.height;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* out = place(y);
        for (std::uint32_t x = 0; x < width; ++x, out += 3)
            std::memcpy(
                out, &whole[3 * stored_index(info.orientation, info.width, info.height, x, y)], 3);
    }
}

}  // namespace

bool looks_like_jpeg(std::span<const std::uint8_t> head) {
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

PictureSource jpeg_picture(const ByteSource& file) {
    JpegInfo info;
    {
        Decoder jpeg(file);
        info = read_header(jpeg);
    }
    bool swap = info.swaps_sides();
    std::uint32_t width = swap ? info.height : info.width;
    DecodeRowsFn decode = [&file, info](const RowMemoryFn& place) {
        decode_jpeg_rows(file, info, place);
    };
    return {.file = &file,
            .width = width,
            .height = swap ? info.width : info.height,
            .alpha = false,
            .x_pixels_per_metre = swap ? info.y_pixels_per_metre : info.x_pixels_per_metre,
            .y_pixels_per_metre = swap ? info.x_pixels_per_metre : info.y_pixels_per_metre,
            .bottom_up = false,
            .in_bands = false,
            .row_bytes = std::uint64_t{width} * 3,
            .read_rows = reader_of_decoded(decode, StoredPixels::bgr, width, false),
            .index_rows = nullptr,   // rows run top-down
            .stored = std::nullopt,  // rows are decoded, never moved as bytes
            .decoded = DecodedRows{StoredPixels::bgr, decode}};
}

}  // namespace mbm
