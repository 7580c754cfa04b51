// The MBM loader as desktop programs meet it: through gdk-pixbuf, with the
// build's loader cache and MIME database (GDK_PIXBUF_MODULE_FILE and
// XDG_DATA_DIRS, set before gdk-pixbuf is first used). Pictures are made with the built BMCONV and
// read back both ways gdk-pixbuf loads: a file at once, and fed in pieces.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "loader_limits.hpp"
#include "mbm_bytes.hpp"

namespace {

class PixbufLoader : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_setenv("GDK_PIXBUF_MODULE_FILE", LOADER_CACHE, true);
        g_setenv("XDG_DATA_DIRS", XDG_DIR ":/usr/local/share:/usr/share", true);
    }
};

using mbm_bytes::Bitmap;
using mbm_bytes::Bytes;
using tool_test::ScratchFolder;

// A pixbuf's pixels, row by row without the padding, with its channel count.
struct Pixels {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Pixels&, const Pixels&) = default;
};

Pixels pixels_of(GdkPixbuf* pixbuf) {
    Pixels p{gdk_pixbuf_get_width(pixbuf),
             gdk_pixbuf_get_height(pixbuf),
             gdk_pixbuf_get_n_channels(pixbuf),
             {}};
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < p.height; ++y) {
        const guchar* row = data + y * gdk_pixbuf_get_rowstride(pixbuf);
        p.bytes.insert(p.bytes.end(), row, row + p.width * p.channels);
    }
    g_object_unref(pixbuf);
    return p;
}

// What loading gave: the pixels, or the error's code and message.
struct Loaded {
    std::optional<Pixels> pixels;
    int code = -1;
    std::string message;
};

Loaded loaded(GdkPixbuf* pixbuf, GError* error) {
    Loaded result;
    if (pixbuf) result.pixels = pixels_of(pixbuf);
    if (error) {
        EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR);
        result.code = error->code;
        result.message = error->message;
        g_error_free(error);
    }
    EXPECT_NE(result.pixels.has_value(), error != nullptr);
    return result;
}

Loaded load_file(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    return loaded(pixbuf, error);
}

// Feeds the bytes in pieces of `piece` bytes to a loader that finds the
// format itself, or to the MBM loader when `type` is "mbm".
Loaded load_in_pieces(const std::string& bytes, std::size_t piece, const char* type = nullptr) {
    GError* error = nullptr;
    GdkPixbufLoader* loader =
        type ? gdk_pixbuf_loader_new_with_type(type, &error) : gdk_pixbuf_loader_new();
    EXPECT_TRUE(loader) << (error ? error->message : "");
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size(); at += piece) {
        std::size_t n = std::min(piece, bytes.size() - at);
        ok =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(&bytes[at]), n, &error);
    }
    // A failed write has closed the loader already.
    if (ok) ok = gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* pixbuf = nullptr;
    if (ok) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return loaded(pixbuf, error);
}

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

