// Runs of the built BMCONV command on small generated pictures.
#include <gtest/gtest.h>

#include <algorithm>

#include "byte_writer.hpp"
#include "files/picture_source.hpp"
#include "files/png.hpp"
#include "gif_builder.hpp"
#include "helpers.hpp"
#include "jpeg_builder.hpp"
#include "png_builder.hpp"

namespace {

using tool_test::list_folder;
using tool_test::make_bmp24;
using tool_test::read_bmp24;
using tool_test::read_file;
using tool_test::rgba;
using tool_test::RunOptions;
using tool_test::RunResult;
using tool_test::ScratchFolder;
using tool_test::write_file;

using Names = std::vector<std::string>;

RunResult bmconv(const ScratchFolder& folder, std::vector<std::string> args,
                 RunOptions options = {}) {
    return tool_test::run_in(folder, BMCONV_PATH, std::move(args), std::move(options));
}

std::string picture(int width, int height) { return tool_test::many_colours_bmp(width, height); }

const std::string usage_start = "Usage: BMCONV [OPTION ...] TARGET.MBM";

TEST(BmconvRun, UsageAndHelp) {
    ScratchFolder folder;
    RunResult bare = bmconv(folder, {});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err.rfind(usage_start, 0), 0u) << bare.err;

    for (const char* help : {"-h", "--help", "/?"}) {
        RunResult asked = bmconv(folder, {help});
        EXPECT_EQ(asked.status, 0) << help;
        EXPECT_EQ(asked.out.rfind(usage_start, 0), 0u) << help;
        EXPECT_EQ(asked.err, "") << help;
    }

#ifndef _WIN32  // Windows has no full device
    // Help that cannot be written out is a failure, and says so.
    RunResult unwritten =
        tool_test::run({"/bin/sh", "-c", std::string(BMCONV_PATH) + " -h >/dev/full"});
    EXPECT_EQ(unwritten.status, 1);
    EXPECT_EQ(unwritten.err, "BMCONV: the usage text could not be written to standard output\n");
#endif

