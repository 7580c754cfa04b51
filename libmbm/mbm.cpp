// The C interface of the format library (include/mbm.h): handles that hold a
// file, its checked headers and the last failure's reason. Every entry point
// catches what the library throws and turns it into a status and a message,
// so that no C++ exception reaches a C caller.
#include "mbm.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bytes/byte_io.hpp"
#include "files/mbm.hpp"
#include "files/mbm_runs.hpp"
#include "files/picture_source.hpp"
#include "pipeline/convert.hpp"
#include "pipeline/masks.hpp"
#include "pipeline/ordered_map.hpp"
#include "pixels/palettes.hpp"

namespace {

using mbm::ByteSource;
using mbm::FormatError;
using mbm::Rgba;

// A failure with its status, thrown inside the library and caught at its edge.
struct Failure : std::runtime_error {
    Failure(mbm_status s, const std::string& reason) : std::runtime_error(reason), status(s) {}
    mbm_status status;
};

[[noreturn]] void fail(mbm_status status, const std::string& reason) {
    throw Failure(status, reason);
}

constexpr mbm_limits library_limits = {mbm::max_side, mbm::max_side, std::uint64_t{1} << 30,
                                       1u << 20};

// What every handle has: the last failure's reason and its limits.
struct Handle {
    std::string message;
    mbm_limits limits = library_limits;
};

// Runs `step` on a handle, turning whatever it throws into a status and the
// handle's message.
template <typename Step>
mbm_status guarded(Handle* handle, Step&& step) {
    if (!handle) return MBM_EINVAL;
    auto failed = [&](mbm_status status, const char* reason) {
        try {
            handle->message = reason;
        } catch (...) {
            handle->message.clear();
        }
        return status;
    };
    try {
        step();
        handle->message.clear();
        return MBM_OK;
    } catch (const Failure& e) {
        return failed(e.status, e.what());
    } catch (const FormatError& e) {
        return failed(MBM_EFORMAT, e.what());
    } catch (const std::bad_alloc&) {
        return failed(MBM_ENOMEM, "not enough memory");
    } catch (const std::exception& e) {
        return failed(MBM_EIO, e.what());
    } catch (...) {
        return failed(MBM_EIO, "an unknown failure");
    }
}

template <typename T>
T* made() {
    try {
        return new T;
    } catch (...) {
        return nullptr;
    }
}

void require(bool condition, const char* reason) {
    if (!condition) fail(MBM_EINVAL, reason);
}

void set_limits(Handle& handle, const mbm_limits* limits) {
    require(limits, "no limits given");
    require(limits->max_width <= library_limits.max_width &&
                limits->max_height <= library_limits.max_height &&
                limits->max_pixels <= library_limits.max_pixels &&
                limits->max_pictures <= library_limits.max_pictures,
            "limits can only be lowered below the library's own");
    handle.limits = *limits;
}

void check_count(const mbm_limits& limits, std::uint64_t count) {
    if (count > limits.max_pictures)
        fail(MBM_ELIMITS, "holds " + std::to_string(count) + " pictures, more than the limit of " +
                              std::to_string(limits.max_pictures));
}

void check_size(const mbm_limits& limits, std::uint32_t width, std::uint32_t height) {
    if (width > limits.max_width || height > limits.max_height ||
        std::uint64_t{width} * height > limits.max_pixels)
        fail(MBM_ELIMITS, std::to_string(width) + " x " + std::to_string(height) +
                              " pixels, beyond the limits (" + std::to_string(limits.max_width) +
                              " x " + std::to_string(limits.max_height) + ", " +
                              std::to_string(limits.max_pixels) + " pixels)");
}

// A file read through the caller's callback.
class CallbackSource final : public ByteSource {
  public:
    CallbackSource(mbm_read_fn* read, void* user, std::uint64_t size)
        : read_(read), user_(user), size_(size) {}
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        if (offset > size_ || into.size() > size_ - offset)
            throw FormatError("truncated: the file ends too early");
        // A writer's threads may read at once: the caller's function is
        // called one call at a time.
        std::lock_guard<std::mutex> one_at_a_time(calls_);
        if (!into.empty() && read_(user_, offset, into.data(), into.size()) != 0)
            fail(MBM_EIO, "the read callback failed");
    }