tool_test::RunResult bmconv(const std::vector<std::string>& args, const std::string& folder) {
    std::vector<std::string> argv = {BMCONV_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    tool_test::RunOptions options;
    options.folder = folder;
    return tool_test::run(argv, options);
}

// A 32-bit BMP with alpha in every pixel's fourth byte, rows bottom-up, with
// a 40-byte header and no masks.
std::string make_bmp32(int width, int height) {
    Bytes out = {'B', 'M'};
    std::uint32_t pixels = 4u * width * height;
    for (std::uint32_t v : {54 + pixels, 0u, 54u, 40u, std::uint32_t(width), std::uint32_t(height),
                            1u | 32u << 16, 0u, pixels, 2835u, 2835u, 0u, 0u})
        test_support::put32(out, v);
    for (int y = height - 1; y >= 0; --y)
        for (int x = 0; x < width; ++x)
            out.insert(out.end(), {std::uint8_t(x * y * 7), std::uint8_t(y * 50),
                                   std::uint8_t(x * 19), std::uint8_t(x * 37 + y * 60)});
    return text(out);
}

// Every depth and colour kind that BMCONV packs: the loader shows the pixels
// that BMCONV unpacks (at 24 bits, or 32 with alpha, which gdk-pixbuf's own
// BMP loader reads), from the file and in pieces of 1, 7 and 4096 bytes.
TEST_F(PixbufLoader, EveryDepthLoadsAsBmconvUnpacksIt) {
    ScratchFolder scratch;
    tool_test::write_file(scratch / "SRC.BMP", make_bmp32(13, 5));
    struct Case {
        const char* pack_switch;
        bool alpha;
    };
    for (Case c : {Case{"", true},
                   {"/1", false},
                   {"/2", false},
                   {"/4", false},
                   {"/8", false},
                   {"/c4", false},
                   {"/c8", false},
                   {"/c12", false},
                   {"/c16", false},
                   {"/c24", false},
                   {"/c32", true}}) {
        SCOPED_TRACE(std::string("packed with '") + c.pack_switch + "'");
        ASSERT_EQ(bmconv({"X.MBM", std::string(c.pack_switch) + "SRC.BMP"}, scratch.path).status,
                  0);
        ASSERT_EQ(bmconv({"/u", "X.MBM", std::string(c.alpha ? "/c32" : "/c24") + "REF.BMP"},
                         scratch.path)
                      .status,
                  0);
        Loaded reference = load_file(scratch / "REF.BMP");
        ASSERT_TRUE(reference.pixels) << reference.message;
        ASSERT_EQ(reference.pixels->channels, c.alpha ? 4 : 3);

        Loaded at_once = load_file(scratch / "X.MBM");
        ASSERT_TRUE(at_once.pixels) << at_once.message;
        EXPECT_EQ(*at_once.pixels, *reference.pixels);
        std::string mbm = tool_test::read_file(scratch / "X.MBM");
        for (std::size_t piece : {1, 7, 4096}) {
            Loaded fed = load_in_pieces(mbm, piece);
            ASSERT_TRUE(fed.pixels) << "pieces of " << piece << ": " << fed.message;
            EXPECT_EQ(*fed.pixels, *reference.pixels) << "pieces of " << piece;
        }
    }
}

TEST_F(PixbufLoader, FindsTheFormatByItsIdentifiers) {
    ScratchFolder scratch;
    tool_test::write_file(scratch / "SRC.BMP", make_bmp32(3, 2));
    ASSERT_EQ(bmconv({"X.MBM", "SRC.BMP"}, scratch.path).status, 0);
    // No extension: the identifiers alone tell.
    std::filesystem::rename(scratch / "X.MBM", scratch / "picture");
    gint width = 0, height = 0;
    GdkPixbufFormat* format =
        gdk_pixbuf_get_file_info((scratch / "picture").c_str(), &width, &height);
    ASSERT_TRUE(format);
    EXPECT_STREQ(gdk_pixbuf_format_get_name(format), "mbm");
    gchar* license = gdk_pixbuf_format_get_license(format);
    EXPECT_STREQ(license, "MIT");
    g_free(license);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
}

// 3 x 2 pixels of 24-bit colour: red, green, blue over grey levels.
Bitmap colour_picture() {
    return {3, 2, 24, 1, {0,  0,  255, 0,  255, 0,  255, 0,  0,  0, 0, 0,  //
                          10, 10, 10,  20, 20,  20, 30,  30, 30, 0, 0, 0}};
}

// Masks of that picture: 1 bit (leftmost pixel in the low bit) and 8 bits.
Bitmap mask1() { return {3, 2, 1, 0, {0b101, 0, 0, 0, 0b010, 0, 0, 0}}; }
Bitmap mask8() { return {3, 2, 8, 0, {255, 0, 128, 0, 1, 2, 3, 0}}; }

Pixels rgb_of_colour_picture(const std::vector<std::uint8_t>& alpha) {
    std::vector<std::uint8_t> rgb = {255, 0,  0,  0,  255, 0,  0,  0,  255,
                                     10,  10, 10, 20, 20,  20, 30, 30, 30};
    if (alpha.empty()) return {3, 2, 3, rgb};
    Pixels p{3, 2, 4, {}};
    for (std::size_t i = 0; i < 6; ++i) {
        p.bytes.insert(p.bytes.end(), rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3);
        p.bytes.push_back(alpha[i]);
    }
    return p;
}

// One rule of what a mask is (see masks.hpp), in the loader, in /u --mask
// and in --list: bitmap 1 is bitmap 0's mask when every odd bitmap is a
// greyscale bitmap of 1 or 8 bits with the size and twips of the one before.
TEST_F(PixbufLoader, TheLoaderUnpackAndListTakeTheSameBitmapsForMasks) {
    Bitmap other_twips = mask1();
    other_twips.width_twips += 1;
    Bitmap other_twips8 = mask8();
    other_twips8.height_twips += 1;
    Bitmap four_bits = {3, 2, 4, 0, {0xFF, 0x0F, 0, 0, 0xFF, 0x0F, 0, 0}};
    Bitmap zeros4 = {3, 2, 4, 0, Bytes(8)};
    Bitmap wider = {4, 2, 8, 0, {255, 255, 255, 255, 255, 255, 255, 255}};
    Bitmap colour_mask = colour_picture();
    struct Case {
        const char* what;
        std::vector<Bitmap> bitmaps;
        std::vector<std::uint8_t> alpha;  // empty: no mask
    };
    const Case cases[] = {
        {"picture alone", {colour_picture()}, {}},
        {"1-bit mask", {colour_picture(), mask1()}, {255, 0, 255, 0, 255, 0}},
        {"8-bit mask", {colour_picture(), mask8()}, {255, 0, 128, 1, 2, 3}},
        {"two pairs",
         {colour_picture(), mask8(), colour_picture(), mask1()},
         {255, 0, 128, 1, 2, 3}},
        {"second pair without a mask",
         {colour_picture(), mask1(), colour_picture(), four_bits},
         {}},
        {"odd count", {colour_picture(), mask1(), colour_picture()}, {}},
        {"other twips", {colour_picture(), other_twips}, {}},
        {"8-bit of other twips", {colour_picture(), other_twips8}, {}},
        {"4-bit grey", {colour_picture(), four_bits}, {}},
        {"4-bit grey of zeros", {colour_picture(), zeros4}, {}},
        {"other size", {colour_picture(), wider}, {}},
        {"colour", {colour_picture(), colour_mask}, {}},
    };
    ScratchFolder scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string mbm = text(mbm_bytes::mbm_file(c.bitmaps));
        tool_test::write_file(scratch / "M.MBM", mbm);
        Loaded at_once = load_file(scratch / "M.MBM");
        ASSERT_TRUE(at_once.pixels) << at_once.message;
        EXPECT_EQ(*at_once.pixels, rgb_of_colour_picture(c.alpha));
        Loaded fed = load_in_pieces(mbm, 7);
        ASSERT_TRUE(fed.pixels) << fed.message;
        EXPECT_EQ(*fed.pixels, rgb_of_colour_picture(c.alpha));

        bool masked = !c.alpha.empty();
        tool_test::RunResult list = bmconv({"--list", "M.MBM"}, scratch.path);
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.out.find("the mask of bitmap 1") != std::string::npos, masked) << list.out;
        tool_test::RunResult unpack = bmconv({"/u", "--mask", "M.MBM", "BACK.PNG"}, scratch.path);
        EXPECT_EQ(unpack.status, masked ? 0 : 1) << unpack.err;
        if (masked) {
            Loaded back = load_file(scratch / "BACK.PNG");
            ASSERT_TRUE(back.pixels) << back.message;
            EXPECT_EQ(*back.pixels, rgb_of_colour_picture(c.alpha));
        }
    }
}

