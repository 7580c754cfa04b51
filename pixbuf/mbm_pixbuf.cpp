#include "mbm_pixbuf.hpp"

#include <mbm.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes/byte_io.hpp"
#include "bytes/little_endian.hpp"
#include "files/mbm.hpp"

namespace mbm_pixbuf {
namespace {

using mbm::FormatError;

// A picture larger than the loader takes, though the format allows it.
struct TooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of libmbm, with the error gdk-pixbuf is given for it.
struct LibraryFailure : std::runtime_error {
    LibraryFailure(GdkPixbufError c, const char* reason) : std::runtime_error(reason), code(c) {}
    GdkPixbufError code;
};

GdkPixbufError error_of(mbm_status status) {
    switch (status) {
        case MBM_EFORMAT:
            return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
        case MBM_ELIMITS:
        case MBM_ENOMEM:
            return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
        default:
            return GDK_PIXBUF_ERROR_FAILED;
    }
}

// An MBM file read through libmbm, within the loader's limits (see
// loader_limits.hpp): a file of more bitmaps is refused before their headers
// are read, a larger picture before its pixbuf is made.
class Reader {
  public:
    Reader() : reader_(mbm_reader_new()) {
        if (!reader_) throw std::bad_alloc();
        mbm_limits limits = {max_side, max_side, max_pixels, max_bitmaps};
        check(mbm_reader_set_limits(reader_, &limits));
    }
    ~Reader() { mbm_reader_free(reader_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    mbm_reader* get() const { return reader_; }
    void check(mbm_status status) const {
        if (status != MBM_OK) throw LibraryFailure(error_of(status), mbm_reader_message(reader_));
    }

  private:
    mbm_reader* reader_;
};

// Reads from the file that gdk-pixbuf opened, where the reader asks: only
// what the headers and the first bitmaps need.
int read_from_file(void* user, std::uint64_t offset, void* into, std::size_t length) {
    FILE* file = static_cast<FILE*>(user);
    if (offset > LONG_MAX || std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return -1;
    return std::fread(into, 1, length, file) == length ? 0 : -1;
}

// Puts a bitmap's rows into the pixbuf, a band at a time: its colours (and
// alpha, when the pixbuf has a channel for it), or, for a mask, its grey as
// the alpha. A pixbuf with alpha takes the colours straight.
void put_rows(const Reader& reader, std::size_t index, GdkPixbuf* pixbuf, bool as_alpha) {
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    auto width = static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf));
    auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    auto channels = static_cast<std::size_t>(gdk_pixbuf_get_n_channels(pixbuf));
    if (channels == 4 && !as_alpha) {
        reader.check(mbm_reader_decode(reader.get(), index, pixels,
                                       gdk_pixbuf_get_byte_length(pixbuf), stride));
        return;
    }
    constexpr std::uint32_t band_rows = 64;
    std::vector<guchar> band(width * 4 * std::min(band_rows, height));
    for (std::uint32_t first = 0; first < height; first += band_rows) {
        std::uint32_t rows = std::min(band_rows, height - first);
        reader.check(mbm_reader_decode_rows(reader.get(), index, first, rows, band.data(),
                                            band.size(), width * 4));
        for (std::uint32_t y = 0; y < rows; ++y) {
            const guchar* in = &band[y * width * 4];
            guchar* out = pixels + (first + y) * stride;
            for (std::size_t x = 0; x < width; ++x, in += 4, out += channels) {
                if (as_alpha) {
                    out[3] = in[0];
                } else {
                    out[0] = in[0], out[1] = in[1], out[2] = in[2];
                }
            }
        }
    }
}

struct Callbacks {
    GdkPixbufModuleSizeFunc size = nullptr;
    GdkPixbufModulePreparedFunc prepared = nullptr;
    GdkPixbufModuleUpdatedFunc updated = nullptr;
    gpointer user_data = nullptr;
};

// The pixbuf of a file's first bitmap, with its mask when the file holds
// masks (bitmap 1 then), a new reference. Throws when the file is broken or
// larger than the loader takes.
GdkPixbuf* load_picture(const Reader& reader, const Callbacks& callbacks) {
    mbm_bitmap_info picture;
    reader.check(mbm_reader_info(reader.get(), 0, &picture));
    int masks = 0;
    reader.check(mbm_reader_holds_masks(reader.get(), &masks));
    if (callbacks.size) {
        // Whoever loads may ask for the size alone: it then sets 0 x 0.
        int width = static_cast<int>(picture.width), height = static_cast<int>(picture.height);
        callbacks.size(&width, &height, callbacks.user_data);
        if (width == 0 || height == 0) throw std::runtime_error("the size alone was asked for");
    }
    bool alpha = masks || picture.colour == MBM_COLOUR_ALPHA;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, static_cast<int>(picture.width),
                       static_cast<int>(picture.height));
    if (!pixbuf) throw std::bad_alloc();
    try {
        put_rows(reader, 0, pixbuf, false);
        if (masks) put_rows(reader, 1, pixbuf, true);
    } catch (...) {
        g_object_unref(pixbuf);
        throw;
    }
    return pixbuf;
}

// Runs `load`, turning what it throws into a GError; false when it threw.
template <typename Load>
bool reporting_errors(GError** error, Load load) {
    auto fail = [&](GdkPixbufError code, const std::string& reason) {
        g_set_error(error, GDK_PIXBUF_ERROR, code, "MBM image: %s", reason.c_str());
        return false;
    };
    try {
        load();
        return true;
    } catch (const FormatError& e) {
        return fail(GDK_PIXBUF_ERROR_CORRUPT_IMAGE, e.what());
    } catch (const TooLarge& e) {
        return fail(GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, e.what());
    } catch (const LibraryFailure& e) {
        return fail(e.code, e.what());
    } catch (const std::bad_alloc&) {
        return fail(GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory for the picture");
    } catch (const std::exception& e) {
        return fail(GDK_PIXBUF_ERROR_FAILED, e.what());
    }
}

GdkPixbuf* load_file(FILE* f, GError** error) {
    GdkPixbuf* pixbuf = nullptr;
    reporting_errors(error, [&] {
        long size = -1;
        if (std::fseek(f, 0, SEEK_END) != 0 || (size = std::ftell(f)) < 0)
            throw std::runtime_error("the file cannot be read");
        Reader reader;
        reader.check(mbm_reader_set_callback(reader.get(), read_from_file, f,
                                             static_cast<std::uint64_t>(size)));
        pixbuf = load_picture(reader, {});
    });
    return pixbuf;
}

// The state of an incremental load: the bytes so far. An MBM file's trailer,
// which says where its bitmaps are, comes last, so the picture is made once
// all have arrived.
struct Feed {
    Callbacks callbacks;
    std::vector<std::uint8_t> bytes;
};

gpointer begin_load(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                    GdkPixbufModuleUpdatedFunc updated, gpointer user_data, GError** error) {
    Feed* feed = nullptr;
    reporting_errors(error, [&] { feed = new Feed{{size, prepared, updated, user_data}, {}}; });
    return feed;
}

// Refuses early what cannot become a picture: bytes that do not start like
// an MBM file, and a file longer than the loader takes.
void check_fed(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t first_bytes[4];
    mbm::store_le32(first_bytes, mbm::mbm_first_identifier);
    std::size_t n = std::min(bytes.size(), sizeof first_bytes);
    if (!std::equal(bytes.begin(), bytes.begin() + n, first_bytes))
        throw FormatError("not an MBM file");
    if (bytes.size() >= mbm::mbm_file_header_bytes) {
        std::uint64_t trailer = mbm::le32(&bytes[mbm::mbm_file_field::trailer_offset]);
        if (trailer + mbm::mbm_trailer_field::offsets > max_fed_bytes)
            throw TooLarge("its trailer lies beyond the " + std::to_string(max_fed_bytes) +
                           " bytes that the image loader takes");
    }
}

gboolean load_increment(gpointer context, const guchar* buf, guint size, GError** error) {
    auto& bytes = static_cast<Feed*>(context)->bytes;
    return reporting_errors(error, [&] {
        if (size > max_fed_bytes - bytes.size())
            throw TooLarge("more than the " + std::to_string(max_fed_bytes) +
                           " bytes that the image loader takes");
        // Grows by doubling, but never past the limit.
        if (bytes.size() + size > bytes.capacity())
            bytes.reserve(std::min<std::uint64_t>(
                max_fed_bytes, std::max<std::uint64_t>(2 * bytes.capacity(), bytes.size() + size)));
        bytes.insert(bytes.end(), buf, buf + size);
        check_fed(bytes);
    });
}

gboolean stop_load(gpointer context, GError** error) {
    auto* feed = static_cast<Feed*>(context);
    GdkPixbuf* pixbuf = nullptr;
    bool loaded = reporting_errors(error, [&] {
        Reader reader;
        reader.check(mbm_reader_set_buffer(reader.get(), feed->bytes.data(), feed->bytes.size()));
        pixbuf = load_picture(reader, feed->callbacks);
    });
    if (pixbuf) {
        const Callbacks& c = feed->callbacks;
        if (c.prepared) c.prepared(pixbuf, nullptr, c.user_data);
        if (c.updated)
            c.updated(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                      c.user_data);
        g_object_unref(pixbuf);
    }
    delete feed;
    return loaded;
}

// The four identifying words at the start of every MBM file, as a pattern
// that gdk-pixbuf matches: 'z' in the mask marks a byte that must be 0 (its
// place in the prefix holds an 'x', as a 0 would end the string).
struct Signature {
    char prefix[17], mask[17];
};

constexpr Signature signature_of_identifiers() {
    namespace field = mbm::mbm_file_field;
    constexpr std::uint32_t words[][2] = {
        {field::first_identifier, mbm::mbm_first_identifier},
        {field::second_identifier, mbm::mbm_multi_bitmap_identifier},
        {field::third_identifier, mbm::mbm_third_identifier},
        {field::identifier_check, mbm::mbm_identifier_check}};
    Signature s{};
    for (const auto& [at, word] : words)
        for (std::uint32_t i = 0; i < 4; ++i) {
            auto byte = static_cast<char>(word >> 8 * i & 0xFF);
            s.prefix[at + i] = byte == 0 ? 'x' : byte;
            s.mask[at + i] = byte == 0 ? 'z' : ' ';
        }
    return s;
}

}  // namespace
}  // namespace mbm_pixbuf

extern "C" {

void fill_vtable(GdkPixbufModule* module) {
    module->load = mbm_pixbuf::load_file;
    module->begin_load = mbm_pixbuf::begin_load;
    module->stop_load = mbm_pixbuf::stop_load;
    module->load_increment = mbm_pixbuf::load_increment;
}

void fill_info(GdkPixbufFormat* info) {
    static mbm_pixbuf::Signature identifiers = mbm_pixbuf::signature_of_identifiers();
    static GdkPixbufModulePattern signature[] = {
        {identifiers.prefix, identifiers.mask, 100},
        {nullptr, nullptr, 0},
    };
    static const gchar* mime_types[] = {"image/x-mbm", nullptr};
    static const gchar* extensions[] = {"mbm", nullptr};
    info->name = const_cast<gchar*>("mbm");
    info->signature = signature;
    info->description = const_cast<gchar*>("MBM multi-bitmap image");
    info->mime_types = const_cast<gchar**>(mime_types);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("MIT");
}
}