  private:
    mutable std::mutex calls_;
    mbm_read_fn* read_;
    void* user_;
    std::uint64_t size_;
};

std::unique_ptr<ByteSource> memory_source(const void* bytes, size_t size) {
    require(bytes || size == 0, "no bytes given");
    return std::make_unique<mbm::MemorySource>(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size));
}

// The fixed palette's index of a colour of a 4- or 8-bit colour bitmap, which
// the decoder gave as that palette's colour.
std::uint8_t fixed16_index(const Rgba& c) {
    for (std::uint8_t i = 0; i < mbm::fixed16.size(); ++i)
        if (mbm::fixed16[i] == c) return i;
    return 0;
}

std::uint8_t fixed256_index(const Rgba& c) {
    using namespace mbm;
    auto level = [](std::uint8_t v) { return v % cube_step == 0 ? v / cube_step : -1; };
    int r = level(c.r), g = level(c.g), b = level(c.b);
    if (r >= 0 && g >= 0 && b >= 0)
        return static_cast<std::uint8_t>(red_stride * r + green_stride * g + b);
    for (int i = cube_entries; i < 256; ++i)
        if (fixed256[i] == c) return static_cast<std::uint8_t>(i);
    return 0;
}

std::uint32_t layout_bytes(mbm_layout layout) {
    switch (layout) {
        case MBM_LAYOUT_RGBA:
            return 4;
        case MBM_LAYOUT_RGB:
            return 3;
        case MBM_LAYOUT_INDEX:
            return 1;
    }
    fail(MBM_EINVAL, "no such layout of rows");
}

// Where decoded rows go: the caller's buffer, checked to hold them, in the
// layout asked for.
struct RowsOut {
    std::uint8_t* out;
    std::size_t stride;
    std::uint32_t first;  // the picture row at out
    mbm_layout layout = MBM_LAYOUT_RGBA;
    std::uint32_t palette = 0;  // 16 or 256 for indexes of the fixed palettes

    RowsOut(void* buffer, std::size_t size, std::size_t row_stride, std::uint32_t width,
            std::uint32_t first_row, std::uint32_t rows, mbm_layout row_layout = MBM_LAYOUT_RGBA,
            mbm::Depth depth = {})
        : out(static_cast<std::uint8_t*>(buffer)),
          stride(row_stride),
          first(first_row),
          layout(row_layout) {
        std::size_t row = std::size_t{width} * layout_bytes(layout);
        if (layout == MBM_LAYOUT_INDEX && depth.kind != mbm::ColourKind::grey) {
            require(depth.bits == 4 || depth.bits == 8,
                    "only grey bitmaps and 4- and 8-bit colour ones have indexes");
            palette = depth.bits == 4 ? 16 : 256;
        }
        if (stride == 0) stride = row;
        require(out, "no buffer given");
        require(stride >= row, "the stride is shorter than a row");
        require(rows == 0 || (size >= row && (size - row) / stride >= rows - 1),
                "the buffer is too small for the rows");
    }

    void put(std::uint32_t y, std::span<const Rgba> row) const {
        std::uint8_t* p = out + (y - first) * stride;
        switch (layout) {
            case MBM_LAYOUT_RGBA:
                // Blue and red trade places in each 32-bit pixel: a form
                // the compiler turns into vector shuffles.
                for (const Rgba& c : row) {
                    std::uint32_t v;
                    std::memcpy(&v, &c, 4);
                    if constexpr (std::endian::native == std::endian::little)
                        v = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
                    else
                        v = (v & 0x00FF00FFu) | (v >> 16 & 0xFF00u) | (v & 0xFF00u) << 16;
                    std::memcpy(p, &v, 4);
                    p += 4;
                }
                return;
            case MBM_LAYOUT_RGB:
                for (const Rgba& c : row) p[0] = c.r, p[1] = c.g, p[2] = c.b, p += 3;
                return;
            case MBM_LAYOUT_INDEX:
                if (palette == 16)
                    for (const Rgba& c : row) *p++ = fixed16_index(c);
                else if (palette == 256)
                    for (const Rgba& c : row) *p++ = fixed256_index(c);
                else
                    for (const Rgba& c : row) *p++ = c.r;
                return;
        }
    }
};

}  // namespace