// Bitmaps that BMCONV does not write. A compressed one: 8-bit grey, 5 x 2,
// rows of 8 bytes; a run of eight 64s, then eight bytes as they are. And
// 32-bit colour without alpha, whose fourth bytes are not alpha.
TEST_F(PixbufLoader, ReadsBitmapsBmconvDoesNotWrite) {
    Bitmap runs = {5, 2, 8, 0, {7, 64, static_cast<std::uint8_t>(-8), 1, 2, 3, 4, 5, 6, 7, 8}, 1};
    Pixels grey{5, 2, 3, {}};
    for (std::uint8_t level : {64, 64, 64, 64, 64, 1, 2, 3, 4, 5})
        grey.bytes.insert(grey.bytes.end(), {level, level, level});
    Bitmap colour32 = {2, 1, 32, 1, {1, 2, 3, 0xFF, 4, 5, 6, 0x00}};
    Pixels rgb{2, 1, 3, {3, 2, 1, 6, 5, 4}};
    for (const auto& [bitmap, expected] : {std::pair{runs, grey}, std::pair{colour32, rgb}}) {
        std::string mbm = text(mbm_bytes::mbm_file({bitmap}));
        for (std::size_t piece : {1, 4096}) {
            Loaded fed = load_in_pieces(mbm, piece);
            ASSERT_TRUE(fed.pixels) << fed.message;
            EXPECT_EQ(*fed.pixels, expected) << bitmap.bits << " bits, pieces of " << piece;
        }
    }
}

