// TIFF files: every kind read (strips and tiles, one plane and a plane a
// sample, 1 to 16 bits, grey of both senses, RGB, palettes, both kinds of
// alpha, each compression, both byte orders) from files libtiff writes
// here, with the pixels the format's rules give; every page a picture;
// resolution; broken files refused with a reason, and nothing printed.
#include "files/tiff.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "fixtures.hpp"
#include "pipeline/convert.hpp"

namespace {

using namespace mbm;
using namespace fixtures;

struct TiffRecipe {
    std::string name{};
    std::uint16_t bits = 8, photometric = PHOTOMETRIC_RGB, samples = 3;
    std::uint16_t extra = 0;  // 0: no extra sample; else its ExtraSamples value
    std::uint16_t compression = COMPRESSION_NONE;
    bool planes = false, tiled = false, big_endian = false;
    std::uint32_t width = 37, height = 11;
    float dpi = 0;
    std::uint32_t rows_per_strip = 3;
};

// Sample s of pixel i: values spread over the whole range of `bits`, alpha
// never zero (so that colour under it is not lost by associated alpha).
std::uint32_t sample_of(const TiffRecipe& r, std::size_t i, std::uint32_t s) {
    std::uint32_t most = (1u << r.bits) - 1;
    auto v = static_cast<std::uint32_t>((i * 2654435761u + s * 40503u) >> 7) % (most + 1);
    bool alpha = r.extra != 0 && s == r.samples - 1u;
    if (alpha) return std::max(v, 1u);
    if (r.extra == EXTRASAMPLE_ASSOCALPHA) {
        // Premultiplied colour is at most its alpha.
        std::uint32_t a = std::max(
            static_cast<std::uint32_t>((i * 2654435761u + (r.samples - 1u) * 40503u) >> 7) %
                (most + 1),
            1u);
        return v % (a + 1);
    }
    return v;
}

std::uint16_t palette_entry(std::size_t i, int channel) {
    return static_cast<std::uint16_t>((i * 7919 + channel * 104729) % 65536);
}

std::uint8_t to8(std::uint32_t v, std::uint32_t bits) {
    return static_cast<std::uint8_t>(std::lround(v * 255.0 / ((1u << bits) - 1)));
}

// The pixels the rules give.
Picture expected_pixels(const TiffRecipe& r) {
    Picture p = test_support::blank_picture(r.width, r.height);
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        auto s = [&](std::uint32_t k) { return sample_of(r, i, k); };
        Rgba& c = p.pixels[i];
        std::uint32_t most = (1u << r.bits) - 1;
        if (r.photometric == PHOTOMETRIC_PALETTE)
            c = rgba(palette_entry(s(0), 0) >> 8, palette_entry(s(0), 1) >> 8,
                     palette_entry(s(0), 2) >> 8, 255);
        else if (r.photometric == PHOTOMETRIC_RGB)
            c = rgba(to8(s(0), r.bits), to8(s(1), r.bits), to8(s(2), r.bits), 255);
        else {
            std::uint8_t g =
                to8(r.photometric == PHOTOMETRIC_MINISWHITE ? most - s(0) : s(0), r.bits);
            c = rgba(g, g, g, 255);
        }
        if (r.extra == EXTRASAMPLE_UNASSALPHA || r.extra == EXTRASAMPLE_ASSOCALPHA)
            c.a = to8(s(r.samples - 1u), r.bits);
        if (r.extra == EXTRASAMPLE_ASSOCALPHA && c.a == 0) c = rgba(0, 0, 0, 0);
        if (r.extra == EXTRASAMPLE_ASSOCALPHA && c.a != 255 && c.a != 0) {
            auto un = [&](std::uint8_t v) {
                return static_cast<std::uint8_t>(std::min(255, v * 255 / c.a));
            };
            c = rgba(un(c.r), un(c.g), un(c.b), c.a);
        }
    }
    return p;
}