// The handles of the interface stay incomplete types here, so that their
// insides are no part of the library's ABI (as abidiff sees it): each is the
// address of a Reader, Source or Writer.
#define MBM_HANDLE(Inside, handle)                                                       \
    Inside* inside(handle* h) { return reinterpret_cast<Inside*>(h); }                   \
    const Inside* inside(const handle* h) { return reinterpret_cast<const Inside*>(h); } \
    handle* outside(Inside* i) { return reinterpret_cast<handle*>(i); }

// ---- Reading MBM files ----

namespace {

struct Reader : Handle {
    std::unique_ptr<ByteSource> file;
    std::optional<mbm::MbmInfo> info;
    // The band reader of the last bitmap read a band at a time.
    std::size_t band_index = 0;
    mbm::ReadRowsFn bands;
    unsigned threads = 0;    // 0: as BMCONV picks
    bool in_memory = false;  // whether the file may be read from several threads
};
MBM_HANDLE(Reader, mbm_reader)

void reset(Reader& r, std::unique_ptr<ByteSource> file) {
    r.file = std::move(file);
    r.info.reset();
    r.bands = nullptr;
}

// Refuses a file whose trailer lists more bitmaps than the limit, before
// every header they would have is read; a broken trailer as read_mbm_info
// refuses it.
void check_trailer_count(const Reader& r) {
    check_count(r.limits, mbm::read_mbm_trailer(*r.file).count);
}

const mbm::MbmInfo& info_of(Reader& r) {
    require(r.file != nullptr, "no file given to read");
    if (!r.info) {
        check_trailer_count(r);
        r.info = mbm::read_mbm_info(*r.file);
    }
    return *r.info;
}

const mbm::MbmBitmap& bitmap_of(Reader& r, std::size_t index) {
    const mbm::MbmInfo& info = info_of(r);
    if (index >= info.bitmaps.size())
        fail(MBM_EINVAL, "the file has no bitmap " + std::to_string(index) + " (it holds " +
                             std::to_string(info.bitmaps.size()) + ")");
    return info.bitmaps[index];
}

unsigned decode_threads(const Reader& r) {
    if (r.threads) return r.threads;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// Rows [first, first + count) of bitmap `index` into the caller's buffer.
// Uncompressed rows in memory are cut into pieces made on several threads
// straight into their places; compressed ones are expanded in order, once
// for a whole bitmap, through the cached band reader for a band.
void decode_rows(Reader& r, std::size_t index, mbm_layout layout, std::uint32_t first,
                 std::uint32_t count, void* out, std::size_t size, std::size_t stride) {
    const mbm::MbmBitmap& b = bitmap_of(r, index);
    RowsOut rows(out, size, stride, b.width, first, count, layout, b.depth);
    auto take = [&](std::uint32_t y, std::span<const Rgba> row) { rows.put(y, row); };
    if (b.compression == mbm::mbm_compression::none) {
        std::uint64_t row_bytes = std::uint64_t{b.width} * 4;
        mbm::PieceSizes sizes;
        std::uint32_t piece_rows = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, sizes.piece_bytes / std::max<std::uint64_t>(row_bytes, 1)));
        mbm::OrderedMapPlan plan;
        plan.pieces = count == 0 ? 0 : (count - 1) / piece_rows + 1;
        plan.threads =
            r.in_memory ? mbm::threads_for(row_bytes * count, plan.pieces, decode_threads(r), sizes)
                        : 1;
        plan.heavy = true;
        if (plan.threads <= 1 || plan.pieces <= 1) {
            mbm::read_mbm_rows(*r.file, b, {first, count}, take);
            return;
        }
        mbm::OrderedMap map(
            plan,
            [&](std::uint32_t piece, std::uint32_t) {
                std::uint32_t from = first + piece * piece_rows;
                std::uint32_t n = std::min(piece_rows, first + count - from);
                mbm::read_mbm_rows(*r.file, b, {from, n}, take);
            },
            [](std::uint32_t, std::uint32_t) {});
        map.run();
        return;
    }
    if (first == 0 && count == b.height) {
        mbm::read_mbm_rows(*r.file, b, {0, b.height}, take);
        return;
    }
    if (!r.bands || r.band_index != index) {
        r.bands = nullptr;
        r.bands = mbm::mbm_band_reader(*r.file, b);
        r.band_index = index;
    }
    r.bands({first, count}, take);
}

}  // namespace

