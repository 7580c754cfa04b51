// The MBM reader, fed files built here: the pixel packing of every depth,
// every kind of run, and the files it must refuse.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"

namespace {

using namespace mbm;
using namespace fixtures;

// One row of stored bytes, padded to a multiple of 4, and the pixels it must give. bits and colour
// go into the bitmap's header as they are; expected holds exactly width pixels, so padding read as
// pixels would show.
struct DepthCase {
    std::string name;
    std::uint32_t bits, colour, width;
    Bytes row;
    std::vector<Rgba> expected;
};

class MbmDepths : public testing::TestWithParam<DepthCase> {};

TEST_P(MbmDepths, ReadsPixelsAsTheyArePacked) {
    const DepthCase& c = GetParam();
    Bytes mbm = mbm_bytes({MbmBitmapRecipe{c.width, 1, c.bits, c.colour, 0, c.row}});
    EXPECT_EQ(read_mbm_picture(mbm).pixels, c.expected);
}

const Rgba W = rgba(255, 255, 255), K = rgba(0, 0, 0);

// In grey1, 0x19 is 00011001 in binary; read from bit 0 up it gives 1, 0, 0, 1, 1, 0, 0, 0, and
// the ninth pixel comes from the next byte. Small values are stretched to the full range: a 2-bit
// grey counts 85 a step, a 4-bit one 17. In colour12 the word 0x0123 gives 0x11, 0x22, 0x33, which
// is 17, 34, 51. In colour16 the word 0x0821 holds 1 in each of its 5, 6 and 5-bit fields, giving
// 8, 4, 8.
INSTANTIATE_TEST_SUITE_P(
    Depths, MbmDepths,
    testing::Values(
        // The leftmost pixel sits in the least significant bits.
        DepthCase{"grey1", 1, 0, 9, {0x19, 0x01, 0, 0}, {W, K, K, W, W, K, K, K, W}},
        DepthCase{
            "grey2", 2, 0, 5, {0xE4, 0x03, 0, 0}, {K, rgba(85, 85, 85), rgba(170, 170, 170), W, W}},
        DepthCase{"grey4", 4, 0, 3, {0x0F, 0x08, 0, 0}, {W, K, rgba(136, 136, 136)}},
        DepthCase{"grey8", 8, 0, 3, {0, 128, 255, 0}, {K, rgba(128, 128, 128), W}},
        DepthCase{"colour4", 4, 1, 3, {0xC5, 0x0F, 0, 0}, {rgba(255, 0, 0), rgba(0, 0, 255), W}},
        DepthCase{"colour8",
                  8,
                  1,
                  3,
                  {180, 5, 242, 0},
                  {rgba(255, 0, 0), rgba(0, 0, 255), rgba(170, 170, 170)}},
        DepthCase{
            "colour12", 12, 1, 2, {0x00, 0x0F, 0x23, 0x01}, {rgba(255, 0, 0), rgba(17, 34, 51)}},
        DepthCase{"colour16", 16, 1, 2, {0x00, 0xF8, 0x21, 0x08}, {rgba(255, 0, 0), rgba(8, 4, 8)}},
        DepthCase{"colour24", 24, 1, 2, {3, 2, 1, 6, 5, 4, 0, 0}, {rgba(1, 2, 3), rgba(4, 5, 6)}},
        // Colour 1 is opaque whatever its fourth byte holds.
        DepthCase{"colour32", 32, 1, 1, {3, 2, 1, 7}, {rgba(1, 2, 3)}},
        DepthCase{"alpha32", 32, 2, 1, {3, 2, 1, 7}, {rgba(1, 2, 3, 7)}}),
    case_name<DepthCase>);

// The same bitmap data in two forms. expanded includes each row's padding, since the runs cover
// the padding as well as the pixels.
struct RunCase {
    std::string name;
    std::uint32_t width, height, bits, colour, compression;
    Bytes runs;
    Bytes expanded;  // the uncompressed pixel data they stand for
};

class MbmRuns : public testing::TestWithParam<RunCase> {};

// Compares two reads, one of the runs and one of the plain data, so a case need not spell out its
// pixels. The depths' own unpacking is checked by MbmDepths above.
TEST_P(MbmRuns, ExpandToThePixelDataTheyStandFor) {
    const RunCase& c = GetParam();
    Bytes compressed =
        mbm_bytes({MbmBitmapRecipe{c.width, c.height, c.bits, c.colour, c.compression, c.runs}});
    Bytes plain = mbm_bytes({MbmBitmapRecipe{c.width, c.height, c.bits, c.colour, 0, c.expanded}});
    EXPECT_EQ(mbm_refusal(compressed), "");
    EXPECT_EQ(read_mbm_picture(compressed), read_mbm_picture(plain));
    // Bands start at the bottom, so a band can begin in the middle of a run. In
    // twenty_four_bits_across_rows the last row starts at byte 8, the third byte of the third
    // value, and the reader has to pick up there.
    for (std::uint32_t rows : {1, 2})
        EXPECT_EQ(read_mbm_picture_in_bands(compressed, rows), read_mbm_picture(plain))
            << "in bands of " << rows;
}

// Apart from the 12-bit words, a count byte n below 128 means n + 1 copies of the item after it,
// and a larger one means 256 - n items as they are: 2 gives three copies, 0xFB gives 256 - 251 = 5
// literals. The item is 1, 2, 3 or 4 bytes long for compression 1, 3, 4 and 5. In bytes_of_bits
// the 40 pixels fill 5 bytes, and the run of 8 covers the 3 bytes of padding too.
INSTANTIATE_TEST_SUITE_P(
    Compressions, MbmRuns,
    testing::Values(
        // 3 copies of 10, then 5 bytes as they are, across the end of a row.
        RunCase{"bytes", 3, 2, 8, 1, 1, {2, 10, 0xFB, 0, 1, 2, 3, 0}, {10, 10, 10, 0, 1, 2, 3, 0}},
        RunCase{"bytes_of_bits", 40, 1, 1, 0, 1, {7, 0xAA}, Bytes(8, 0xAA)},
        // Words of run length less one and a 12-bit pixel.
        RunCase{"twelve_bits",
                3,
                1,
                12,
                1,
                2,
                {0x00, 0x2F, 0x00, 0x00},
                {0x00, 0x0F, 0x00, 0x0F, 0x00, 0x0F, 0x00, 0x00}},
        RunCase{"sixteen_bits",
                3,
                1,
                16,
                1,
                3,
                {1, 0x00, 0xF8, 0xFE, 0x1F, 0x00, 0x00, 0x00},
                {0x00, 0xF8, 0x00, 0xF8, 0x1F, 0x00, 0x00, 0x00}},
        RunCase{"twenty_four_bits",
                4,
                1,
                24,
                1,
                4,
                {2, 3, 2, 1, 0xFF, 6, 5, 4},
                {3, 2, 1, 3, 2, 1, 3, 2, 1, 6, 5, 4}},
        // 3-byte values run on across rows of 4 bytes.
        RunCase{"twenty_four_bits_across_rows",
                1,
                3,
                24,
                1,
                4,
                {3, 1, 2, 3},
                {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}},
        RunCase{"thirty_two_bits",
                2,
                2,
                32,
                2,
                5,
                {2, 1, 2, 3, 4, 0xFF, 5, 6, 7, 8},
                {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}}),
    case_name<RunCase>);

// The data lengths differ (4, 2 and 8 bytes), so the bitmaps start at 20, 64 and 106 and have to
// be found by their offsets, not by a fixed step. The run {3, 77} fills the second bitmap's whole
// 4-byte row, two pixels and two bytes of padding.
TEST(MbmBitmaps, AFileHoldsSeveralAndEachIsRead) {
    Bytes mbm = mbm_bytes({MbmBitmapRecipe{1, 1, 24, 1, 0, {3, 2, 1, 0}},
                           MbmBitmapRecipe{2, 1, 8, 0, 1, {3, 77}},
                           MbmBitmapRecipe{1, 2, 1, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0}}});
    EXPECT_EQ(read_mbm_info(MemorySource(mbm)).bitmaps.size(), 3u);
    EXPECT_EQ(read_mbm_picture(mbm, 0).pixels, (std::vector<Rgba>{rgba(1, 2, 3)}));
    EXPECT_EQ(read_mbm_picture(mbm, 1).pixels,
              (std::vector<Rgba>{rgba(77, 77, 77), rgba(77, 77, 77)}));
    EXPECT_EQ(read_mbm_picture(mbm, 2).pixels, (std::vector<Rgba>{W, K}));
}