std::filesystem::path scratch_file(const std::string& name) {
    static std::atomic<int> count{0};
    return std::filesystem::temp_directory_path() /
           ("tiff_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            std::to_string(count++) + "_" + name + ".tif");
}

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Packs `samples` (one plane's, or all of a pixel's in turn) of row y of
// the picture into bytes as TIFF holds them: high bits first.
std::vector<std::uint8_t> row_bytes(const TiffRecipe& r, std::uint32_t y, int plane,
                                    std::uint32_t width) {
    std::uint32_t per_pixel = plane < 0 ? r.samples : 1;
    std::vector<std::uint8_t> out((std::size_t{width} * per_pixel * r.bits + 7) / 8);
    std::size_t k = 0;
    for (std::uint32_t x = 0; x < width; ++x)
        for (std::uint32_t s = 0; s < per_pixel; ++s, ++k) {
            std::uint32_t v = x < r.width
                                  ? sample_of(r, std::size_t{y} * r.width + x,
                                              plane < 0 ? s : static_cast<std::uint32_t>(plane))
                                  : 0;
            if (r.bits == 16) {
                auto v16 = static_cast<std::uint16_t>(v);
                std::memcpy(&out[2 * k], &v16, 2);
            } else if (r.bits == 8) {
                out[k] = static_cast<std::uint8_t>(v);
            } else {
                std::size_t bit = k * r.bits;
                out[bit / 8] |= static_cast<std::uint8_t>(v << (8 - r.bits - bit % 8));
            }
        }
    return out;
}

// Writes one page of a recipe with libtiff.
void write_page(TIFF* tif, const TiffRecipe& r) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, r.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, r.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, r.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, r.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, r.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, r.compression);
    // YCbCr in JPEG is written from RGB rows, which libjpeg converts.
    if (r.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, r.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (r.extra) {
        std::uint16_t extra[] = {r.extra};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (r.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> map[3];
        for (int c = 0; c < 3; ++c)
            for (std::size_t i = 0; i < (std::size_t{1} << r.bits); ++i)
                map[c].push_back(palette_entry(i, c));
        TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    if (r.dpi > 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, r.dpi);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, r.dpi / 2);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    int planes = r.planes ? r.samples : 1;
    if (r.tiled) {
        const std::uint32_t tw = 16, th = 16;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, th);
        for (int p = 0; p < planes; ++p)
            for (std::uint32_t ty = 0; ty < r.height; ty += th)
                for (std::uint32_t tx = 0; tx < r.width; tx += tw) {
                    std::vector<std::uint8_t> tile;
                    for (std::uint32_t y = ty; y < ty + th; ++y) {
                        std::vector<std::uint8_t> full =
                            row_bytes(r, std::min(y, r.height - 1), r.planes ? p : -1, tx + tw);
                        std::size_t each = full.size() * tw / (tx + tw);
                        tile.insert(tile.end(), full.end() - static_cast<std::ptrdiff_t>(each),
                                    full.end());
                    }
                    ASSERT_GE(
                        TIFFWriteTile(tif, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(p)),
                        0);
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, r.rows_per_strip);
        for (int p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < r.height; ++y) {
                std::vector<std::uint8_t> row = row_bytes(r, y, r.planes ? p : -1, r.width);
                ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(p)), 1);
            }
    }
}

