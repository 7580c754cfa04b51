// JPEG files made here with libjpeg's own compressor: every kind read with
// the pixels libjpeg decodes, turned as their EXIF orientation says, with
// their resolution; broken files and those beyond the limits refused.
#include "files/jpeg.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.hpp"
#include "jpeg_builder.hpp"

namespace {

using namespace mbm;
using namespace fixtures;
using test_support::jpeg_of;
using test_support::JpegRecipe;

// The colour a CMYK pixel stands for, as Adobe writes the inks (inverted):
// each channel (255 - ink)(255 - black) / 255 of the inks C M Y K = 255 - s.
Rgba adobe_cmyk_colour(const std::uint8_t* s) {
    auto channel = [&](int i) { return static_cast<std::uint8_t>((s[i] * s[3] * 2 + 255) / 510); };
    return rgba(channel(0), channel(1), channel(2));
}

// libjpeg's decoder of a file in memory, its header read.
struct LibjpegDecoder {
    jpeg_decompress_struct d{};
    jpeg_error_mgr errors{};

    explicit LibjpegDecoder(const Bytes& file) {
        d.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&d, TRUE);
    }
    ~LibjpegDecoder() { jpeg_destroy_decompress(&d); }
    LibjpegDecoder(const LibjpegDecoder&) = delete;
    LibjpegDecoder& operator=(const LibjpegDecoder&) = delete;
};

// The pixels libjpeg decodes from a file, as stored (no orientation).
Picture libjpeg_pixels(const Bytes& file) {
    LibjpegDecoder decoder(file);
    jpeg_decompress_struct& d = decoder.d;
    // libjpeg turns YCCK into CMYK.
    bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
    d.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&d);
    Picture p = test_support::blank_picture(d.output_width, d.output_height);
    std::vector<std::uint8_t> row(std::size_t{d.output_width} * d.output_components);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        JSAMPROW rows[] = {row.data()};
        jpeg_read_scanlines(&d, rows, 1);
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const std::uint8_t* s = &row[x * d.output_components];
            // libjpeg, which made the files here, writes an Adobe marker
            // with CMYK and YCCK.
            p.pixels[y * p.width + x] = cmyk ? adobe_cmyk_colour(s) : rgba(s[0], s[1], s[2]);
        }
    }
    jpeg_finish_decompress(&d);
    return p;
}

Picture read_jpeg(const Bytes& file, PictureSource* opened = nullptr) {
    MemorySource bytes(file);
    PictureSource source = open_picture(bytes);
    if (opened) *opened = source;
    Picture p = test_support::blank_picture(source.width, source.height);
    read_rows(source, [&](std::uint32_t y, std::span<const Rgba> row) {
        std::copy(row.begin(), row.end(), p.pixels.begin() + std::ptrdiff_t{y} * p.width);
    });
    return p;
}

std::string refusal_of(const Bytes& file) {
    try {
        read_jpeg(file);
    } catch (const FormatError& e) {
        return e.what();
    }
    return "";
}

TEST(Jpeg, EveryKindGivesLibjpegsPixels) {
    struct Case {
        const char* name;
        JpegRecipe recipe;
    };
    JpegRecipe grey{.colours = JCS_GRAYSCALE, .h_sampling = 1, .v_sampling = 1};
    JpegRecipe cmyk{.colours = JCS_CMYK, .h_sampling = 1, .v_sampling = 1};
    for (const Case& c : {
             Case{"4:2:0", {}},
             Case{"4:4:4", {.h_sampling = 1, .v_sampling = 1}},
             Case{"4:2:2", {.h_sampling = 2, .v_sampling = 1}},
             Case{"4:4:0 odd sizes", {.width = 9, .height = 31, .h_sampling = 1, .v_sampling = 2}},
             Case{"progressive", {.progressive = true}},
             Case{"restart markers", {.restart_rows = 1}},
             Case{"grey", grey},
             Case{"CMYK, Adobe's inverted form", cmyk},
         }) {
        SCOPED_TRACE(c.name);
        Bytes file = jpeg_of(c.recipe);
        Picture got = read_jpeg(file);
        EXPECT_EQ(got, libjpeg_pixels(file));
        if (c.recipe.colours == JCS_GRAYSCALE) {
            for (Rgba p : got.pixels) ASSERT_TRUE(p.r == p.g && p.g == p.b);
        }
    }
}