// Entries of the trailer at one offset: one bitmap, listed at each place,
// whether the entries stand together or apart.
TEST(MbmBitmaps, TrailerEntriesThatShareABitmapAreThatBitmapEachTime) {
    Bytes mbm = mbm_bytes({MbmBitmapRecipe{1, 1, 24, 1, 0, {3, 2, 1, 0}},
                           MbmBitmapRecipe{2, 1, 8, 0, 1, {3, 77}},
                           MbmBitmapRecipe{1, 2, 1, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0}}});
    std::uint32_t trailer = get32(mbm, 16);
    set32(mbm, trailer + 12, get32(mbm, trailer + 4));  // the third entry: the first bitmap
    MbmInfo info = read_mbm_info(MemorySource(mbm));
    ASSERT_EQ(info.bitmaps.size(), 3u);
    EXPECT_EQ(info.bitmaps[2].index, 2u);
    EXPECT_EQ(info.bitmaps[2].offset, info.bitmaps[0].offset);
    EXPECT_EQ(read_mbm_picture(mbm, 2).pixels, read_mbm_picture(mbm, 0).pixels);
    set32(mbm, trailer + 8, get32(mbm, trailer + 4));  // all three
    EXPECT_EQ(read_mbm_info(MemorySource(mbm)).bitmaps.size(), 3u);
    EXPECT_EQ(read_mbm_picture(mbm, 1).pixels, (std::vector<Rgba>{rgba(1, 2, 3)}));
}