Bytes tiff_bytes(const std::vector<TiffRecipe>& pages) {
    std::filesystem::path path = scratch_file(pages[0].name);
    TIFF* tif = TIFFOpen(path.string().c_str(), pages[0].big_endian ? "wb" : "wl");
    if (!tif) {
        ADD_FAILURE() << "libtiff cannot write " << path;
        return {};
    }
    for (const TiffRecipe& r : pages) {
        write_page(tif, r);
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    Bytes bytes = read_bytes(path);
    std::filesystem::remove(path);
    return bytes;
}

std::vector<TiffRecipe> read_cases() {
    std::vector<TiffRecipe> cases;
    auto add = [&](TiffRecipe r) { cases.push_back(r); };
    for (std::uint16_t bits : {1, 2, 4, 8, 16}) {
        std::string b = std::to_string(bits);
        add({.name = "black_" + b,
             .bits = bits,
             .photometric = PHOTOMETRIC_MINISBLACK,
             .samples = 1});
        add({.name = "white_" + b,
             .bits = bits,
             .photometric = PHOTOMETRIC_MINISWHITE,
             .samples = 1});
        add({.name = "rgb_" + b, .bits = bits});
        if (bits <= 8)
            add({.name = "palette_" + b,
                 .bits = bits,
                 .photometric = PHOTOMETRIC_PALETTE,
                 .samples = 1});
        add({.name = "rgb_tiled_" + b, .bits = bits, .tiled = true});
    }
    add({.name = "grey_alpha",
         .photometric = PHOTOMETRIC_MINISBLACK,
         .samples = 2,
         .extra = EXTRASAMPLE_UNASSALPHA});
    add({.name = "rgba_unassociated", .samples = 4, .extra = EXTRASAMPLE_UNASSALPHA});
    add({.name = "rgba_associated", .samples = 4, .extra = EXTRASAMPLE_ASSOCALPHA});
    add({.name = "rgba_associated_16", .bits = 16, .samples = 4, .extra = EXTRASAMPLE_ASSOCALPHA});
    add({.name = "rgb_unspecified_extra", .samples = 4, .extra = EXTRASAMPLE_UNSPECIFIED});
    add({.name = "rgba_16_big_endian",
         .bits = 16,
         .samples = 4,
         .extra = EXTRASAMPLE_UNASSALPHA,
         .big_endian = true});
    add({.name = "grey_16_big_endian_tiled",
         .bits = 16,
         .photometric = PHOTOMETRIC_MINISBLACK,
         .samples = 1,
         .tiled = true,
         .big_endian = true});
    add({.name = "rgba_planes", .samples = 4, .extra = EXTRASAMPLE_UNASSALPHA, .planes = true});
    add({.name = "rgb_planes_tiled_lzw",
         .compression = COMPRESSION_LZW,
         .planes = true,
         .tiled = true});
    add({.name = "rgb_planes_16_big_endian", .bits = 16, .planes = true, .big_endian = true});
    for (auto [compression, c] :
         {std::pair<std::uint16_t, std::string>{COMPRESSION_PACKBITS, "packbits"},
          {COMPRESSION_LZW, "lzw"},
          {COMPRESSION_ADOBE_DEFLATE, "deflate"}}) {
        add({.name = "rgba_" + c,
             .samples = 4,
             .extra = EXTRASAMPLE_UNASSALPHA,
             .compression = compression});
        add({.name = "rgb_tiled_" + c, .compression = compression, .tiled = true});
        add({.name = "palette_4_" + c,
             .bits = 4,
             .photometric = PHOTOMETRIC_PALETTE,
             .samples = 1,
             .compression = compression});
    }
    add({.name = "bilevel_g4",
         .bits = 1,
         .photometric = PHOTOMETRIC_MINISWHITE,
         .samples = 1,
         .compression = COMPRESSION_CCITTFAX4});
    return cases;
}

class TiffReading : public testing::TestWithParam<TiffRecipe> {};

TEST_P(TiffReading, GivesThePixelsOfTheSamples) {
    const TiffRecipe& r = GetParam();
    Bytes bytes = tiff_bytes({r});
    MemorySource file(bytes);
    PictureSource source = tiff_picture(file);
    EXPECT_EQ(source.alpha, r.extra == EXTRASAMPLE_UNASSALPHA || r.extra == EXTRASAMPLE_ASSOCALPHA);
    EXPECT_EQ(read_source_picture(source), expected_pixels(r));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TiffReading, testing::ValuesIn(read_cases()),
                         case_name<TiffRecipe>);

// JPEG is lossy: its pixels are those of libtiff's own RGBA decoding.
TEST(TiffReading, JpegInTiffGivesLibtiffsOwnDecoding) {
    for (auto [tiled, photometric] : {std::pair{false, PHOTOMETRIC_YCBCR},
                                      {true, PHOTOMETRIC_YCBCR},
                                      {false, PHOTOMETRIC_RGB}}) {
        SCOPED_TRACE(testing::Message() << tiled << " " << photometric);
        TiffRecipe r{.name = "jpeg",
                     .photometric = static_cast<std::uint16_t>(photometric),
                     .compression = COMPRESSION_JPEG,
                     .tiled = tiled,
                     .width = 40,
                     .height = 24,
                     .rows_per_strip = 16};
        Bytes bytes = tiff_bytes({r});
        std::filesystem::path path = scratch_file("jpeg_read");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        TIFF* tif = TIFFOpen(path.string().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        std::vector<std::uint32_t> abgr(std::size_t{r.width} * r.height);
        ASSERT_EQ(
            TIFFReadRGBAImageOriented(tif, r.width, r.height, abgr.data(), ORIENTATION_TOPLEFT, 1),
            1);
        TIFFClose(tif);
        std::filesystem::remove(path);
        Picture want = test_support::blank_picture(r.width, r.height);
        for (std::size_t i = 0; i < abgr.size(); ++i)
            want.pixels[i] = rgba(TIFFGetR(abgr[i]), TIFFGetG(abgr[i]), TIFFGetB(abgr[i]), 255);
        MemorySource file(bytes);
        EXPECT_EQ(read_source_picture(tiff_picture(file)), want);
    }
}

TEST(TiffReading, EveryPageIsAPictureInOrderWithItsResolution) {
    std::vector<TiffRecipe> pages = {{.name = "page1", .dpi = 300},
                                     {.name = "page2",
                                      .bits = 1,
                                      .photometric = PHOTOMETRIC_MINISWHITE,
                                      .samples = 1,
                                      .compression = COMPRESSION_CCITTFAX4,
                                      .width = 20,
                                      .height = 5},
                                     {.name = "page3",
                                      .samples = 4,
                                      .extra = EXTRASAMPLE_UNASSALPHA,
                                      .tiled = true,
                                      .width = 33}};
    Bytes bytes = tiff_bytes(pages);
    MemorySource file(bytes);
    PictureSources pictures = tiff_pictures(file);
    ASSERT_EQ(pictures.size(), 3u);
    for (std::size_t k = 0; k < pages.size(); ++k)
        EXPECT_EQ(read_source_picture(pictures[k]), expected_pixels(pages[k])) << k;
    // 300 and 150 dots per inch, in pixels per metre.
    EXPECT_EQ(pictures[0].x_pixels_per_metre, 11811u);
    EXPECT_EQ(pictures[0].y_pixels_per_metre, 5906u);
    EXPECT_EQ(pictures[1].x_pixels_per_metre, 0u);
    // Pages read out of order are the same.
    EXPECT_EQ(read_source_picture(pictures[2]), expected_pixels(pages[2]));
    EXPECT_EQ(read_source_picture(pictures[0]), expected_pixels(pages[0]));
}

// ---------------------------------------------------------------- refusals

// A classic little-endian TIFF of one strip, its directory first, built by
// hand so that its fields can be wrong: 8-bit grey, `width` x `height`.
struct HandTiff {
    std::uint32_t width = 4, height = 2;
    std::uint16_t compression = COMPRESSION_NONE, bits = 8, photometric = PHOTOMETRIC_MINISBLACK;
    std::uint32_t strip_offset = 0;  // 0: right after the directory
    std::uint32_t strip_bytes = 0;   // 0: width x height
    Bytes data{};                    // the strip's bytes; empty: width x height of grey
    std::size_t keep = 0;            // when not 0, the file is cut after this many bytes
    bool unknown_tag = false;        // a private tag libtiff warns of, last
};

Bytes hand_tiff(const HandTiff& h) {
    Bytes out = {'I', 'I', 42, 0};
    put32(out, 8);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    std::uint32_t pixels = h.width * h.height;
    std::vector<Entry> entries = {
        {TIFFTAG_IMAGEWIDTH, 4, h.width},
        {TIFFTAG_IMAGELENGTH, 4, h.height},
        {TIFFTAG_BITSPERSAMPLE, 3, h.bits},
        {TIFFTAG_COMPRESSION, 3, h.compression},
        {TIFFTAG_PHOTOMETRIC, 3, h.photometric},
        {TIFFTAG_STRIPOFFSETS, 4, 0},
        {TIFFTAG_ROWSPERSTRIP, 4, h.height},
        {TIFFTAG_STRIPBYTECOUNTS, 4, h.strip_bytes ? h.strip_bytes : pixels},
    };
    if (h.unknown_tag) entries.push_back({65000, 4, 1});
    std::uint32_t data_at = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    entries[5].value = h.strip_offset ? h.strip_offset : data_at;
    put16(out, static_cast<std::uint16_t>(entries.size()));
    for (const Entry& e : entries) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, 1);
        if (e.type == 3) {
            put16(out, static_cast<std::uint16_t>(e.value));
            put16(out, 0);
        } else {
            put32(out, e.value);
        }
    }
    put32(out, 0);  // no next directory
    if (h.data.empty())
        for (std::uint32_t i = 0; i < pixels; ++i) out.push_back(static_cast<std::uint8_t>(i * 40));
    else
        out.insert(out.end(), h.data.begin(), h.data.end());
    if (h.keep) out.resize(h.keep);
    return out;
}