extern "C" {

mbm_limits mbm_default_limits(void) { return library_limits; }

const char* mbm_version(void) { return "1.1.0"; }

const char* mbm_status_name(mbm_status status) {
    switch (status) {
        case MBM_OK:
            return "success";
        case MBM_EINVAL:
            return "a wrong argument";
        case MBM_EFORMAT:
            return "not a file of the kind, or a broken one";
        case MBM_ELIMITS:
            return "beyond the limits";
        case MBM_ENOMEM:
            return "not enough memory";
        case MBM_EIO:
            return "the callback failed";
    }
    return "an unknown status";
}

mbm_reader* mbm_reader_new(void) { return outside(made<Reader>()); }
void mbm_reader_free(mbm_reader* reader) { delete inside(reader); }
const char* mbm_reader_message(const mbm_reader* reader) {
    return reader ? inside(reader)->message.c_str() : "no reader";
}

mbm_status mbm_reader_set_limits(mbm_reader* handle, const mbm_limits* limits) {
    Reader* reader = inside(handle);
    return guarded(reader, [&] {
        set_limits(*reader, limits);
        reset(*reader, std::move(reader->file));
    });
}

mbm_status mbm_reader_set_buffer(mbm_reader* handle, const void* bytes, size_t size) {
    Reader* reader = inside(handle);
    return guarded(reader, [&] {
        reset(*reader, memory_source(bytes, size));
        reader->in_memory = true;
    });
}

mbm_status mbm_reader_set_callback(mbm_reader* handle, mbm_read_fn* read, void* user,
                                   uint64_t size) {
    Reader* reader = inside(handle);
    return guarded(reader, [&] {
        require(read, "no read callback given");
        reset(*reader, std::make_unique<CallbackSource>(read, user, size));
        reader->in_memory = false;
    });
}

mbm_status mbm_reader_count(mbm_reader* handle, size_t* count) {
    Reader* reader = inside(handle);
    return guarded(reader, [&] {
        require(count, "nowhere to put the count");
        *count = info_of(*reader).bitmaps.size();
    });
}

mbm_status mbm_reader_info(mbm_reader* handle, size_t index, mbm_bitmap_info* info) {
    Reader* reader = inside(handle);
    return guarded(reader, [&] {
        require(info, "nowhere to put the information");
        const mbm::MbmBitmap& b = bitmap_of(*reader, index);
        check_size(reader->limits, b.width, b.height);
        *info = {
            b.width,       b.height,       b.depth.bits,  static_cast<mbm_colour>(b.depth.kind),
            b.width_twips, b.height_twips, b.compression, b.bytes};
    });
}

mbm_status mbm_reader_holds_masks(mbm_reader* handle, int* holds) {
    Reader* reader = inside(handle);
    return guarded(reader, [&] {
        require(holds, "nowhere to put the answer");
        *holds = mbm::holds_masks(info_of(*reader)) ? 1 : 0;
    });
}

mbm_status mbm_reader_decode(mbm_reader* handle, size_t index, void* out, size_t size,
                             size_t stride) {
    Reader* reader = inside(handle);
    return guarded(reader, [&] {
        const mbm::MbmBitmap& b = bitmap_of(*reader, index);
        check_size(reader->limits, b.width, b.height);
        decode_rows(*reader, index, MBM_LAYOUT_RGBA, 0, b.height, out, size, stride);
    });
}

mbm_status mbm_reader_decode_rows(mbm_reader* handle, size_t index, uint32_t first, uint32_t count,
                                  void* out, size_t size, size_t stride) {
    return mbm_reader_decode_layout(handle, index, MBM_LAYOUT_RGBA, first, count, out, size,
                                    stride);
}

mbm_status mbm_reader_decode_layout(mbm_reader* handle, size_t index, mbm_layout layout,
                                    uint32_t first, uint32_t count, void* out, size_t size,
                                    size_t stride) {
    Reader* reader = inside(handle);
    return guarded(reader, [&] {
        const mbm::MbmBitmap& b = bitmap_of(*reader, index);
        check_size(reader->limits, b.width, b.height);
        require(first <= b.height && count <= b.height - first, "the rows are beyond the bitmap");
        decode_rows(*reader, index, layout, first, count, out, size, stride);
    });
}

mbm_status mbm_reader_set_threads(mbm_reader* handle, unsigned threads) {
    Reader* reader = inside(handle);
    return guarded(reader, [&] { reader->threads = threads; });
}

mbm_status mbm_fixed_palette(uint32_t bits, uint8_t* rgb, size_t size) {
    if (bits != 4 && bits != 8) return MBM_EINVAL;
    std::span<const Rgba> palette =
        bits == 4 ? std::span<const Rgba>(mbm::fixed16) : std::span<const Rgba>(mbm::fixed256);
    if (!rgb || size < 3 * palette.size()) return MBM_EINVAL;
    for (const Rgba& c : palette) *rgb++ = c.r, *rgb++ = c.g, *rgb++ = c.b;
    return MBM_OK;
}

}  // extern "C"