// A valid file: one 2 x 1 bitmap of 24 bits.
MbmBitmapRecipe plain() { return {2, 1, 24, 1, 0, {1, 2, 3, 4, 5, 6, 0, 0}}; }

// The row takes 4 bytes, 2 pixels and 2 of padding, and the runs have to fill exactly that. {1, 9}
// gives 2 bytes and is refused although both pixels are there; {4, 9} gives 5 and is too long.
MbmBitmapRecipe compressed(Bytes runs) { return {2, 1, 8, 1, 1, std::move(runs)}; }

// Changes the recipe before the file is built, so sizes and offsets left unset follow the change.
// change is a plain function pointer, so a lambda passed here cannot capture.
Bytes with(MbmBitmapRecipe b, void (*change)(MbmBitmapRecipe&)) {
    change(b);
    return mbm_bytes({b});
}

// Changes one 32-bit word of the finished file, for the file header and trailer fields that a
// recipe cannot set.
Bytes patched(std::size_t at, std::uint32_t value) {
    Bytes bytes = mbm_bytes({plain()});
    set32(bytes, at, value);
    return bytes;
}

std::vector<Refusal> refusals() {
    Bytes good = mbm_bytes({plain()});
    std::uint32_t trailer = get32(good, 16);
    Bytes short_file(good.begin(), good.begin() + 12);
    Bytes no_trailer(good.begin(), good.end() - 4);
    return {
        {"empty", {}, "not an MBM file"},
        {"short", short_file, "truncated"},
        {"first_identifier", patched(0, 0x10000041), "not an MBM file"},
        {"second_identifier", patched(4, 0x10000041), "not a multi-bitmap file"},
        {"third_identifier", patched(8, 1), "check word"},
        {"check_word", patched(12, 0x47396438), "check word"},
        {"trailer_before_bitmaps", patched(16, 12), "trailer offset 12"},
        {"trailer_past_end", patched(16, static_cast<std::uint32_t>(good.size())),
         "lies outside the file"},
        {"trailer_in_header", patched(16, 4), "its trailer offset 4 lies inside the file header"},
        {"trailer_cut", no_trailer,
         "its trailer lists 1 bitmap, but the file ends after 0 of their offsets"},
        {"no_bitmaps", patched(trailer, 0), "holds no bitmaps"},
        {"too_many_bitmaps", patched(trailer, 1000000),
         "its trailer lists 1000000 bitmaps, but the file ends after 1 of their offsets"},
        {"offset_in_file_header", patched(trailer + 4, 8), "outside the bitmaps"},
        {"offset_past_trailer", patched(trailer + 4, trailer), "outside the bitmaps"},
        {"header_size", with(plain(), [](MbmBitmapRecipe& b) { b.header_bytes = 44; }),
         "header size of 44"},
        {"size_past_trailer", with(plain(), [](MbmBitmapRecipe& b) { b.bytes = 1000; }),
         "does not fit before the trailer"},
        {"size_below_header", with(plain(), [](MbmBitmapRecipe& b) { b.bytes = 30; }),
         "does not fit before the trailer"},
        {"size_not_the_pixels", with(plain(), [](MbmBitmapRecipe& b) { b.data.resize(4); }),
         "does not match"},
        {"width0", with(plain(), [](MbmBitmapRecipe& b) { b.width = 0; }), "0 x 1 pixels"},
        {"too_wide", with(plain(), [](MbmBitmapRecipe& b) { b.width = 40000; }),
         "40000 x 1 pixels"},
        {"bits3", with(plain(), [](MbmBitmapRecipe& b) { b.bits = 3; }), "not a depth"},
        {"alpha_of_24_bits", with(plain(), [](MbmBitmapRecipe& b) { b.colour = 2; }),
         "not a depth"},
        {"colour_kind3", with(plain(), [](MbmBitmapRecipe& b) { b.colour = 3; }), "not a depth"},
        {"colour_of_1_bit", with(plain(), [](MbmBitmapRecipe& b) { b.bits = 1; }), "not a depth"},
        {"palette", with(plain(), [](MbmBitmapRecipe& b) { b.palette = 16; }), "stored palette"},
        {"runs_of_the_wrong_kind", with(plain(), [](MbmBitmapRecipe& b) { b.compression = 3; }),
         "does not go with"},
        {"unknown_compression", with(plain(), [](MbmBitmapRecipe& b) { b.compression = 6; }),
         "does not go with"},
        {"no_compressed_data", mbm_bytes({compressed({})}), "no compressed data"},
        {"runs_end_early", mbm_bytes({compressed({1, 9})}), "runs end before its pixels do"},
        {"literal_cut", mbm_bytes({compressed({0xFC, 1, 2})}), "runs end before its pixels do"},
        {"run_too_long", mbm_bytes({compressed({4, 9})}), "runs hold more data"},
        {"run_after_the_end", mbm_bytes({compressed({3, 9, 0, 1})}), "runs hold more data"},
    };
}