// Broken files and files larger than the loader takes: an error with the
// reason, both ways, and no picture.
TEST_F(PixbufLoader, BrokenFilesGiveAnError) {
    Bytes good = mbm_bytes::mbm_file({colour_picture(), mask1()});
    Bytes cut = good;
    cut.resize(100);
    Bytes no_bitmaps = mbm_bytes::mbm_file({});
    Bytes wrong_size = mbm_bytes::mbm_file({{3, 2, 24, 1, Bytes(20)}});
    Bytes grey24 = mbm_bytes::mbm_file({{3, 2, 24, 0, Bytes(24)}});
    Bytes short_runs = mbm_bytes::mbm_file({{5, 2, 8, 0, {7, 64, 3, 1}, 1}});
    Bytes long_runs = mbm_bytes::mbm_file({{5, 2, 8, 0, {15, 64, 0, 1}, 1}});
    // Sides the reader takes, but not the loader: one too wide, one of too
    // many pixels in all (its runs would expand to 100 MB).
    Bytes too_wide = mbm_bytes::mbm_file({{20000, 1, 8, 0, Bytes(20000)}});
    Bytes too_many = mbm_bytes::mbm_file({{10000, 10000, 8, 0, Bytes(1000, 127), 1}});
    Bytes many_bitmaps = mbm_bytes::mbm_file(
        std::vector<Bitmap>(mbm_pixbuf::max_bitmaps + 1, Bitmap{1, 1, 8, 0, Bytes(4)}));
    // A trailer said to lie past what the loader is fed: refused at once.
    Bytes far_trailer = good;
    test_support::set32(far_trailer, 16, 0xFFFFFF00);
    // A trailer inside the file header, and one cut short.
    Bytes trailer_at_4 = good;
    test_support::set32(trailer_at_4, 16, 4);
    Bytes trailer_cut = good;
    trailer_cut.resize(trailer_cut.size() - 4);
    struct Case {
        const char* what;
        Bytes bytes;
        GdkPixbufError code;
    };
    const Case cases[] = {
        {"cut short", cut, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"no bitmaps", no_bitmaps, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"size not of its pixels", wrong_size, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"24-bit grey", grey24, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"runs end early", short_runs, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"runs go on", long_runs, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"20000 wide", too_wide, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
        {"10000 x 10000", too_many, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
        {"10001 bitmaps", many_bitmaps, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
        {"trailer far away", far_trailer, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
        {"trailer in the header", trailer_at_4, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"trailer cut", trailer_cut, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"not an MBM file", {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9}, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"empty", {}, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
    };
    ScratchFolder scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t piece : {1, 7, 4096}) {
            Loaded fed = load_in_pieces(text(c.bytes), piece, "mbm");
            EXPECT_FALSE(fed.pixels);
            EXPECT_EQ(fed.code, c.code) << fed.message;
            EXPECT_EQ(fed.message.rfind("MBM image: ", 0), 0u) << fed.message;
        }
        // From a file the format is found by its identifiers, which some of
        // these lack: an error all the same.
        tool_test::write_file(scratch / "B.MBM", text(c.bytes));
        Loaded at_once = load_file(scratch / "B.MBM");
        EXPECT_FALSE(at_once.pixels);
        EXPECT_NE(at_once.message, "");
        // A broken file: the reason BMCONV gives.
        if (c.code == GDK_PIXBUF_ERROR_CORRUPT_IMAGE) {
            Loaded fed = load_in_pieces(text(c.bytes), 4096, "mbm");
            tool_test::RunResult listed = bmconv({"--list", "B.MBM"}, scratch.path);
            EXPECT_EQ(listed.err, "BMCONV: B.MBM: " +
                                      fed.message.substr(std::string("MBM image: ").size()) + "\n");
        }
    }
}

// A file manager's thumbnail: gdk-pixbuf-thumbnailer makes a PNG of the
// sample picture packed into an MBM file, scaled to 64 pixels at most.
TEST_F(PixbufLoader, ThumbnailerMakesAPng) {
    ScratchFolder scratch;
    tool_test::write_file(scratch / "SUNSET.BMP", tool_test::read_file(SAMPLE_BMP));
    ASSERT_EQ(bmconv({"SUNSET.MBM", "/c8SUNSET.BMP"}, scratch.path).status, 0);
    tool_test::RunResult made = tool_test::run(
        {THUMBNAILER_PATH, "-s", "64", "file://" + scratch / "SUNSET.MBM", scratch / "thumb.png"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(tool_test::read_file(scratch / "thumb.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    gint width = 0, height = 0;
    GdkPixbufFormat* format =
        gdk_pixbuf_get_file_info((scratch / "thumb.png").c_str(), &width, &height);
    ASSERT_TRUE(format);
    EXPECT_STREQ(gdk_pixbuf_format_get_name(format), "png");
    EXPECT_EQ(width, 64);  // the sample is 160 x 120
    EXPECT_EQ(height, 48);
}

}  // namespace