// YCCK as libjpeg writes it from CMYK (its Adobe marker says transform 2),
// packed as an MBM bitmap: exactly libjpeg's CMYK decode of it turned into
// RGB, and close to the CMYK put in, turned the same way.
TEST(Jpeg, YcckPacksAsTheInksItWasMadeFrom) {
    struct Case {
        const char* name;
        JpegRecipe recipe;
        int loss;  // the most a channel may differ from the CMYK put in
    };
    JpegRecipe whole{
        .colours = JCS_CMYK, .stored = JCS_YCCK, .h_sampling = 1, .v_sampling = 1, .quality = 100};
    JpegRecipe progressive = whole;
    progressive.progressive = true;
    for (const Case& c : {
             Case{"Y and K subsampled, as libjpeg's defaults are",
                  {.width = 40, .height = 8, .colours = JCS_CMYK, .stored = JCS_YCCK},
                  64},
             Case{"4:4:4, odd sizes", whole, 4},
             Case{"progressive", progressive, 4},
         }) {
        SCOPED_TRACE(c.name);
        Bytes file = jpeg_of(c.recipe);
        {
            LibjpegDecoder header(file);
            EXPECT_EQ(header.d.jpeg_color_space, JCS_YCCK);
            EXPECT_TRUE(header.d.saw_Adobe_marker);
            EXPECT_EQ(header.d.Adobe_transform, 2);
        }
        MemorySource bytes(file);
        PictureSource sources[] = {open_picture(bytes)};
        std::optional<Depth> depths[] = {std::nullopt};
        MemorySink out;
        write_mbm(sources, depths, out, test_threads);
        Picture packed = read_mbm_picture(out.bytes());
        EXPECT_EQ(packed, libjpeg_pixels(file));

        int worst = 0;
        for (std::uint32_t y = 0; y < packed.height; ++y)
            for (std::uint32_t x = 0; x < packed.width; ++x) {
                std::uint8_t put[4];
                for (int k = 0; k < 4; ++k) put[k] = test_support::jpeg_sample(x, y, k);
                Rgba want = adobe_cmyk_colour(put), got = packed.at(x, y);
                worst = std::max({worst, std::abs(got.r - want.r), std::abs(got.g - want.g),
                                  std::abs(got.b - want.b)});
            }
        EXPECT_LE(worst, c.loss);
    }
}

// EXIF data of one IFD entry: orientation, in either byte order.
Bytes exif_orientation(std::uint16_t orientation, bool big_endian) {
    Bytes b = {'E', 'x', 'i', 'f', 0, 0};
    auto u16 = [&](std::uint16_t v) {
        if (big_endian)
            b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else
            b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    auto u32 = [&](std::uint32_t v) {
        u16(big_endian ? v >> 16 : v & 0xFFFF), u16(big_endian ? v & 0xFFFF : v >> 16);
    };
    std::uint8_t order = big_endian ? 'M' : 'I';
    b.insert(b.end(), {order, order});
    u16(42);
    u32(8);
    u16(1);  // one entry
    u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
    u32(0);  // no next IFD
    return b;
}

// Each orientation puts the stored picture's corners where a viewer shows them.
TEST(Jpeg, TheExifOrientationTurnsThePicture) {
    // Which stored corner (0 top left, 1 top right, 2 bottom left, 3 bottom
    // right) is shown at the top left, top right and bottom left.
    struct Case {
        std::uint16_t orientation;
        int top_left, top_right, bottom_left;
    };
    for (bool big_endian : {false, true})
        for (const Case& c :
             {Case{1, 0, 1, 2}, Case{2, 1, 0, 3}, Case{3, 3, 2, 1}, Case{4, 2, 3, 0},
              Case{5, 0, 2, 1}, Case{6, 2, 0, 3}, Case{7, 3, 1, 2}, Case{8, 1, 3, 0}}) {
            SCOPED_TRACE(c.orientation);
            JpegRecipe r{
                .width = 32, .height = 16, .h_sampling = 1, .v_sampling = 1, .quality = 100};
            r.app1 = exif_orientation(c.orientation, big_endian);
            Bytes file = jpeg_of(r);
            Picture stored = libjpeg_pixels(file);
            PictureSource source;
            Picture got = read_jpeg(file, &source);
            bool swapped = c.orientation >= 5;
            ASSERT_EQ(got.width, swapped ? 16u : 32u);
            ASSERT_EQ(got.height, swapped ? 32u : 16u);
            // Each corner pixel of the picture shown is the stored corner pixel.
            auto corner = [&](int q) {
                return stored.at(q % 2 ? stored.width - 1 : 0, q / 2 ? stored.height - 1 : 0);
            };
            EXPECT_EQ(got.at(0, 0), corner(c.top_left));
            EXPECT_EQ(got.at(got.width - 1, 0), corner(c.top_right));
            EXPECT_EQ(got.at(0, got.height - 1), corner(c.bottom_left));
        }
}

TEST(Jpeg, ResolutionComesFromJfifOrElseExif) {
    // EXIF: XResolution and YResolution of 150 and 75, in inches.
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        Bytes e;
        put16(e, tag), put16(e, type), put32(e, 1), put32(e, value);
        exif.insert(exif.end(), e.begin(), e.end());
    };
    entry(0x011A, 5, 8 + 2 + 3 * 12 + 4);
    entry(0x011B, 5, 8 + 2 + 3 * 12 + 12);
    entry(0x0128, 3, 2);
    Bytes tail;
    put32(tail, 0), put32(tail, 150), put32(tail, 1), put32(tail, 75), put32(tail, 1);
    exif.insert(exif.end(), tail.begin(), tail.end());
    struct Case {
        const char* name;
        JpegRecipe recipe;
        std::uint32_t x, y;  // pixels per metre
    };
    for (const Case& c : {
             Case{"JFIF dots per inch",
                  {.density_unit = 1, .x_density = 300, .y_density = 72},
                  11811,
                  2835},
             Case{"JFIF dots per cm",
                  {.density_unit = 2, .x_density = 40, .y_density = 40},
                  4000,
                  4000},
             Case{"JFIF aspect only", {.density_unit = 0, .x_density = 2, .y_density = 1}, 0, 0},
             Case{"EXIF inches", {.app1 = exif}, 5906, 2953},
             Case{"JFIF before EXIF",
                  {.density_unit = 1, .x_density = 96, .y_density = 96, .app1 = exif},
                  3780,
                  3780},
         }) {
        SCOPED_TRACE(c.name);
        PictureSource source;
        read_jpeg(jpeg_of(c.recipe), &source);
        EXPECT_EQ(source.x_pixels_per_metre, c.x);
        EXPECT_EQ(source.y_pixels_per_metre, c.y);
    }
}

