// The page's way into the format library. Packing, decoding a source and
// reading an MBM file go through libmbm's C interface; writing an MBM bitmap
// as a PNG file, which libmbm does not offer, calls the format library's
// pipeline as BMCONV /u does. Each call leaves its bytes in one result
// buffer and its failure's reason in one message, which the worker reads
// before the next call.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bytes/byte_io.hpp"
#include "files/mbm.hpp"
#include "files/picture_source.hpp"
#include "mbm.h"
#include "pipeline/convert.hpp"
#include "pipeline/masks.hpp"

namespace {

std::vector<std::uint8_t> result;
std::string message;
std::uint32_t result_width = 0, result_height = 0;

int fail(const std::string& reason) {
    result.clear();
    message = reason;
    return 1;
}

int take_bytes(void* user, const void* bytes, std::size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    out->insert(out->end(), from, from + length);
    return 0;
}

// Runs `work`, turning the format library's failures into the message.
template <typename Work>
int guarded(Work work) {
    result.clear();
    message.clear();
    try {
        work();
        return 0;
    } catch (const std::bad_alloc&) {
        return fail("not enough memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string json_bitmap(const mbm_bitmap_info& info) {
    return "{\"width\":" + std::to_string(info.width) +
           ",\"height\":" + std::to_string(info.height) + ",\"bits\":" + std::to_string(info.bits) +
           ",\"colour\":" + std::to_string(info.colour) +
           ",\"compression\":" + std::to_string(info.compression) +
           ",\"bytes\":" + std::to_string(info.bytes) + "}";
}

// A reader of an MBM file in memory, freed on leaving.
struct Reader {
    mbm_reader* reader = mbm_reader_new();
    ~Reader() { mbm_reader_free(reader); }
};

bool decode_bitmap(mbm_reader* reader, std::size_t index, std::vector<std::uint8_t>& rgba,
                   mbm_bitmap_info& info) {
    if (mbm_reader_info(reader, index, &info) != MBM_OK) return false;
    rgba.assign(std::size_t{info.width} * info.height * 4, 0);
    return mbm_reader_decode(reader, index, rgba.data(), rgba.size(), 0) == MBM_OK;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void* web_alloc(std::size_t size) { return std::malloc(size ? size : 1); }
EMSCRIPTEN_KEEPALIVE void web_free(void* bytes) { std::free(bytes); }
EMSCRIPTEN_KEEPALIVE const std::uint8_t* web_result() { return result.data(); }
EMSCRIPTEN_KEEPALIVE std::size_t web_result_size() { return result.size(); }
EMSCRIPTEN_KEEPALIVE std::uint32_t web_result_width() { return result_width; }
EMSCRIPTEN_KEEPALIVE std::uint32_t web_result_height() { return result_height; }
EMSCRIPTEN_KEEPALIVE const char* web_message() { return message.c_str(); }

// The names of the formats pictures are packed from, as BMCONV's usage
// lists them ("BMP, PNG, ... or TIFF"), in the message.
EMSCRIPTEN_KEEPALIVE void web_format_names() { message = mbm::picture_format_names(true); }

// Packs every picture of a source file into an MBM file at one depth (bits 0:
// the default), as BMCONV does for one source named with that depth's switch.
EMSCRIPTEN_KEEPALIVE int web_pack(const std::uint8_t* bytes, std::size_t size, std::uint32_t bits,
                                  int colour, int compress, std::uint32_t mask_bits, int dither) {
    result.clear();
    message.clear();
    mbm_writer* writer = mbm_writer_new();
    if (!writer) return fail("not enough memory");
    int status = 0;
    if (mbm_writer_set_compress(writer, compress) != MBM_OK ||
        mbm_writer_set_mask(writer, mask_bits) != MBM_OK ||
        mbm_writer_set_dither(writer, dither) != MBM_OK ||
        mbm_writer_add_file(writer, bytes, size, bits, static_cast<mbm_colour>(colour)) != MBM_OK ||
        mbm_writer_write(writer, take_bytes, &result) != MBM_OK)
        status = fail(mbm_writer_message(writer));
    mbm_writer_free(writer);
    return status;
}

// The first picture of a source file as RGBA, and its size; its format's name
// in the message.
EMSCRIPTEN_KEEPALIVE int web_source_rgba(const std::uint8_t* bytes, std::size_t size) {
    result.clear();
    message.clear();
    mbm_source* source = mbm_source_new();
    if (!source) return fail("not enough memory");
    const char* format = "";
    mbm_picture_info info{};
    int status = 0;
    if (mbm_source_set_buffer(source, bytes, size) != MBM_OK ||
        mbm_source_format(source, &format) != MBM_OK ||
        mbm_source_info(source, 0, &info) != MBM_OK) {
        status = fail(mbm_source_message(source));
    } else {
        result.assign(std::size_t{info.width} * info.height * 4, 0);
        if (mbm_source_decode(source, 0, result.data(), result.size(), 0) != MBM_OK) {
            status = fail(mbm_source_message(source));
        } else {
            result_width = info.width;
            result_height = info.height;
            message = format;
        }
    }
    mbm_source_free(source);
    return status;
}

// The bitmaps of an MBM file as JSON text: {"pairs":B,"bitmaps":[...]}, where
// pairs says whether they go in pairs of picture and mask.
EMSCRIPTEN_KEEPALIVE int web_mbm_list(const std::uint8_t* bytes, std::size_t size) {
    return guarded([&] {
        Reader r;
        if (!r.reader) throw std::bad_alloc();
        std::size_t count = 0;
        if (mbm_reader_set_buffer(r.reader, bytes, size) != MBM_OK ||
            mbm_reader_count(r.reader, &count) != MBM_OK)
            throw mbm::FormatError(mbm_reader_message(r.reader));
        mbm::MemorySource file({bytes, size});
        bool pairs = mbm::holds_masks(mbm::read_mbm_info(file));
        std::string text =
            std::string("{\"pairs\":") + (pairs ? "true" : "false") + ",\"bitmaps\":[";
        for (std::size_t i = 0; i < count; ++i) {
            mbm_bitmap_info info{};
            if (mbm_reader_info(r.reader, i, &info) != MBM_OK)
                throw mbm::FormatError(mbm_reader_message(r.reader));
            text += (i ? "," : "") + json_bitmap(info);
        }
        text += "]}";
        result.assign(text.begin(), text.end());
    });
}

// Bitmap `index` of an MBM file as RGBA, or with `pairs` picture `index` with
// its mask's grey as alpha.
EMSCRIPTEN_KEEPALIVE int web_mbm_rgba(const std::uint8_t* bytes, std::size_t size,
                                      std::size_t index, int pairs) {
    return guarded([&] {
        Reader r;
        if (!r.reader) throw std::bad_alloc();
        mbm_bitmap_info info{}, mask_info{};
        std::vector<std::uint8_t> rgba, mask;
        if (mbm_reader_set_buffer(r.reader, bytes, size) != MBM_OK ||
            !decode_bitmap(r.reader, pairs ? 2 * index : index, rgba, info) ||
            (pairs && !decode_bitmap(r.reader, 2 * index + 1, mask, mask_info)))
            throw mbm::FormatError(mbm_reader_message(r.reader));
        if (pairs)
            for (std::size_t i = 0; i + 3 < rgba.size() && i < mask.size(); i += 4)
                rgba[i + 3] = mask[i];
        result = std::move(rgba);
        result_width = info.width;
        result_height = info.height;
    });
}

// Bitmap `index` of an MBM file as the PNG file BMCONV /u writes for it, or
// with `pairs` picture `index` and its mask as BMCONV /u --mask writes them.
EMSCRIPTEN_KEEPALIVE int web_mbm_png(const std::uint8_t* bytes, std::size_t size, std::size_t index,
                                     int pairs) {
    return guarded([&] {
        mbm::MemorySource file({bytes, size});
        mbm::MbmSource source{&file, mbm::read_mbm_info(file)};
        mbm::MemorySink sink;
        if (pairs) {
            mbm::check_mask_pairs(source.info);
            mbm::write_png_with_mask(source, index, mbm::png_default_level, sink, 1);
        } else {
            mbm::PngPlan plan = mbm::plan_png(source, index, std::nullopt, mbm::png_default_level);
            mbm::write_png(source, plan, sink, 1);
        }
        result = sink.bytes();
    });
}

}  // extern "C"