// A broken file, made when its test runs.
struct BrokenTiff {
    std::string name;
    std::function<Bytes()> file;
    std::string reason;  // a part of the message
};

std::vector<BrokenTiff> refusals() {
    auto hand = [](HandTiff h) { return [h] { return hand_tiff(h); }; };
    auto second_page_cut = [] {
        Bytes two_pages = tiff_bytes({{.name = "one"}, {.name = "two"}});
        return Bytes(two_pages.begin(), two_pages.end() - 20);
    };
    // A JPEG strip whose entropy-coded data is garbled some way past the
    // start of its scan.
    auto bad_jpeg_data = [] {
        Bytes file = tiff_bytes({{.name = "jpeg",
                                  .photometric = PHOTOMETRIC_YCBCR,
                                  .compression = COMPRESSION_JPEG,
                                  .width = 64,
                                  .height = 16,
                                  .rows_per_strip = 16}});
        std::size_t scan = 0;
        while (scan + 1 < file.size() && !(file[scan] == 0xFF && file[scan + 1] == 0xDA)) ++scan;
        for (std::size_t i = scan + 20; i < scan + 60 && i < file.size(); ++i)
            file[i] = static_cast<std::uint8_t>(i * 37);
        return file;
    };
    return {
        {"bad_jpeg_huffman_data", bad_jpeg_data, "JPEGLib: Corrupt JPEG data"},
        {"header_only",
         [] {
             return Bytes{'I', 'I', 42, 0};
         },
         "Cannot read TIFF header"},
        {"directory_beyond_the_file", [] { return Bytes{'M', 'M', 0, 42, 0, 0, 1, 0}; },
         "directory"},
        {"strip_cut_short", hand({.keep = 114}), "Read error"},
        {"strip_beyond_the_file", hand({.strip_offset = 100000}), "Read error"},
        {"bad_lzw_data", hand({.compression = COMPRESSION_LZW, .data = Bytes(8, 0xFF)}),
         "code not yet in table"},
        {"bad_deflate_data",
         hand({.compression = COMPRESSION_ADOBE_DEFLATE, .data = Bytes(8, 0x55)}), "ZIPDecode"},
        {"absurd_width", hand({.width = 4000000}), "4000000 x 2 pixels"},
        {"zero_height", hand({.height = 0}), ""},
        {"twelve_bits", hand({.bits = 12}), "12 bits a sample"},
        {"cmyk", hand({.photometric = PHOTOMETRIC_SEPARATED}), "photometric interpretation 5"},
        {"unread_compression", hand({.compression = COMPRESSION_LZMA}), "compression 34925"},
        {"second_page_cut_short", second_page_cut, "page 2"},
    };
}