// The offset of the first byte after a marker's segment, or of the marker.
std::size_t find_marker(const Bytes& file, std::uint8_t marker) {
    for (std::size_t i = 0; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == marker) return i;
    return file.size();
}

TEST(Jpeg, BrokenFilesAreRefusedWithTheReason) {
    Bytes good = jpeg_of({.width = 64, .height = 64});
    Bytes progressive = jpeg_of({.width = 64, .height = 64, .progressive = true});
    std::size_t scan = find_marker(good, 0xDA) + 20;  // inside the entropy-coded data
    auto changed = [](Bytes file, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        return file;
    };
    // Huge sizes in the frame header: SOF's height and width follow its
    // length and precision.
    auto sized = [&](Bytes file, std::uint8_t sof, std::uint16_t w, std::uint16_t h) {
        std::size_t at = find_marker(file, sof) + 5;
        return changed(
            file, at,
            {std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8), std::uint8_t(w)});
    };
    Bytes junk_scan = good;
    for (std::size_t i = scan; i < scan + 40; ++i) junk_scan[i] = static_cast<std::uint8_t>(i * 37);
    for (const Refusal& r : {
             Refusal{"truncated in the scan",
                     Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(scan + 30)),
                     "truncated"},
             Refusal{"truncated in the headers", Bytes(good.begin(), good.begin() + 100),
                     "truncated"},
             Refusal{"progressive, truncated", Bytes(progressive.begin(), progressive.end() - 200),
                     "truncated"},
             Refusal{"no end of image", Bytes(good.begin(), good.end() - 2), "truncated"},
             Refusal{"bad marker", changed(good, 2, {0xFF, 0x01}), "broken JPEG"},
             Refusal{"a marker in the scan", changed(good, scan, {0xFF, 0xD5}), "broken JPEG"},
             Refusal{"bad Huffman data", junk_scan, "broken JPEG"},
             Refusal{"progressive beyond the limit", sized(progressive, 0xC2, 30000, 30000),
                     "MiB allowed"},
             Refusal{"wider than taken", sized(good, 0xC0, 40000, 8), "more than the largest"},
         }) {
        SCOPED_TRACE(r.name);
        std::string reason = refusal_of(r.file);
        ASSERT_FALSE(reason.empty()) << "read";
        expect_refused(reason, r);
    }
}

// A baseline file of any size opens at once, as its rows are read one by one.
TEST(Jpeg, BaselineFilesOfAnySizeOpenWithoutTheirPixels) {
    Bytes file = jpeg_of({.width = 64, .height = 64});
    std::size_t at = find_marker(file, 0xC0) + 5;
    file[at] = 0x75, file[at + 1] = 0x30, file[at + 2] = 0x75,
    file[at + 3] = 0x30;  // 30000 x 30000
    MemorySource bytes(file);
    PictureSource source = open_picture(bytes);
    EXPECT_EQ(source.width, 30000u);
    EXPECT_EQ(source.height, 30000u);
}

}  // namespace