// ---- Decoding source pictures ----

namespace {

struct Source : Handle {
    std::unique_ptr<ByteSource> file;
    const mbm::PictureFormat* format = nullptr;
    std::optional<mbm::PictureSources> pictures;
};
MBM_HANDLE(Source, mbm_source)

const mbm::PictureSources& pictures_of(Source& s) {
    require(s.file != nullptr, "no file given to read");
    if (!s.pictures) {
        s.format = mbm::sniff_picture(*s.file);
        mbm::PictureSources pictures = mbm::open_pictures(*s.file);
        check_count(s.limits, pictures.size());
        s.pictures = std::move(pictures);
    }
    return *s.pictures;
}

const mbm::PictureSource& picture_of(Source& s, std::size_t index) {
    const mbm::PictureSources& pictures = pictures_of(s);
    if (index >= pictures.size())
        fail(MBM_EINVAL, "the file has no picture " + std::to_string(index) + " (it holds " +
                             std::to_string(pictures.size()) + ")");
    return pictures[index];
}

}  // namespace

extern "C" {

mbm_source* mbm_source_new(void) { return outside(made<Source>()); }
void mbm_source_free(mbm_source* source) { delete inside(source); }
const char* mbm_source_message(const mbm_source* source) {
    return source ? inside(source)->message.c_str() : "no source";
}

mbm_status mbm_source_set_limits(mbm_source* handle, const mbm_limits* limits) {
    Source* source = inside(handle);
    return guarded(source, [&] {
        set_limits(*source, limits);
        source->pictures.reset();
    });
}

mbm_status mbm_source_set_buffer(mbm_source* handle, const void* bytes, size_t size) {
    Source* source = inside(handle);
    return guarded(source, [&] {
        source->pictures.reset();
        source->format = nullptr;
        source->file = memory_source(bytes, size);
    });
}

mbm_status mbm_source_format(mbm_source* handle, const char** name) {
    Source* source = inside(handle);
    return guarded(source, [&] {
        require(name, "nowhere to put the name");
        pictures_of(*source);
        // The table's names are literals, which end in a 0.
        *name = source->format ? source->format->name.data() : "";
    });
}

mbm_status mbm_source_count(mbm_source* handle, size_t* count) {
    Source* source = inside(handle);
    return guarded(source, [&] {
        require(count, "nowhere to put the count");
        *count = pictures_of(*source).size();
    });
}

mbm_status mbm_source_info(mbm_source* handle, size_t index, mbm_picture_info* info) {
    Source* source = inside(handle);
    return guarded(source, [&] {
        require(info, "nowhere to put the information");
        const mbm::PictureSource& p = picture_of(*source, index);
        check_size(source->limits, p.width, p.height);
        *info = {p.width, p.height, p.alpha ? 1 : 0, p.x_pixels_per_metre, p.y_pixels_per_metre};
    });
}

mbm_status mbm_source_decode(mbm_source* handle, size_t index, void* out, size_t size,
                             size_t stride) {
    Source* source = inside(handle);
    return guarded(source, [&] {
        const mbm::PictureSource& p = picture_of(*source, index);
        check_size(source->limits, p.width, p.height);
        RowsOut rows(out, size, stride, p.width, 0, p.height);
        mbm::read_rows(p, [&](std::uint32_t y, std::span<const Rgba> row) { rows.put(y, row); });
    });
}

}  // extern "C"

