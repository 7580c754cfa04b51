// libmbm's C interface on bytes in memory, as a program that links it would
// use it on a file from anywhere: every call returns a status of the
// interface (never throws or crashes), the limits hold, and a bitmap decoded
// in bands of rows is the one decoded whole, and in RGB rows the same without
// alpha. The same bytes go to a source reader, whose pictures decode within
// the limits too.
#include <mbm.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace {

bool is_status(mbm_status status) { return status >= MBM_OK && status <= MBM_EIO; }

// Small limits, so that a few bytes cannot ask for much memory.
constexpr mbm_limits fuzz_limits = {1024, 1024, 1 << 18, 64};

void read_mbm(const std::uint8_t* data, std::size_t size) {
    mbm_reader* reader = mbm_reader_new();
    FUZZ_CHECK(reader != nullptr);
    FUZZ_CHECK(mbm_reader_set_limits(reader, &fuzz_limits) == MBM_OK);
    FUZZ_CHECK(mbm_reader_set_buffer(reader, data, size) == MBM_OK);
    std::size_t count = 0;
    mbm_status status = mbm_reader_count(reader, &count);
    FUZZ_CHECK(is_status(status));
    if (status == MBM_OK) {
        FUZZ_CHECK(count >= 1 && count <= fuzz_limits.max_pictures);
        int masks = 0;
        FUZZ_CHECK(mbm_reader_holds_masks(reader, &masks) == MBM_OK);
        for (std::size_t i = 0; i < count && i < 4; ++i) {
            mbm_bitmap_info info;
            status = mbm_reader_info(reader, i, &info);
            FUZZ_CHECK(status == MBM_OK || status == MBM_ELIMITS);
            if (status != MBM_OK) continue;
            FUZZ_CHECK(std::uint64_t{info.width} * info.height <= fuzz_limits.max_pixels);
            std::size_t stride = std::size_t{info.width} * 4;
            std::vector<std::uint8_t> whole(stride * info.height), bands(whole.size());
            status = mbm_reader_decode(reader, i, whole.data(), whole.size(), stride);
            FUZZ_CHECK(status == MBM_OK || status == MBM_EFORMAT);
            if (status != MBM_OK) continue;
            for (std::uint32_t first = 0; first < info.height; first += 7) {
                std::uint32_t rows = info.height - first < 7 ? info.height - first : 7;
                FUZZ_CHECK(mbm_reader_decode_rows(reader, i, first, rows, &bands[first * stride],
                                                  rows * stride, stride) == MBM_OK);
            }
            FUZZ_CHECK(whole == bands);
            // RGB rows are the RGBA rows without their alpha.
            std::vector<std::uint8_t> rgb(std::size_t{info.width} * 3 * info.height);
            FUZZ_CHECK(mbm_reader_decode_layout(reader, i, MBM_LAYOUT_RGB, 0, info.height,
                                                rgb.data(), rgb.size(), 0) == MBM_OK);
            for (std::size_t p = 0; p < rgb.size() / 3; ++p)
                FUZZ_CHECK(std::equal(&rgb[3 * p], &rgb[3 * p] + 3, &whole[4 * p]));
        }
    }
    FUZZ_CHECK(mbm_reader_message(reader) != nullptr);
    mbm_reader_free(reader);
}

void read_source(const std::uint8_t* data, std::size_t size) {
    mbm_source* source = mbm_source_new();
    FUZZ_CHECK(source != nullptr);
    FUZZ_CHECK(mbm_source_set_limits(source, &fuzz_limits) == MBM_OK);
    FUZZ_CHECK(mbm_source_set_buffer(source, data, size) == MBM_OK);
    std::size_t count = 0;
    mbm_status status = mbm_source_count(source, &count);
    FUZZ_CHECK(is_status(status));
    for (std::size_t i = 0; status == MBM_OK && i < count && i < 2; ++i) {
        mbm_picture_info info;
        if (mbm_source_info(source, i, &info) != MBM_OK) continue;
        std::vector<std::uint8_t> rgba(std::size_t{info.width} * info.height * 4);
        FUZZ_CHECK(is_status(mbm_source_decode(source, i, rgba.data(), rgba.size(), 0)));
    }
    mbm_source_free(source);
}

int take(void* user, const void* bytes, size_t length) {
    auto* out = static_cast<std::string*>(user);
    out->append(static_cast<const char*>(bytes), length);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_mbm(data, size);
    read_source(data, size);
    return 0;
}

// MBM files of a small picture at several depths, compressed and not, with
// and without masks, written through the interface itself.
std::vector<std::string> fuzz_seeds() {
    std::vector<std::uint8_t> rgba(13 * 9 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37 % 251);
    mbm_picture picture = {rgba.data(), 0, 13, 9, 1, 0, 0};
    struct Seed {
        std::uint32_t bits;
        mbm_colour colour;
        bool compress;
        std::uint32_t mask;
    };
    std::vector<std::string> seeds;
    for (Seed s :
         {Seed{1, MBM_GREY, false, 0}, Seed{4, MBM_GREY, true, 1}, Seed{8, MBM_COLOUR, true, 8},
          Seed{12, MBM_COLOUR, true, 0}, Seed{16, MBM_COLOUR, false, 1},
          Seed{24, MBM_COLOUR, true, 0}, Seed{32, MBM_COLOUR_ALPHA, true, 8}}) {
        mbm_writer* writer = mbm_writer_new();
        mbm_writer_set_compress(writer, s.compress);
        mbm_writer_set_mask(writer, s.mask);
        mbm_writer_add_rgba(writer, &picture, s.bits, s.colour);
        std::string out;
        FUZZ_CHECK(mbm_writer_write(writer, take, &out) == MBM_OK);
        mbm_writer_free(writer);
        seeds.push_back(out);
    }
    return seeds;
}
