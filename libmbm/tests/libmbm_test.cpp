// The C interface: MBM files written through it have the bytes BMCONV
// writes for the same pictures and options; what it reads back is what was
// written, whole or in bands, from memory or through a callback; and every
// failure comes back as a status with a reason, never as an exception.
#include <gtest/gtest.h>
#include <mbm.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "run_program.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::Picture;
using test_support::rgba;

// A picture with every channel varying, alpha too, so that each depth,
// dither and mask has something to lose.
Picture test_picture(std::uint32_t width, std::uint32_t height) {
    Picture p = test_support::blank_picture(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            p.pixels[y * width + x] =
                rgba(static_cast<std::uint8_t>(x * 255 / width),
                     static_cast<std::uint8_t>(y * 255 / height),
                     static_cast<std::uint8_t>((x * 7 + y * 3) % 256),
                     static_cast<std::uint8_t>((x + y) % 3 == 0 ? 255 : x * 31 % 256));
    return p;
}

int append(void* user, const void* bytes, size_t length) {
    auto* out = static_cast<Bytes*>(user);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out->insert(out->end(), p, p + length);
    return 0;
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

struct WriteCase {
    const char* name;
    const char* depth_switch;  // BMCONV's, or "" for none
    uint32_t bits;
    mbm_colour colour;
    std::vector<std::string> options;  // BMCONV's
};

class WriteLikeBmconv : public testing::TestWithParam<WriteCase> {};

// The same picture given as a BMP file and as RGBA rows decoded from it
// gives BMCONV's bytes.
TEST_P(WriteLikeBmconv, SameBytes) {
    const WriteCase& c = GetParam();
    Bytes bmp = fixtures::bmp_of(test_picture(45, 23), true);
    auto folder = std::filesystem::temp_directory_path() / ("libmbm_test_" + std::string(c.name));
    std::filesystem::create_directories(folder);
    write_file(folder / "in.bmp", bmp);
    std::vector<std::string> argv = {BMCONV_PATH};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back((folder / "out.mbm").string());
    argv.push_back(std::string(c.depth_switch) + (folder / "in.bmp").string());
    auto run = test_support::run_program(argv);
    ASSERT_EQ(run.status, 0) << run.err;
    Bytes expected = read_file(folder / "out.mbm");
    std::filesystem::remove_all(folder);

    mbm_source* source = mbm_source_new();
    ASSERT_EQ(mbm_source_set_buffer(source, bmp.data(), bmp.size()), MBM_OK);
    mbm_picture_info info;
    ASSERT_EQ(mbm_source_info(source, 0, &info), MBM_OK) << mbm_source_message(source);
    std::vector<std::uint8_t> pixels(std::size_t{info.width} * info.height * 4);
    ASSERT_EQ(mbm_source_decode(source, 0, pixels.data(), pixels.size(), 0), MBM_OK);
    mbm_source_free(source);

    mbm_read_fn* read_bmp = [](void* user, uint64_t offset, void* into, size_t length) {
        std::memcpy(into, static_cast<const Bytes*>(user)->data() + offset, length);
        return 0;
    };
    enum From { file_in_memory, file_through_callback, rgba_rows };
    for (From from : {file_in_memory, file_through_callback, rgba_rows}) {
        SCOPED_TRACE(from == file_in_memory          ? "from the BMP file"
                     : from == file_through_callback ? "from the BMP file through a callback"
                                                     : "from RGBA rows");
        mbm_writer* writer = mbm_writer_new();
        for (const std::string& option : c.options) {
            if (option == "--compress") mbm_writer_set_compress(writer, 1);
            if (option == "--dither") mbm_writer_set_dither(writer, 1);
            if (option == "--mask") mbm_writer_set_mask(writer, 1);
            if (option == "--mask=8") mbm_writer_set_mask(writer, 8);
        }
        mbm_writer_set_threads(writer, 3);
        mbm_picture picture = {
            pixels.data(),          0, info.width, info.height, info.alpha, info.x_pixels_per_metre,
            info.y_pixels_per_metre};
        mbm_status added =
            from == file_in_memory
                ? mbm_writer_add_file(writer, bmp.data(), bmp.size(), c.bits, c.colour)
            : from == file_through_callback
                ? mbm_writer_add_file_callback(writer, read_bmp, &bmp, bmp.size(), c.bits, c.colour)
                : mbm_writer_add_rgba(writer, &picture, c.bits, c.colour);
        ASSERT_EQ(added, MBM_OK) << mbm_writer_message(writer);
        Bytes written;
        ASSERT_EQ(mbm_writer_write(writer, append, &written), MBM_OK) << mbm_writer_message(writer);
        EXPECT_EQ(written, expected);
        mbm_writer_free(writer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteLikeBmconv,
    testing::Values(
        WriteCase{"default", "", 0, MBM_COLOUR, {}}, WriteCase{"grey1", "/1", 1, MBM_GREY, {}},
        WriteCase{"grey2_dither", "/2", 2, MBM_GREY, {"--dither"}},
        WriteCase{"grey4_compress", "/4", 4, MBM_GREY, {"--compress"}},
        WriteCase{"grey8_mask", "/8", 8, MBM_GREY, {"--mask"}},
        WriteCase{"colour4_dither_compress", "/c4", 4, MBM_COLOUR, {"--dither", "--compress"}},
        WriteCase{"colour8_mask8", "/c8", 8, MBM_COLOUR, {"--mask=8"}},
        WriteCase{"colour12_dither", "/c12", 12, MBM_COLOUR, {"--dither"}},
        WriteCase{"colour16_compress_mask", "/c16", 16, MBM_COLOUR, {"--compress", "--mask"}},
        WriteCase{"colour24_compress", "/c24", 24, MBM_COLOUR, {"--compress"}},
        WriteCase{
            "colour32_compress_mask8", "/c32", 32, MBM_COLOUR_ALPHA, {"--compress", "--mask=8"}}),
    fixtures::case_name<WriteCase>);

Bytes written_mbm(const Picture& p, uint32_t bits, mbm_colour colour, bool compress) {
    std::vector<std::uint8_t> rgba;
    for (const mbm::Rgba& c : p.pixels) rgba.insert(rgba.end(), {c.r, c.g, c.b, c.a});
    mbm_writer* writer = mbm_writer_new();
    mbm_writer_set_compress(writer, compress);
    mbm_picture picture = {rgba.data(), 0, p.width, p.height, 1, 0, 0};
    EXPECT_EQ(mbm_writer_add_rgba(writer, &picture, bits, colour), MBM_OK);
    EXPECT_EQ(mbm_writer_add_rgba(writer, &picture, 8, MBM_GREY), MBM_OK);
    Bytes out;
    EXPECT_EQ(mbm_writer_write(writer, append, &out), MBM_OK) << mbm_writer_message(writer);
    mbm_writer_free(writer);
    return out;
}

struct Callback {
    const Bytes* bytes;
    int reads = 0;
};

int read_at(void* user, uint64_t offset, void* into, size_t length) {
    auto* c = static_cast<Callback*>(user);
    std::memcpy(into, c->bytes->data() + offset, length);
    ++c->reads;
    return 0;
}

// Whole, in bands, from memory and through a callback: the same pixels, the
// picture's own at depths that keep them.
TEST(Reader, ReadsWhatWasWrittenWholeAndInBands) {
    Picture p = test_picture(50, 31);
    for (bool compress : {false, true}) {
        for (auto [bits, colour] :
             {std::pair{32u, MBM_COLOUR_ALPHA}, {24u, MBM_COLOUR}, {4u, MBM_GREY}}) {
            SCOPED_TRACE(std::to_string(bits) + (compress ? " compressed" : ""));
            Bytes file = written_mbm(p, bits, colour, compress);
            Callback callback{&file};
            for (bool through_callback : {false, true}) {
                mbm_reader* reader = mbm_reader_new();
                if (through_callback)
                    ASSERT_EQ(mbm_reader_set_callback(reader, read_at, &callback, file.size()),
                              MBM_OK);
                else
                    ASSERT_EQ(mbm_reader_set_buffer(reader, file.data(), file.size()), MBM_OK);
                size_t count = 0;
                ASSERT_EQ(mbm_reader_count(reader, &count), MBM_OK) << mbm_reader_message(reader);
                EXPECT_EQ(count, 2u);
                // A picture and its 8-bit grey: that is a mask, as BMCONV --mask=8 writes.
                int masks = -1;
                ASSERT_EQ(mbm_reader_holds_masks(reader, &masks), MBM_OK);
                EXPECT_EQ(masks, 1);
                mbm_bitmap_info info;
                ASSERT_EQ(mbm_reader_info(reader, 0, &info), MBM_OK);
                EXPECT_EQ(info.width, 50u);
                EXPECT_EQ(info.height, 31u);
                EXPECT_EQ(info.bits, bits);
                EXPECT_EQ(info.colour, colour);
                // Compressed where that makes it smaller: the grey one, not the noisy colours.
                EXPECT_EQ(info.compression != 0, compress && bits == 4);
                EXPECT_EQ(info.width_twips, 750u);  // 96 dots per inch
                size_t stride = 50 * 4 + 12;
                std::vector<std::uint8_t> whole(stride * 31), bands(stride * 31);
                ASSERT_EQ(mbm_reader_decode(reader, 0, whole.data(), whole.size(), stride), MBM_OK);
                for (uint32_t first = 0; first < 31; first += 7) {
                    uint32_t rows = std::min(7u, 31 - first);
                    ASSERT_EQ(mbm_reader_decode_rows(reader, 0, first, rows, &bands[first * stride],
                                                     stride * rows, stride),
                              MBM_OK)
                        << mbm_reader_message(reader);
                }
                for (uint32_t y = 0; y < 31; ++y)
                    ASSERT_EQ(std::memcmp(&whole[y * stride], &bands[y * stride], 200), 0) << y;
                if (bits >= 24)
                    for (uint32_t y = 0; y < 31; ++y)
                        for (uint32_t x = 0; x < 50; ++x) {
                            const std::uint8_t* q = &whole[y * stride + x * 4];
                            mbm::Rgba c = p.at(x, y);
                            ASSERT_EQ(mbm::rgba(q[0], q[1], q[2], q[3]),
                                      bits == 32 ? c : mbm::rgba(c.r, c.g, c.b));
                        }
                mbm_reader_free(reader);
            }
            EXPECT_GT(callback.reads, 0);
        }
    }
}

// Each layout holds the pixels RGBA does, in its own form, whether the rows
// come on one thread or are cut over four; a picture large enough to be cut.
TEST(Reader, LayoutsAndThreadsAgreeWithRgba) {
    const uint32_t w = 1031, h = 1100;
    Picture p = test_picture(w, h);
    std::vector<std::uint8_t> palette16(3 * 16), palette256(3 * 256);
    ASSERT_EQ(mbm_fixed_palette(4, palette16.data(), palette16.size()), MBM_OK);
    ASSERT_EQ(mbm_fixed_palette(8, palette256.data(), palette256.size()), MBM_OK);
    EXPECT_EQ(mbm_fixed_palette(8, palette256.data(), 3 * 16), MBM_EINVAL);
    EXPECT_EQ(mbm_fixed_palette(12, palette256.data(), palette256.size()), MBM_EINVAL);
    for (bool compress : {false, true}) {
        for (auto [bits, colour] : {std::pair{24u, MBM_COLOUR},
                                    {32u, MBM_COLOUR_ALPHA},
                                    {8u, MBM_COLOUR},
                                    {4u, MBM_COLOUR},
                                    {2u, MBM_GREY}}) {
            SCOPED_TRACE(std::to_string(bits) + (compress ? " compressed" : ""));
            Bytes file = written_mbm(p, bits, colour, compress);
            mbm_reader* reader = mbm_reader_new();
            ASSERT_EQ(mbm_reader_set_buffer(reader, file.data(), file.size()), MBM_OK);
            Bytes rgba(std::size_t{w} * h * 4), threaded(rgba.size());
            ASSERT_EQ(mbm_reader_set_threads(reader, 1), MBM_OK);
            ASSERT_EQ(mbm_reader_decode(reader, 0, rgba.data(), rgba.size(), 0), MBM_OK);
            ASSERT_EQ(mbm_reader_set_threads(reader, 4), MBM_OK);
            ASSERT_EQ(mbm_reader_decode(reader, 0, threaded.data(), threaded.size(), 0), MBM_OK);
            EXPECT_TRUE(rgba == threaded);
            // A band from the middle, in RGB.
            const uint32_t first = 333, rows = 500;
            Bytes rgb(std::size_t{w} * rows * 3);
            ASSERT_EQ(mbm_reader_decode_layout(reader, 0, MBM_LAYOUT_RGB, first, rows, rgb.data(),
                                               rgb.size(), 0),
                      MBM_OK)
                << mbm_reader_message(reader);
            for (std::size_t i = 0; i < std::size_t{w} * rows; ++i)
                ASSERT_EQ(std::memcmp(&rgb[3 * i], &rgba[4 * (first * std::size_t{w} + i)], 3), 0)
                    << i;
            Bytes index(std::size_t{w} * h);
            mbm_status indexed = mbm_reader_decode_layout(reader, 0, MBM_LAYOUT_INDEX, 0, h,
                                                          index.data(), index.size(), 0);
            bool has_index = colour == MBM_GREY || bits <= 8;
            ASSERT_EQ(indexed, has_index ? MBM_OK : MBM_EINVAL) << mbm_reader_message(reader);
            if (has_index)
                for (std::size_t i = 0; i < index.size(); ++i) {
                    const std::uint8_t* c = &rgba[4 * i];
                    const std::uint8_t* entry = colour == MBM_GREY ? c
                                                : bits == 4        ? &palette16[3 * index[i]]
                                                                   : &palette256[3 * index[i]];
                    ASSERT_TRUE(colour == MBM_GREY ? index[i] == c[0]
                                                   : std::memcmp(entry, c, 3) == 0)
                        << i;
                }
            mbm_reader_free(reader);
        }
    }
}

int failing_read(void*, uint64_t, void*, size_t) { return -1; }
int failing_write(void*, const void*, size_t) { return 1; }

// Each failure is a status and a reason, the handle usable afterwards.
TEST(Failures, ComeBackAsStatusAndReason) {
    Picture p = test_picture(20, 10);
    Bytes good = written_mbm(p, 24, MBM_COLOUR, true);
    Bytes truncated(good.begin(), good.end() - 10);
    Bytes not_mbm = fixtures::bmp_of(p);
    std::vector<std::uint8_t> out(20 * 10 * 4);

    struct Case {
        const char* name;
        std::function<mbm_status(mbm_reader*)> run;
        mbm_status status;
        const char* reason;  // a part of the message
    };
    auto on = [](const Bytes& bytes) {
        return [&bytes](mbm_reader* r) {
            return mbm_reader_set_buffer(r, bytes.data(), bytes.size());
        };
    };
    mbm_limits small = mbm_default_limits();
    small.max_width = 19;
    mbm_limits one = mbm_default_limits();
    one.max_pictures = 1;
    mbm_limits raised = mbm_default_limits();
    raised.max_pixels += 1;
    std::vector<Case> cases = {
        {"truncated",
         [&](mbm_reader* r) {
             size_t n;
             on(truncated)(r);
             return mbm_reader_count(r, &n);
         },
         MBM_EFORMAT, ""},
        {"not an MBM file",
         [&](mbm_reader* r) {
             size_t n;
             on(not_mbm)(r);
             return mbm_reader_count(r, &n);
         },
         MBM_EFORMAT, ""},
        {"too wide",
         [&](mbm_reader* r) {
             mbm_reader_set_limits(r, &small);
             on(good)(r);
             return mbm_reader_decode(r, 0, out.data(), out.size(), 0);
         },
         MBM_ELIMITS, "20 x 10"},
        {"too wide for its information",
         [&](mbm_reader* r) {
             mbm_reader_set_limits(r, &small);
             on(good)(r);
             mbm_bitmap_info info;
             return mbm_reader_info(r, 0, &info);
         },
         MBM_ELIMITS, "20 x 10"},
        {"too many bitmaps",
         [&](mbm_reader* r) {
             mbm_reader_set_limits(r, &one);
             on(good)(r);
             size_t n;
             return mbm_reader_count(r, &n);
         },
         MBM_ELIMITS, "2 pictures"},
        {"limits raised", [&](mbm_reader* r) { return mbm_reader_set_limits(r, &raised); },
         MBM_EINVAL, "lowered"},
        {"buffer too small",
         [&](mbm_reader* r) {
             on(good)(r);
             return mbm_reader_decode(r, 0, out.data(), out.size() - 1, 0);
         },
         MBM_EINVAL, "too small"},
        {"no such bitmap",
         [&](mbm_reader* r) {
             on(good)(r);
             mbm_bitmap_info info;
             return mbm_reader_info(r, 2, &info);
         },
         MBM_EINVAL, "no bitmap 2"},
        {"rows beyond",
         [&](mbm_reader* r) {
             on(good)(r);
             return mbm_reader_decode_rows(r, 0, 5, 6, out.data(), out.size(), 0);
         },
         MBM_EINVAL, "beyond"},
        {"read fails",
         [&](mbm_reader* r) {
             size_t n;
             mbm_reader_set_callback(r, failing_read, nullptr, good.size());
             return mbm_reader_count(r, &n);
         },
         MBM_EIO, "read callback"},
        {"no file",
         [&](mbm_reader* r) {
             size_t n;
             return mbm_reader_count(r, &n);
         },
         MBM_EINVAL, "no file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mbm_reader* reader = mbm_reader_new();
        EXPECT_EQ(c.run(reader), c.status);
        std::string message = mbm_reader_message(reader);
        EXPECT_FALSE(message.empty());
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        // Given a good file and the library's limits, the same reader reads it.
        mbm_limits limits = mbm_default_limits();
        ASSERT_EQ(mbm_reader_set_limits(reader, &limits), MBM_OK);
        ASSERT_EQ(mbm_reader_set_buffer(reader, good.data(), good.size()), MBM_OK);
        size_t count = 0;
        EXPECT_EQ(mbm_reader_count(reader, &count), MBM_OK);
        EXPECT_STREQ(mbm_reader_message(reader), "");
        mbm_reader_free(reader);
    }

    mbm_writer* writer = mbm_writer_new();
    std::vector<std::uint8_t> rgba(20 * 10 * 4, 200);
    mbm_picture picture = {rgba.data(), 0, 20, 10, 0, 0, 0};
    EXPECT_EQ(mbm_writer_add_rgba(writer, &picture, 3, MBM_COLOUR), MBM_EINVAL);
    EXPECT_EQ(mbm_writer_add_rgba(writer, &picture, 32, MBM_GREY), MBM_EINVAL);
    EXPECT_EQ(mbm_writer_set_mask(writer, 4), MBM_EINVAL);
    EXPECT_EQ(mbm_writer_write(writer, append, &out), MBM_EINVAL);
    EXPECT_EQ(mbm_writer_add_file(writer, truncated.data(), 30, 0, MBM_COLOUR), MBM_EFORMAT);
    EXPECT_EQ(mbm_writer_add_file_callback(writer, failing_read, nullptr, 100, 0, MBM_COLOUR),
              MBM_EIO);
    EXPECT_STRNE(mbm_writer_message(writer), "");
    EXPECT_EQ(mbm_writer_add_rgba(writer, &picture, 0, MBM_COLOUR), MBM_OK);
    EXPECT_EQ(mbm_writer_write(writer, failing_write, nullptr), MBM_EIO);
    EXPECT_NE(std::string(mbm_writer_message(writer)).find("write callback"), std::string::npos);
    mbm_writer_free(writer);

    mbm_source* source = mbm_source_new();
    size_t count;
    EXPECT_EQ(mbm_source_set_buffer(source, good.data(), 3), MBM_OK);
    EXPECT_EQ(mbm_source_count(source, &count), MBM_EFORMAT);
    EXPECT_NE(std::string(mbm_source_message(source)), "");
    const char* format = nullptr;
    EXPECT_EQ(mbm_source_set_buffer(source, not_mbm.data(), not_mbm.size()), MBM_OK);
    EXPECT_EQ(mbm_source_format(source, &format), MBM_OK);
    EXPECT_STREQ(format, "BMP");
    mbm_source_free(source);
    EXPECT_EQ(mbm_reader_count(nullptr, &count), MBM_EINVAL);
}

}  // namespace