// ---- Writing MBM files ----

namespace {

struct Writer : Handle {
    mbm::MbmOptions options;
    unsigned threads = 1;
    // The bytes of the pictures added: RGBA buffers and files, as sources.
    std::vector<std::unique_ptr<ByteSource>> files;
    std::vector<mbm::PictureSource> pictures;
    std::vector<std::optional<mbm::Depth>> depths;
};
MBM_HANDLE(Writer, mbm_writer)

std::optional<mbm::Depth> depth_of(std::uint32_t bits, mbm_colour colour) {
    if (bits == 0) return std::nullopt;
    mbm::Depth depth{bits, static_cast<mbm::ColourKind>(colour)};
    require(colour >= MBM_GREY && colour <= MBM_COLOUR_ALPHA && mbm::is_mbm_depth(depth),
            "not a depth an MBM bitmap can have");
    return depth;
}

// Every picture of a file, each to be written at the depth given.
void add_file(Writer& writer, std::unique_ptr<ByteSource> file, std::uint32_t bits,
              mbm_colour colour) {
    std::optional<mbm::Depth> depth = depth_of(bits, colour);
    mbm::PictureSources pictures = mbm::open_pictures(*file);
    check_count(writer.limits, writer.pictures.size() + pictures.size());
    for (const mbm::PictureSource& p : pictures) check_size(writer.limits, p.width, p.height);
    writer.files.push_back(std::move(file));
    for (mbm::PictureSource& p : pictures) {
        writer.pictures.push_back(std::move(p));
        writer.depths.push_back(depth);
    }
}

// A picture in the caller's memory as a source to pack: its rows read as
// they are asked for.
mbm::PictureSource rgba_picture(const ByteSource& file, const mbm_picture& p, std::size_t stride) {
    mbm::PictureSource source;
    source.file = &file;
    source.width = p.width;
    source.height = p.height;
    source.alpha = p.alpha != 0;
    source.x_pixels_per_metre = p.x_pixels_per_metre;
    source.y_pixels_per_metre = p.y_pixels_per_metre;
    source.row_bytes = std::uint64_t{p.width} * 4;
    const auto* bytes = static_cast<const std::uint8_t*>(p.rgba);
    bool alpha = source.alpha;
    source.read_rows = [bytes, stride, width = p.width, alpha](mbm::RowBand band,
                                                               const mbm::RowFn& take) {
        std::vector<Rgba> row(width);
        for (std::uint32_t y = band.first; y < band.first + band.count; ++y) {
            const std::uint8_t* in = bytes + y * stride;
            for (Rgba& c : row) {
                c = mbm::rgba(in[0], in[1], in[2], alpha ? in[3] : 255);
                in += 4;
            }
            take(y, row);
        }
    };
    return source;
}

// Hands the bytes to the caller's callback a megabyte at a time.
void hand_over(const std::vector<std::uint8_t>& bytes, mbm_write_fn* write, void* user) {
    constexpr std::size_t piece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        if (write(user, bytes.data() + at, std::min(piece, bytes.size() - at)) != 0)
            fail(MBM_EIO, "the write callback failed");
}

}  // namespace