class TiffRefusing : public testing::TestWithParam<BrokenTiff> {};

// Refused when the headers are read or when the rows are; either way with
// the reason, and without a word from libtiff on standard error.
TEST_P(TiffRefusing, SaysWhyAndPrintsNothing) {
    const BrokenTiff& c = GetParam();
    Bytes bytes = c.file();
    MemorySource file(bytes);
    testing::internal::CaptureStderr();
    std::string message;
    try {
        for (const PictureSource& page : tiff_pictures(file)) read_source_picture(page);
    } catch (const FormatError& e) {
        message = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(message.empty()) << "not refused";
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(BadFiles, TiffRefusing, testing::ValuesIn(refusals()),
                         case_name<BrokenTiff>);

// What a program's own handlers have heard from libtiff.
int program_errors = 0, program_warnings = 0;
void program_error(const char*, const char*, va_list) { ++program_errors; }
void program_warning(const char*, const char*, va_list) { ++program_warnings; }

// libtiff's handlers are one set for the whole process. A program that reads
// TIFF files through the format library (through libmbm.so, say) and uses
// libtiff itself keeps its own handlers: they hear nothing of the files read
// here, and still hear of its own.
TEST(TiffReading, LeavesTheProgramsOwnHandlersAlone) {
    TIFFErrorHandler earlier_error = TIFFSetErrorHandler(program_error);
    TIFFErrorHandler earlier_warning = TIFFSetWarningHandler(program_warning);
    program_errors = program_warnings = 0;
    for (const Bytes& bytes :
         {hand_tiff({.unknown_tag = true}),
          hand_tiff(
              {.compression = COMPRESSION_LZW, .data = Bytes(8, 0xFF), .unknown_tag = true})}) {
        MemorySource file(bytes);
        try {
            for (const PictureSource& page : tiff_pictures(file)) read_source_picture(page);
        } catch (const FormatError&) {
        }
    }
    EXPECT_EQ(program_errors, 0);
    EXPECT_EQ(program_warnings, 0);
    EXPECT_EQ(TIFFSetErrorHandler(program_error), program_error);
    EXPECT_EQ(TIFFSetWarningHandler(program_warning), program_warning);
    std::filesystem::path missing = scratch_file("missing") / "none.tif";
    EXPECT_EQ(TIFFOpen(missing.string().c_str(), "r"), nullptr);
    EXPECT_EQ(program_errors, 1);
    TIFFSetErrorHandler(earlier_error);
    TIFFSetWarningHandler(earlier_warning);
}

}  // namespace