    RunResult bad = bmconv(folder, {"OUT.MBM", "/c5A.BMP"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "BMCONV: unknown switch /c5\nRun BMCONV -h for help.\n");
    EXPECT_TRUE(list_folder(folder.path).empty());

    // An unknown option is not taken into the MBM file's name: refused, with
    // the usage.
    write_file(folder / "a.bmp", picture(2, 2));
    RunResult unknown = bmconv(folder, {"--compres", "C.MBM", "a.bmp"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err.rfind("BMCONV: unknown option --compres\n" + usage_start, 0), 0u)
        << unknown.err;
    EXPECT_EQ(list_folder(folder.path), (Names{"a.bmp"}));

    // Options in capitals, options of one dash and options after the MBM
    // file are refused, and name no file.
    ASSERT_EQ(bmconv(folder, {"P.MBM", "a.bmp"}).status, 0);
    const std::pair<std::vector<std::string>, std::string> misplaced[] = {
        {{"--COMPRESS", "PIC.MBM", "/c4a.bmp"}, "options are lower case: --compress"},
        {{"--DITHER", "PIC.MBM", "a.bmp"}, "options are lower case: --dither"},
        {{"-v", "PIC.MBM", "a.bmp"}, "unknown option -v"},
        {{"-c", "PIC.MBM", "a.bmp"}, "unknown option -c"},
        {{"/u", "P.MBM", "--mask", "out.bmp"},
         "--mask: options go before /u (write ./--mask for a file of that name)"},
        {{"/u", "P.MBM", "--", "out.bmp"},
         "--: options go before /u (write ./-- for a file of that name)"},
    };
    for (const auto& [args, message] : misplaced) {
        RunResult refused = bmconv(folder, args);
        EXPECT_EQ(refused.status, 2) << message;
        EXPECT_EQ(refused.err.rfind("BMCONV: " + message + "\n", 0), 0u) << refused.err;
        EXPECT_EQ(list_folder(folder.path), (Names{"P.MBM", "a.bmp"}));
    }
    // A path names the target all the same.
    RunResult dashed = bmconv(folder, {"/u", "P.MBM", "./--mask", "out.bmp"});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(list_folder(folder.path), (Names{"--mask out.bmp", "P.MBM", "a.bmp"}));

    RunResult version = bmconv(folder, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("BMCONV ", 0), 0u) << version.out;
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
    EXPECT_EQ(version.err, "");
}

TEST(BmconvRun, CompressesAddsMasksAndTakesThemBack) {
    ScratchFolder folder;
    write_file(folder / "a.bmp", picture(5, 3));
    write_file(folder / "flat.bmp", make_bmp24(40, 8, [](int, int) { return rgba(9, 9, 9); }));
    RunResult pack = bmconv(folder, {"--compress", "--mask", "OUT.MBM", "a.bmp", "/c4flat.bmp"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(pack.out + pack.err, "");

    RunResult list = bmconv(folder, {"--list", "OUT.MBM"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::erase(list.out, '\r');  // Windows ends text lines in CR LF
    EXPECT_EQ(list.out,
              "1: 5 x 3 pixels, 24-bit colour, uncompressed, 88 bytes, 100 x 60 twips (72 x 72 "
              "dpi)\n"
              "2: 5 x 3 pixels, 1-bit greyscale, uncompressed, 52 bytes, 100 x 60 twips (72 x 72 "
              "dpi), the mask of bitmap 1\n"
              "3: 40 x 8 pixels, 4-bit colour, compressed, 44 bytes, 800 x 160 twips (72 x 72 "
              "dpi)\n"
              "4: 40 x 8 pixels, 1-bit greyscale, compressed, 72 bytes, 800 x 160 twips (72 x 72 "
              "dpi), the mask of bitmap 3\n");

    RunResult unpack = bmconv(folder, {"/u", "--mask", "OUT.MBM", "BACK1.BMP", "BACK2.BMP"});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_EQ(tool_test::bmp_bit_count(read_file(folder / "BACK1.BMP")), 32);
    EXPECT_EQ(tool_test::bmp_bit_count(read_file(folder / "BACK2.BMP")), 32);

    // A picture whose first rows do not shrink is written uncompressed at
    // first, then compressed over it: the file still ends at its trailer.
    write_file(folder / "top.bmp", make_bmp24(1024, 400, [](int x, int y) {
                   auto v = static_cast<std::uint8_t>(y < 100 ? (x * 7919 + y * 104729) >> 3 : 40);
                   return rgba(v, static_cast<std::uint8_t>(v * 3), 200);
               }));
    RunResult top = bmconv(folder, {"--compress", "TOP.MBM", "top.bmp"});
    ASSERT_EQ(top.status, 0) << top.err;
    std::string packed = read_file(folder / "TOP.MBM");
    ASSERT_GT(packed.size(), 20u);
    std::uint32_t trailer = static_cast<std::uint8_t>(packed[16]) |
                            static_cast<std::uint8_t>(packed[17]) << 8 |
                            static_cast<std::uint8_t>(packed[18]) << 16;
    EXPECT_EQ(packed.size(), trailer + 8u);
    EXPECT_LT(packed.size(), 1024u * 3 * 400 / 2);

    // Bitmaps that do not pair are refused, naming the one without a mask.
    RunResult three = bmconv(folder, {"THREE.MBM", "a.bmp", "a.bmp", "a.bmp"});
    ASSERT_EQ(three.status, 0) << three.err;
    RunResult odd = bmconv(folder, {"--mask", "/u", "THREE.MBM", "NEW.BMP"});
    EXPECT_EQ(odd.status, 1);
    EXPECT_EQ(odd.err,
              "BMCONV: THREE.MBM: bitmap 3: no mask follows it (the file holds an odd number of "
              "bitmaps)\n");
    EXPECT_FALSE(tool_test::file_exists(folder / "NEW.BMP"));
}

TEST(BmconvRun, ListsTheBitmapsOfAnMbmFile) {
    ScratchFolder folder;
    write_file(folder / "a.bmp", picture(5, 3));
    write_file(folder / "b.bmp", picture(1, 1));
    RunResult pack = bmconv(folder, {"OUT.MBM", "a.bmp", "/c4b.bmp", "/1", "a.bmp"});
    ASSERT_EQ(pack.status, 0) << pack.err;

    RunResult list = bmconv(folder, {"--list", "out.mbm"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    std::erase(list.out, '\r');  // Windows ends text lines in CR LF
    EXPECT_EQ(
        list.out,
        "1: 5 x 3 pixels, 24-bit colour, uncompressed, 88 bytes, 100 x 60 twips (72 x 72 dpi)\n"
        "2: 1 x 1 pixels, 4-bit colour, uncompressed, 44 bytes, 20 x 20 twips (72 x 72 dpi)\n"
        "3: 5 x 3 pixels, 1-bit greyscale, uncompressed, 52 bytes, 100 x 60 twips (72 x 72 "
        "dpi)\n");

    // What unpacking refuses, listing refuses with the same words.
    write_file(folder / "BROKEN.MBM", read_file(folder / "OUT.MBM").substr(0, 60));
    for (const char* name : {"a.bmp", "BROKEN.MBM", "MISSING.MBM"}) {
        SCOPED_TRACE(name);
        RunResult listed = bmconv(folder, {"--list", name});
        RunResult unpacked = bmconv(folder, {"/u", name, "NEW.BMP"});
        EXPECT_EQ(listed.status, 1);
        EXPECT_EQ(listed.out, "");
        EXPECT_EQ(listed.err, unpacked.err);
        EXPECT_NE(listed.err, "");
    }
    EXPECT_EQ(list_folder(folder.path), (Names{"BROKEN.MBM", "OUT.MBM", "a.bmp", "b.bmp"}));

    // Several files, as ls lists folders: each led by its name; a broken one
    // is reported and the others are listed.
    ASSERT_EQ(bmconv(folder, {"ONE.MBM", "b.bmp"}).status, 0);
    RunResult several = bmconv(folder, {"--list", "ONE.MBM", "BROKEN.MBM", "out.mbm"});
    EXPECT_EQ(several.status, 1);
    RunResult broken = bmconv(folder, {"--list", "BROKEN.MBM"});
    EXPECT_EQ(several.err, broken.err);
    std::erase(several.out, '\r');
    EXPECT_EQ(several.out,
              "ONE.MBM:\n"
              "1: 1 x 1 pixels, 24-bit colour, uncompressed, 44 bytes, 20 x 20 twips (72 x 72 "
              "dpi)\n"
              "\n"
              "out.mbm:\n" +
                  list.out);

#ifndef _WIN32  // Windows has no full device
    RunResult unwritten = tool_test::run(
        {"/bin/sh", "-c",
         std::string(BMCONV_PATH) + " --list " + (folder / "OUT.MBM") + " >/dev/full"});
    EXPECT_EQ(unwritten.status, 1);
    EXPECT_EQ(unwritten.err, "BMCONV: the listing could not be written to standard output\n");
#endif
}

TEST(BmconvRun, BadSourcesAreAllReportedAndNothingIsWritten) {
    ScratchFolder folder;
    write_file(folder / "OUT.MBM", "old bytes");
    write_file(folder / "A.BMP", picture(3, 2));
    write_file(folder / "C.BMP", "BM not really a picture");
    RunResult run = bmconv(folder, {"OUT.MBM", "A.BMP", "B.BMP", "C.BMP"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("BMCONV: B.BMP: No such file or directory\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("BMCONV: C.BMP: "), std::string::npos) << run.err;
    EXPECT_EQ(read_file(folder / "OUT.MBM"), "old bytes");
    EXPECT_EQ(list_folder(folder.path), (Names{"A.BMP", "C.BMP", "OUT.MBM"}));
}

// A 1 x 1 BMP of 8 bits whose one pixel is colour 1 of a palette of 1: its
// headers read, its row does not.
std::string bmp_past_its_palette() {
    using test_support::put16;
    using test_support::put32;
    test_support::Bytes out = {'B', 'M'};
    put32(out, 14 + 40 + 4 + 4);  // file size
    put32(out, 0);
    put32(out, 14 + 40 + 4);  // pixel data offset
    put32(out, 40);
    put32(out, 1);  // width
    put32(out, 1);  // height
    put16(out, 1);  // planes
    put16(out, 8);  // bits
    put32(out, 0);  // uncompressed
    put32(out, 4);  // image size
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 1);  // colours
    put32(out, 0);
    out.insert(out.end(), {0, 0, 0, 0});  // the palette: black
    out.insert(out.end(), {1, 0, 0, 0});  // the row: colour 1
    return {out.begin(), out.end()};
}

// A fault found while the pixels are converted names the source it is in,
// not the target being written.
TEST(BmconvRun, AFaultInTheRowsOfOneSourceNamesThatSource) {
    ScratchFolder folder;
    write_file(folder / "A.BMP", picture(3, 2));
    write_file(folder / "B.BMP", bmp_past_its_palette());
    const Names before = list_folder(folder.path);
    RunResult run = bmconv(folder, {"OUT.MBM", "A.BMP", "B.BMP"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "BMCONV: B.BMP: row 0 uses colour 1, past the palette of 1 colours\n");
    EXPECT_EQ(list_folder(folder.path), before);
}

TEST(BmconvRun, PacksSeveralPicturesAndUnpacksThem) {
    ScratchFolder folder;
    // On disk in lower case, named in upper case as the five programs do.
    write_file(folder / "a.bmp", picture(5, 3));
    write_file(folder / "b.bmp", picture(1, 1));
    write_file(folder / "my pic.bmp", picture(7, 2));

    RunResult pack = bmconv(folder, {"OUT.MBM", "A.BMP", "/c4B.BMP", "MY", "PIC.BMP"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(pack.out + pack.err, "");

    RunResult unpack = bmconv(folder, {"/u", "out.mbm", "A2.BMP", "B2.BMP", "/c24", "C2.BMP"});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_EQ(unpack.out + unpack.err, "");
    for (const auto& [copy, original] :
         {std::pair{"A2.BMP", "a.bmp"}, std::pair{"C2.BMP", "my pic.bmp"}}) {
        SCOPED_TRACE(copy);
        auto got = read_bmp24(read_file(folder / copy));
        auto want = read_bmp24(read_file(folder / original));
        ASSERT_TRUE(got && want);
        EXPECT_EQ(got->width, want->width);
        EXPECT_EQ(got->height, want->height);
        EXPECT_EQ(got->pixels, want->pixels);
    }
    // The 16-colour bitmap comes back at its own depth.
    EXPECT_EQ(tool_test::bmp_bit_count(read_file(folder / "B2.BMP")), 4);

    // Fewer names than bitmaps: the first ones.
    RunResult first = bmconv(folder, {"/u", "OUT.MBM", "FIRST.BMP"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(read_file(folder / "FIRST.BMP"), read_file(folder / "A2.BMP"));
}

// The pixels of a PNG file as the format library reads them.
std::vector<mbm::Rgba> png_pixels(const std::string& bytes) {
    mbm::MemorySource file({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    mbm::PngInfo info = mbm::read_png_info(file);
    std::vector<mbm::Rgba> pixels;
    mbm::read_png_rows(file, info, [&](std::uint32_t, std::span<const mbm::Rgba> row) {
        pixels.insert(pixels.end(), row.begin(), row.end());
    });
    return pixels;
}

// A 5 x 3 RGB PNG file of the colours of picture(5, 3).
std::string png_picture() {
    test_support::PngRecipe r;
    r.width = 5;
    r.height = 3;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            r.samples.insert(r.samples.end(), {static_cast<std::uint8_t>(x * 37) + 0u,
                                               static_cast<std::uint8_t>(y * 53) + 0u,
                                               static_cast<std::uint8_t>(255 - x * y) + 0u});
    test_support::PngBytes png = test_support::png_bytes(r);
    return {png.begin(), png.end()};
}

// PNG sources are known by their first bytes, whatever their names say;
// targets whose names end in .png in any case are written as PNG files, with
// the pixels the BMP targets get.
TEST(BmconvRun, PacksPngSourcesAndUnpacksPngTargets) {
    ScratchFolder folder;
    write_file(folder / "photo.png", png_picture());
    write_file(folder / "ALSO.BMP", png_picture());
    write_file(folder / "same.bmp", picture(5, 3));
    RunResult pack = bmconv(folder, {"OUT.MBM", "PHOTO.PNG", "/c4ALSO.BMP", "SAME.BMP"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(pack.out + pack.err, "");

    RunResult unpack = bmconv(folder, {"/u", "OUT.MBM", "A.png", "B.PnG", "/c24", "C.PNG"});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    RunResult as_bmp = bmconv(folder, {"/u", "OUT.MBM", "A.BMP", "/c24", "B.BMP"});
    ASSERT_EQ(as_bmp.status, 0) << as_bmp.err;
    for (const char* name : {"A.png", "B.PnG", "C.PNG"})
        EXPECT_EQ(read_file(folder / name).substr(0, 8), "\x89PNG\r\n\x1A\n") << name;
    auto bmp = read_bmp24(read_file(folder / "A.BMP"));
    ASSERT_TRUE(bmp);
    EXPECT_EQ(png_pixels(read_file(folder / "A.png")), bmp->pixels);
    EXPECT_EQ(png_pixels(read_file(folder / "C.PNG")), bmp->pixels);
    auto c4 = read_bmp24(read_file(folder / "B.BMP"));
    ASSERT_TRUE(c4);
    EXPECT_EQ(png_pixels(read_file(folder / "B.PnG")), c4->pixels);
    // The 16-colour bitmap: a palette PNG of 4 bits.
    EXPECT_EQ(read_file(folder / "B.PnG").substr(24, 2), std::string("\x04\x03", 2));

    RunResult smallest = bmconv(folder, {"--smallest", "/u", "OUT.MBM", "S.png"});
    ASSERT_EQ(smallest.status, 0) << smallest.err;
    EXPECT_EQ(png_pixels(read_file(folder / "S.png")), bmp->pixels);
}

// The pixels of a picture file of any source format, as the library reads
// them, top row first.
std::vector<mbm::Rgba> picture_pixels(const std::string& bytes) {
    mbm::MemorySource file({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    mbm::PictureSource source = mbm::open_picture(file);
    std::vector<mbm::Rgba> pixels(std::size_t{source.width} * source.height);
    mbm::read_rows(source, [&](std::uint32_t y, std::span<const mbm::Rgba> row) {
        std::copy(row.begin(), row.end(), pixels.begin() + std::ptrdiff_t{y} * source.width);
    });
    return pixels;
}

// Pictures and masks unpack to RGBA PNG files with the pixels of the 32-bit
// BMP files; from 8-bit masks, with the source's own alpha.
TEST(BmconvRun, UnpacksMaskedPicturesToRgbaPngFilesAsToBmpFiles) {
    ScratchFolder folder;
    test_support::PngRecipe r;
    r.width = 5;
    r.height = 3;
    r.colour_type = 6;
    for (std::uint32_t i = 0; i < 15; ++i)
        r.samples.insert(r.samples.end(), {i * 17, 90, 200 - i, i * 18});
    test_support::PngBytes png = test_support::png_bytes(r);
    write_file(folder / "A.PNG", std::string(png.begin(), png.end()));
    for (const char* option : {"--mask", "--mask=8"}) {
        SCOPED_TRACE(option);
        ASSERT_EQ(bmconv(folder, {option, "M.MBM", "A.PNG"}).status, 0);
        RunResult as_png = bmconv(folder, {"/u", option, "M.MBM", "BACK.png"});
        ASSERT_EQ(as_png.status, 0) << as_png.err;
        RunResult as_bmp = bmconv(folder, {"/u", option, "M.MBM", "BACK.BMP"});
        ASSERT_EQ(as_bmp.status, 0) << as_bmp.err;
        std::string back = read_file(folder / "BACK.png");
        EXPECT_EQ(back.substr(24, 2), std::string("\x08\x06", 2));  // 8-bit RGBA
        EXPECT_EQ(png_pixels(back), picture_pixels(read_file(folder / "BACK.BMP")));
        if (std::string(option) == "--mask=8")
            EXPECT_EQ(png_pixels(back), png_pixels(read_file(folder / "A.PNG")));
    }
}

TEST(BmconvRun, ABrokenPngIsRefusedWithItsNameAndTheReason) {
    ScratchFolder folder;
    std::string png = png_picture();
    write_file(folder / "CUT.PNG", png.substr(0, png.size() - 20));
    const Names before = list_folder(folder.path);
    RunResult run = bmconv(folder, {"OUT.MBM", "CUT.PNG"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "BMCONV: CUT.PNG: truncated: the file ends too early\n");
    EXPECT_EQ(list_folder(folder.path), before);
}

TEST(BmconvRun, ReplacesATargetUnderItsNameInAnotherCase) {
    ScratchFolder folder;
    write_file(folder / "A.BMP", picture(2, 2));
    write_file(folder / "out.mbm", "old bytes");
    RunResult run = bmconv(folder, {"OUT.MBM", "A.BMP"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(list_folder(folder.path), (Names{"A.BMP", "out.mbm"}));
    EXPECT_EQ(read_file(folder / "out.mbm").substr(0, 4), std::string("\x37\0\0\x10", 4));
}

// A target replaced is written through to the disk as its bytes come (on
// Linux), in many writes for a large picture: what ends up under the name is
// what a new target gets, and nothing of the longer file it replaced.
TEST(BmconvRun, AReplacedTargetHoldsWhatANewOneWould) {
    ScratchFolder folder;
    write_file(folder / "BIG.BMP", picture(1200, 700));
    const std::vector<std::vector<std::string>> cases = {
        {"NEW.MBM", "BIG.BMP"},
        {"--compress", "NEW.MBM", "/c8BIG.BMP"},
    };
    for (std::vector<std::string> args : cases) {
        std::filesystem::remove(tool_test::file_path(folder / "NEW.MBM"));
        ASSERT_EQ(bmconv(folder, args).status, 0) << args.back();
        const std::string fresh = read_file(folder / "NEW.MBM");
        write_file(folder / "NEW.MBM", std::string(fresh.size() + (3 << 20), 'x'));
        RunResult replaced = bmconv(folder, args);
        ASSERT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_TRUE(read_file(folder / "NEW.MBM") == fresh) << args.back();
    }
    ASSERT_EQ(bmconv(folder, {"/u", "NEW.MBM", "OUT.PNG"}).status, 0);
    const std::string png = read_file(folder / "OUT.PNG");
    write_file(folder / "OUT.PNG", std::string(png.size() + (3 << 20), 'x'));
    ASSERT_EQ(bmconv(folder, {"/u", "NEW.MBM", "OUT.PNG"}).status, 0);
    EXPECT_TRUE(read_file(folder / "OUT.PNG") == png);
}

TEST(BmconvRun, RefusesTargetsThatAreSourcesOrEachOther) {
    ScratchFolder folder;
    write_file(folder / "pic.bmp", picture(3, 3));
    ASSERT_EQ(bmconv(folder, {"TWO.MBM", "PIC.BMP", "PIC.BMP"}).status, 0);
    const std::string pic = read_file(folder / "pic.bmp");
    const std::string two = read_file(folder / "TWO.MBM");
    std::filesystem::create_directory(tool_test::file_path(folder / "sub"));
    const Names before = list_folder(folder.path);

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"PIC.BMP", "PIC.BMP"}, "BMCONV: PIC.BMP: is also a source file\n"},
        {{"./pic.bmp", "PIC.BMP"}, "BMCONV: ./pic.bmp: is also a source file\n"},
        {{"/u", "TWO.MBM", "A.BMP", "two.mbm"}, "BMCONV: two.mbm: is also a source file\n"},
        {{"/u", "TWO.MBM", "A.BMP", "./A.BMP"}, "BMCONV: ./A.BMP: is the same file as A.BMP\n"},
        {{"/u", "TWO.MBM", "A.BMP", "B.BMP", "C.BMP"}, "BMCONV: TWO.MBM: holds 2 bitmaps, not 3\n"},
#ifdef _WIN32
        // New names that differ only in case, or in the separator before
        // them, are one file to Windows.
        {{"/u", "TWO.MBM", "n.bmp", "N.BMP"}, "BMCONV: N.BMP: is the same file as n.bmp\n"},
        {{"/u", "TWO.MBM", "sub\\n.bmp", "sub/N.BMP"},
         "BMCONV: sub/N.BMP: is the same file as sub\\n.bmp\n"},
        {{"/u", "TWO.MBM", "\u00e9t\u00e9.bmp", "\u00c9T\u00c9.BMP"},
         "BMCONV: \u00c9T\u00c9.BMP: is the same file as \u00e9t\u00e9.bmp\n"},
#endif
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.back());
        RunResult run = bmconv(folder, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, message);
        EXPECT_EQ(list_folder(folder.path), before);
        EXPECT_TRUE(list_folder(folder / "sub").empty());
        EXPECT_EQ(read_file(folder / "pic.bmp"), pic);
        EXPECT_EQ(read_file(folder / "TWO.MBM"), two);
    }
}

TEST(BmconvRun, WriteCutShortByAFileSizeLimitLeavesNothingBehind) {
    if (!tool_test::can_limit_file_size) GTEST_SKIP() << "no file-size limit on this system";
    ScratchFolder folder;
    write_file(folder / "SMALL.BMP", picture(1, 1));
    write_file(folder / "LARGE.BMP", picture(64, 64));
    ASSERT_EQ(bmconv(folder, {"BOTH.MBM", "SMALL.BMP", "LARGE.BMP"}).status, 0);
    write_file(folder / "OLD.MBM", "old bytes");
    const Names before = list_folder(folder.path);
    RunOptions limited;
    limited.file_size_limit = 4096;

    // Pack over an existing target, pack to a new one, and unpack two
    // targets of which only the second is too large: none may appear.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"OLD.MBM", "LARGE.BMP"}, "BMCONV: OLD.MBM: "},
        {{"NEW.MBM", "LARGE.BMP"}, "BMCONV: NEW.MBM: "},
        {{"/u", "BOTH.MBM", "S.BMP", "L.BMP"}, "BMCONV: L.BMP: "},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args[1]);
        RunResult run = bmconv(folder, args, limited);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind(message, 0), 0u) << run.err;
        EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
        EXPECT_EQ(list_folder(folder.path), before);
        EXPECT_EQ(read_file(folder / "OLD.MBM"), "old bytes");
    }
}

#if !defined(_WIN32) && !defined(BMCONV_SANITIZED)  // sanitizers reserve vast address space
// Under a limit on its address space BMCONV converts with the helper threads
// it can have, down to none: a large picture packs at every limit from the
// least it needs on, the same as without a limit. Helpers with the system's
// default stacks once took the room their buffers then lacked.
TEST(BmconvRun, ALimitOnMemoryLeavesFewerThreadsNotAFailure) {
    ScratchFolder folder;
    write_file(folder / "BIG.BMP", make_bmp24(2048, 2048, [](int x, int y) {
                   return rgba(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                               static_cast<std::uint8_t>(x ^ y));
               }));
    ASSERT_EQ(bmconv(folder, {"FREE.MBM", "/c4BIG.BMP"}).status, 0);
    const std::string expected = read_file(folder / "FREE.MBM");
    for (int mebibytes = 6; mebibytes <= 16; ++mebibytes) {
        SCOPED_TRACE(mebibytes);
        RunResult run = tool_test::run(
            {"/bin/sh", "-c",
             "command -v prlimit >/dev/null || exit 77; exec prlimit --as=\"$0\" \"$@\"",
             std::to_string(mebibytes << 20), BMCONV_PATH, "LIMITED.MBM", "/c4BIG.BMP"},
            {folder.path});
        if (run.status == 77) GTEST_SKIP() << "no prlimit";
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(folder / "LIMITED.MBM"), expected);
    }
}

// The same for PNG files both ways: a PNG source decoded while a helper
// writes, and PNG targets compressed on several threads, go on one thread
// when memory is short, with the same files.
TEST(BmconvRun, ALimitOnMemoryLeavesPngConversionsOnOneThreadNotAFailure) {
    ScratchFolder folder;
    test_support::PngRecipe r;
    r.width = r.height = 2048;
    for (std::uint32_t i = 0; i < r.width * r.height; ++i)
        r.samples.insert(r.samples.end(), {i % 2048 / 8, i / 2048 / 8, (i ^ i / 2048) & 255});
    test_support::PngBytes png = test_support::png_bytes(r);
    write_file(folder / "BIG.PNG", std::string(png.begin(), png.end()));
    ASSERT_EQ(bmconv(folder, {"FREE.MBM", "BIG.PNG"}).status, 0);
    ASSERT_EQ(bmconv(folder, {"/u", "FREE.MBM", "FREE.PNG"}).status, 0);
    // zlib's state takes some room of its own: a PNG target needs a little
    // more than the 6 MiB in which a BMP conversion still runs.
    for (int mebibytes : {8, 12, 16}) {
        SCOPED_TRACE(mebibytes);
        for (const auto& [args, target, expected] :
             {std::tuple{Names{"LIMITED.MBM", "BIG.PNG"}, "LIMITED.MBM", "FREE.MBM"},
              std::tuple{Names{"/u", "FREE.MBM", "LIMITED.PNG"}, "LIMITED.PNG", "FREE.PNG"}}) {
            Names command = {
                "/bin/sh", "-c",
                "command -v prlimit >/dev/null || exit 77; exec prlimit --as=\"$0\" \"$@\"",
                std::to_string(mebibytes << 20), BMCONV_PATH};
            command.insert(command.end(), args.begin(), args.end());
            RunResult run = tool_test::run(command, {folder.path});
            if (run.status == 77) GTEST_SKIP() << "no prlimit";
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(read_file(folder / target), read_file(folder / expected)) << target;
        }
    }
}
#endif

}  // namespace

namespace {

// A GIF of three frames on a 3 x 6 screen, the last with a transparent hole
// where the second one was cleared; and a 9 x 5 JPEG photo turned a quarter
// by EXIF.
std::string three_frames() {
    std::vector<std::uint8_t> gif = test_support::gif_of(
        3, 6,
        {{.width = 3, .height = 6, .indexes = "012123230301012123"},
         {.left = 1, .top = 1, .indexes = "3", .disposal = 2, .transparent = 0},
         {.width = 2, .height = 1, .indexes = "01", .transparent = 0}});
    return {gif.begin(), gif.end()};
}

std::string turned_photo() {
    std::vector<std::uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0,    'I',  'I', 42, 0, 8,
                                      0,   0,   0,   1,   0, 0x12, 0x01, 3,   0,  1, 0,
                                      0,   0,   6,   0,   0, 0,    0,    0,   0,  0};
    std::vector<std::uint8_t> jpeg = test_support::jpeg_of({.width = 9,
                                                            .height = 5,
                                                            .density_unit = 1,
                                                            .x_density = 72,
                                                            .y_density = 72,
                                                            .app1 = exif});
    return {jpeg.begin(), jpeg.end()};
}

// Each frame of a GIF file is a bitmap, followed by its mask under --mask,
// and a switch applies to every frame; a JPEG photo stands the way EXIF says.
// A file cut short is refused by name and nothing is written.
TEST(BmconvRun, PacksEveryFrameOfAGifAndJpegPhotos) {
    ScratchFolder folder;
    write_file(folder / "anim.gif", three_frames());
    write_file(folder / "photo.jpg", turned_photo());
    RunResult pack = bmconv(folder, {"--mask", "OUT.MBM", "anim.gif", "/c8photo.JPG"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    RunResult list = bmconv(folder, {"--list", "OUT.MBM"});
    std::erase(list.out, '\r');
    const char* lines[] = {
        "1: 3 x 6 pixels, 24-bit colour, uncompressed, 112 bytes, 45 x 90 twips (96 x 96 dpi)",
        "2: 3 x 6 pixels, 1-bit greyscale, uncompressed, 64 bytes, 45 x 90 twips (96 x 96 dpi), "
        "the mask of bitmap 1",
        "3: 3 x 6 pixels, 24-bit colour, uncompressed, 112 bytes, 45 x 90 twips (96 x 96 dpi)",
        "4: 3 x 6 pixels, 1-bit greyscale, uncompressed, 64 bytes, 45 x 90 twips (96 x 96 dpi), "
        "the mask of bitmap 3",
        "5: 3 x 6 pixels, 32-bit colour with alpha, uncompressed, 112 bytes, 45 x 90 twips (96 x "
        "96 dpi)",
        "6: 3 x 6 pixels, 1-bit greyscale, uncompressed, 64 bytes, 45 x 90 twips (96 x 96 dpi), "
        "the mask of bitmap 5",
        "7: 5 x 9 pixels, 8-bit colour, uncompressed, 112 bytes, 100 x 180 twips (72 x 72 dpi)",
        "8: 5 x 9 pixels, 1-bit greyscale, uncompressed, 76 bytes, 100 x 180 twips (72 x 72 dpi), "
        "the mask of bitmap 7",
    };
    std::string want;
    for (const char* line : lines) want += std::string(line) + "\n";
    EXPECT_EQ(list.out, want);
    RunResult unpack =
        bmconv(folder, {"/u", "--mask", "OUT.MBM", "A.BMP", "B.BMP", "C.BMP", "D.BMP", "E.BMP"});
    EXPECT_EQ(unpack.status, 1);
    EXPECT_NE(unpack.err.find("holds 4 pictures, not 5"), std::string::npos) << unpack.err;

    std::string cut = three_frames();
    write_file(folder / "cut.gif", cut.substr(0, cut.size() - 1));
    write_file(folder / "cut.jpg", turned_photo().substr(0, 200));
    RunResult refused = bmconv(folder, {"NEW.MBM", "cut.gif", "cut.jpg"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("BMCONV: cut.gif: truncated: the file ends too early after frame 3"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("BMCONV: cut.jpg: truncated"), std::string::npos) << refused.err;
    EXPECT_EQ(list_folder(folder.path),
              (Names{"OUT.MBM", "anim.gif", "cut.gif", "cut.jpg", "photo.jpg"}));
}

}  // namespace