extern "C" {

mbm_writer* mbm_writer_new(void) { return outside(made<Writer>()); }
void mbm_writer_free(mbm_writer* writer) { delete inside(writer); }
const char* mbm_writer_message(const mbm_writer* writer) {
    return writer ? inside(writer)->message.c_str() : "no writer";
}

mbm_status mbm_writer_set_compress(mbm_writer* handle, int compress) {
    Writer* writer = inside(handle);
    return guarded(writer, [&] { writer->options.compress = compress != 0; });
}

mbm_status mbm_writer_set_mask(mbm_writer* handle, uint32_t bits) {
    Writer* writer = inside(handle);
    return guarded(writer, [&] {
        require(bits == 0 || bits == 1 || bits == 8, "a mask has 1 or 8 bits, or there is none");
        writer->options.mask = std::nullopt;
        if (bits != 0) writer->options.mask = mbm::mask_depth(bits == 8);
    });
}

mbm_status mbm_writer_set_dither(mbm_writer* handle, int dither) {
    Writer* writer = inside(handle);
    return guarded(writer, [&] { writer->options.dither = dither != 0; });
}

mbm_status mbm_writer_set_threads(mbm_writer* handle, unsigned threads) {
    Writer* writer = inside(handle);
    return guarded(writer, [&] {
        require(threads >= 1, "at least one thread is needed");
        writer->threads = threads;
    });
}

mbm_status mbm_writer_add_rgba(mbm_writer* handle, const mbm_picture* picture, uint32_t bits,
                               mbm_colour colour) {
    Writer* writer = inside(handle);
    return guarded(writer, [&] {
        require(picture && picture->rgba, "no picture given");
        const mbm_picture& p = *picture;
        require(p.width > 0 && p.height > 0, "a picture has at least one pixel");
        check_size(writer->limits, p.width, p.height);
        check_count(writer->limits, writer->pictures.size() + 1);
        std::size_t stride = p.stride ? p.stride : std::size_t{p.width} * 4;
        require(stride >= std::size_t{p.width} * 4, "the stride is shorter than a row");
        require(stride <= SIZE_MAX / p.height, "the stride is too large");
        std::optional<mbm::Depth> depth = depth_of(bits, colour);
        std::size_t size = stride * (p.height - 1) + std::size_t{p.width} * 4;
        writer->files.push_back(memory_source(p.rgba, size));
        writer->pictures.push_back(rgba_picture(*writer->files.back(), p, stride));
        writer->depths.push_back(depth);
    });
}

mbm_status mbm_writer_add_file(mbm_writer* handle, const void* bytes, size_t size, uint32_t bits,
                               mbm_colour colour) {
    Writer* writer = inside(handle);
    return guarded(writer, [&] { add_file(*writer, memory_source(bytes, size), bits, colour); });
}

mbm_status mbm_writer_add_file_callback(mbm_writer* handle, mbm_read_fn* read, void* user,
                                        uint64_t size, uint32_t bits, mbm_colour colour) {
    Writer* writer = inside(handle);
    return guarded(writer, [&] {
        require(read, "no read callback given");
        add_file(*writer, std::make_unique<CallbackSource>(read, user, size), bits, colour);
    });
}

mbm_status mbm_writer_write(mbm_writer* handle, mbm_write_fn* write, void* user) {
    Writer* writer = inside(handle);
    return guarded(writer, [&] {
        require(write, "no write callback given");
        require(!writer->pictures.empty(), "no pictures added");
        // The file is made whole in memory first: with compression its
        // header is written again at the end, and a failure hands over nothing.
        mbm::MemorySink sink;
        mbm::MbmPlan plan = mbm::plan_mbm(writer->pictures, writer->depths, writer->options);
        mbm::write_mbm_start(plan, sink);
        for (std::size_t i = 0; i < plan.bitmaps.size(); ++i)
            mbm::write_mbm_bitmap(plan, i, writer->pictures[mbm::source_of(plan, i)], sink,
                                  writer->threads);
        mbm::write_mbm_end(plan, sink);
        hand_over(sink.bytes(), write, user);
    });
}

}  // extern "C"