class MbmRefusing : public testing::TestWithParam<Refusal> {};

TEST_P(MbmRefusing, NamesTheFileAndTheReason) {
    const Refusal& r = GetParam();
    expect_refused(mbm_refusal(r.file), r);
}

// Unpacking, which reads compressed rows in two passes, refuses for the same
// reason as reading the rows in one, before it writes anything.
TEST_P(MbmRefusing, UnpackingGivesTheSameReason) {
    const Refusal& r = GetParam();
    MemorySource file(r.file);
    MbmInfo info;
    try {
        // A file refused here ends the test early; the cases that go on are those whose fault
        // shows only when rows are read.
        info = read_mbm_info(file);
    } catch (const FormatError&) {
        return;  // refused before any rows are read
    }
    MemorySink out;
    try {
        write_bmp({&file, info}, 0, std::nullopt, out, test_threads);
        // Reached only if write_bmp returns without throwing.
        ADD_FAILURE() << "unpacked";
    } catch (const FormatError& e) {
        // The whole message has to match, not just the part the case names.
        EXPECT_EQ(e.what(), mbm_refusal(r.file));
    }
    // Fails if a row or header was written before the fault was found.
    EXPECT_TRUE(out.bytes().empty());
}

// A case added to refusals() runs through both tests. GoogleTest needs its name to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BadFiles, MbmRefusing, testing::ValuesIn(refusals()), case_name<Refusal>);

}  // namespace
