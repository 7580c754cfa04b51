#include "mbm_pixbuf.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes/byte_io.hpp"
#include "bytes/little_endian.hpp"
#include "files/mbm.hpp"
#include "pipeline/masks.hpp"
#include "pixels/pixels.hpp"

namespace mbm_pixbuf {
namespace {

using mbm::ByteSource;
using mbm::FormatError;
using mbm::MbmBitmap;
using mbm::MbmInfo;
using mbm::Rgba;

// A picture larger than the loader takes, though the format allows it.
struct TooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file that gdk-pixbuf opened, read where the reader asks. Only what the
// headers and the first bitmaps need is read.
class StdioSource final : public ByteSource {
  public:
    explicit StdioSource(FILE* file) : file_(file) {
        if (std::fseek(file_, 0, SEEK_END) != 0 || (size_ = std::ftell(file_)) < 0)
            throw std::runtime_error("the file cannot be read");
    }
    std::uint64_t size() const override { return static_cast<std::uint64_t>(size_); }
    void read(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        if (offset > size() || into.size() > size() - offset)
            throw FormatError("truncated: the file ends too early");
        if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0 ||
            std::fread(into.data(), 1, into.size(), file_) != into.size())
            throw std::runtime_error("the file cannot be read");
    }

  private:
    FILE* file_;
    long size_ = 0;
};

// Refuses a file whose trailer lists more bitmaps than the loader takes,
// before the reader reads every one of their headers. A broken trailer is
// refused as BMCONV refuses it.
void check_bitmap_count(const ByteSource& file) {
    std::uint32_t count = mbm::read_mbm_trailer(file).count;
    if (count > max_bitmaps)
        throw TooLarge("its trailer lists " + std::to_string(count) + " bitmaps, more than the " +
                       std::to_string(max_bitmaps) + " that the image loader takes");
}

// Bitmap 1 when the file holds masks (see masks.hpp), else nullptr.
const MbmBitmap* mask_of_first(const MbmInfo& info) {
    return mbm::holds_masks(info) ? &info.bitmaps[1] : nullptr;
}

void check_limits(const MbmBitmap& picture) {
    if (picture.width > max_side || picture.height > max_side ||
        std::uint64_t{picture.width} * picture.height > max_pixels)
        throw TooLarge(std::to_string(picture.width) + " x " + std::to_string(picture.height) +
                       " pixels, more than the image loader takes (" + std::to_string(max_side) +
                       " a side, " + std::to_string(max_pixels) + " in all)");
}

// Puts a bitmap's rows into the pixbuf: its colours (and alpha, when the
// pixbuf has a channel for it), or, for a mask, its grey as the alpha.
void put_rows(const ByteSource& file, const MbmBitmap& bitmap, GdkPixbuf* pixbuf, bool as_alpha) {
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    auto channels = static_cast<std::size_t>(gdk_pixbuf_get_n_channels(pixbuf));
    mbm::read_mbm_rows(file, bitmap, {0, bitmap.height},
                       [&](std::uint32_t y, std::span<const Rgba> row) {
                           guchar* out = pixels + y * stride;
                           for (const Rgba& c : row) {
                               if (as_alpha) {
                                   out[3] = c.r;
                               } else {
                                   out[0] = c.r, out[1] = c.g, out[2] = c.b;
                                   if (channels == 4) out[3] = c.a;
                               }
                               out += channels;
                           }
                       });
}

struct Callbacks {
    GdkPixbufModuleSizeFunc size = nullptr;
    GdkPixbufModulePreparedFunc prepared = nullptr;
    GdkPixbufModuleUpdatedFunc updated = nullptr;
    gpointer user_data = nullptr;
};

// The pixbuf of a file's first bitmap (with its mask), a new reference.
// Throws when the file is broken or larger than the loader takes.
GdkPixbuf* load_picture(const ByteSource& file, const Callbacks& callbacks) {
    check_bitmap_count(file);
    MbmInfo info = mbm::read_mbm_info(file);
    const MbmBitmap& picture = info.bitmaps[0];
    const MbmBitmap* mask = mask_of_first(info);
    check_limits(picture);
    if (callbacks.size) {
        // Whoever loads may ask for the size alone: it then sets 0 x 0.
        int width = static_cast<int>(picture.width), height = static_cast<int>(picture.height);
        callbacks.size(&width, &height, callbacks.user_data);
        if (width == 0 || height == 0) throw std::runtime_error("the size alone was asked for");
    }
    bool alpha = mask || picture.depth.kind == mbm::ColourKind::colour_alpha;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, static_cast<int>(picture.width),
                       static_cast<int>(picture.height));
    if (!pixbuf) throw std::bad_alloc();
    try {
        put_rows(file, picture, pixbuf, false);
        if (mask) put_rows(file, *mask, pixbuf, true);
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
    } catch (const std::bad_alloc&) {
        return fail(GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory for the picture");
    } catch (const std::exception& e) {
        return fail(GDK_PIXBUF_ERROR_FAILED, e.what());
    }
}

GdkPixbuf* load_file(FILE* f, GError** error) {
    GdkPixbuf* pixbuf = nullptr;
    reporting_errors(error, [&] {
        StdioSource file(f);
        pixbuf = load_picture(file, {});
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
        mbm::MemorySource file(feed->bytes);
        pixbuf = load_picture(file, feed->callbacks);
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
