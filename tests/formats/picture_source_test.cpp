// Pictures to pack, known by their first bytes; and the conversion paths
// that only some sources take: compressed sources, read whole, and rows
// moved as bytes and turned where they lie.
#include "files/picture_source.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using namespace mbm;
using namespace fixtures;

// A picture whose rows differ, and whose pixels repeat in runs, so that
// run-length codes of it are short but not trivial.
Picture runs_picture(std::uint32_t width, std::uint32_t height, std::uint32_t colours) {
    Picture p{width, height, {}};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            auto v = static_cast<std::uint8_t>((x / 7 + y) % colours);
            p.pixels.push_back(rgba(static_cast<std::uint8_t>(v * 16), 0, 255 - v));
        }
    return p;
}

// The palette index of each pixel of runs_picture.
std::vector<std::vector<std::uint32_t>> runs_indexes(const Picture& p, std::uint32_t colours) {
    std::vector<std::vector<std::uint32_t>> rows(p.height);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) rows[y].push_back((x / 7 + y) % colours);
    return rows;
}

std::vector<Rgba> runs_palette(std::uint32_t colours) {
    std::vector<Rgba> palette;
    for (std::uint32_t v = 0; v < colours; ++v)
        palette.push_back(
            rgba(static_cast<std::uint8_t>(v * 16), 0, static_cast<std::uint8_t>(255 - v)));
    return palette;
}

// RLE8 or RLE4 data of rows of indexes (top row first): runs of one index,
// an end of line after each row (bottom-up), an end of bitmap.
Bytes rle_data(const std::vector<std::vector<std::uint32_t>>& rows, bool four) {
    Bytes data;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        for (std::size_t x = 0; x < row->size();) {
            std::size_t n = 1;
            while (x + n < row->size() && n < 255 && (*row)[x + n] == (*row)[x]) ++n;
            std::uint32_t v = (*row)[x];
            data.push_back(static_cast<std::uint8_t>(n));
            data.push_back(static_cast<std::uint8_t>(four ? v << 4 | v : v));
            x += n;
        }
        data.insert(data.end(), {0, 0});
    }
    data.insert(data.end(), {0, 1});
    return data;
}

Bytes indexed_bmp(const Picture& p, std::uint32_t bits, std::uint32_t compression) {
    std::uint32_t colours = 1u << bits;
    BmpRecipe recipe;
    recipe.width = static_cast<std::int32_t>(p.width);
    recipe.height = static_cast<std::int32_t>(p.height);
    recipe.bits = bits;
    recipe.compression = compression;
    recipe.palette = runs_palette(colours);
    std::vector<std::vector<std::uint32_t>> rows = runs_indexes(p, colours);
    if (compression == 0) {
        recipe.data = bmp_rows(bits, {rows.rbegin(), rows.rend()});  // bottom-up
    } else {
        recipe.data = rle_data(rows, bits == 4);
    }
    return bmp_bytes(recipe);
}

// The run-length coded form of an MBM file's only uncompressed bitmap:
// runs of up to 128 equal values of `unit` bytes, as compression
// `compression` codes them (1: bytes, 4: 24-bit pixels). The pixel data must
// be a whole number of units.
Bytes compressed_mbm(std::span<const std::uint8_t> mbm, std::uint32_t compression,
                     std::size_t unit) {
    MemorySource file(mbm);
    MbmBitmap b = read_mbm_info(file).bitmaps.at(0);
    Bytes pixels(mbm.begin() + static_cast<std::ptrdiff_t>(b.offset + mbm_bitmap_header_bytes),
                 mbm.begin() + static_cast<std::ptrdiff_t>(b.offset + b.bytes));
    MbmBitmapRecipe recipe{
        b.width, b.height, b.depth.bits, static_cast<std::uint32_t>(b.depth.kind), compression, {}};
    recipe.width_twips = b.width_twips;
    recipe.height_twips = b.height_twips;
    for (std::size_t at = 0; at < pixels.size();) {
        std::size_t n = 1;
        while (at + (n + 1) * unit <= pixels.size() && n < 128 &&
               std::equal(pixels.begin() + at, pixels.begin() + at + unit,
                          pixels.begin() + at + n * unit))
            ++n;
        recipe.data.push_back(static_cast<std::uint8_t>(n - 1));
        recipe.data.insert(recipe.data.end(), pixels.begin() + at, pixels.begin() + at + unit);
        at += n * unit;
    }
    return mbm_bytes({recipe});
}

Bytes pack(const Bytes& file_bytes, std::optional<Depth> depth) {
    MemorySource file(file_bytes);
    std::vector<PictureSource> sources{open_picture(file)};
    std::vector<std::optional<Depth>> depths{depth};
    MemorySink out;
    write_mbm(sources, depths, out, test_threads);
    return out.bytes();
}

TEST(Sniffing, TheFirstBytesTellTheFormat) {
    Bytes bmp = bmp_of(runs_picture(3, 2, 4));
    Bytes mbm = to_mbm({bmp}, {std::nullopt});
    struct Case {
        Bytes file;
        const char* format;  // nullptr: none
    };
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
    Bytes png_lookalike = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, 'x'};  // a line end changed
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0};
    for (const Case& c :
         {Case{bmp, "BMP"}, Case{mbm, "MBM"}, Case{png, "PNG"}, Case{png_lookalike, nullptr},
          Case{jpeg, "JPEG"}, Case{gif, "GIF"}, Case{{0xFF, 0xD8, 0x00}, nullptr},
          Case{{'R', 'I', 'F', 'F', 9, 0, 0, 0, 'W', 'E', 'B', 'P'}, "WebP"},
          Case{{'R', 'I', 'F', 'F', 9, 0, 0, 0, 'W', 'A', 'V', 'E'}, nullptr},
          Case{{'I', 'I', 42, 0}, "TIFF"}, Case{{'M', 'M', 0, 42}, "TIFF"},
          Case{{'I', 'I', 43, 0}, "TIFF"}, Case{{'M', 'M', 0, 43}, "TIFF"},
          Case{{'M', 'M', 42, 0}, nullptr}, Case{{'I', 'I', 42}, nullptr},
          Case{{'G', 'I', 'F', '8'}, nullptr}, Case{{'B'}, nullptr}, Case{{}, nullptr}}) {
        MemorySource file(c.file);
        const PictureFormat* format = sniff_picture(file);
        if (!c.format) {
            EXPECT_EQ(format, nullptr);
            try {
                open_picture(file);
                ADD_FAILURE() << "opened a file of no known format";
            } catch (const FormatError& e) {
                EXPECT_STREQ(e.what(), "not a BMP, MBM, PNG, JPEG, GIF, WebP or TIFF file");
            }
            continue;
        }
        ASSERT_NE(format, nullptr) << c.format;
        EXPECT_EQ(format->name, c.format);
    }
}

// An MBM bitmap packs as the BMP file it came from does, whichever way its
// pixels are stored, at its own depth and at another.
TEST(Sniffing, AnMbmFileOfOneBitmapPacksLikeItsPicture) {
    Picture picture = runs_picture(300, 40, 16);
    Bytes bmp = bmp_of(picture);
    Bytes mbm = to_mbm({bmp}, {std::nullopt});
    for (const Bytes& source : {mbm, compressed_mbm(mbm, 4, 3)}) {
        EXPECT_EQ(pack(source, std::nullopt), mbm);
        Depth c4{4, ColourKind::colour};
        EXPECT_EQ(pack(source, c4), pack(bmp, c4));
    }

    Bytes two = to_mbm({bmp, bmp}, {std::nullopt, std::nullopt});
    MemorySource file(two);
    try {
        open_picture(file);
        ADD_FAILURE() << "took one of two bitmaps";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "holds 2 bitmaps, where a picture to pack is one");
    }
}

// RLE8 and RLE4 pictures are read whole and their rows put in place as they
// come, bottom-up: the MBM file is the one the uncompressed picture gives.
TEST(CompressedSources, RunLengthCodedBmpFilesPackAsTheirUncompressedForm) {
    for (std::uint32_t bits : {8u, 4u}) {
        SCOPED_TRACE(bits);
        Picture picture = runs_picture(613, 1500, 1u << bits);  // more than a megabyte of rows
        Bytes plain = indexed_bmp(picture, bits, 0);
        Bytes coded = indexed_bmp(picture, bits, bits == 8 ? 1 : 2);
        ASSERT_LT(coded.size(), plain.size());
        for (std::optional<Depth> depth :
             {std::optional<Depth>{}, std::optional<Depth>{Depth{8, ColourKind::colour}}})
            EXPECT_EQ(pack(coded, depth), pack(plain, depth));
    }
}

// Compressed MBM bitmaps are expanded whole and their rows put in place as
// they come, top-down: the BMP file is the one the uncompressed bitmap gives.
TEST(CompressedSources, RunLengthCodedMbmBitmapsUnpackAsTheirUncompressedForm) {
    Picture picture = runs_picture(613, 1500, 16);
    struct Case {
        Depth depth;
        std::uint32_t compression;
        std::size_t unit;
    };
    for (Case c : {Case{{8, ColourKind::colour}, 1, 1}, Case{{24, ColourKind::colour}, 4, 3}}) {
        SCOPED_TRACE(c.depth.bits);
        Bytes plain = to_mbm({bmp_of(picture)}, {c.depth});
        Bytes coded = compressed_mbm(plain, c.compression, c.unit);
        ASSERT_LT(coded.size(), plain.size() / 2);
        for (std::optional<Depth> depth :
             {std::optional<Depth>{}, std::optional<Depth>{Depth{4, ColourKind::grey}}})
            EXPECT_EQ(to_bmp(coded, 0, depth), to_bmp(plain, 0, depth));
    }
}

// Rows of at least 512 bytes that keep their size are read straight into
// their places and turned there (1- and 4-bit cells change order) or only
// their padding cleared (rows copied as they are). Wide pictures of several
// chunks take that path; the pixels must come out as the reader sees them,
// with the padding zero.
TEST(InPlaceRows, WideRowsTurnedWhereTheyLieKeepThePixels) {
    struct Case {
        Depth depth;
        std::uint32_t width;
    };
    for (Case c : {Case{{1, ColourKind::grey}, 4127}, Case{{4, ColourKind::grey}, 1031},
                   Case{{4, ColourKind::colour}, 1031}, Case{{24, ColourKind::colour}, 173}}) {
        SCOPED_TRACE(c.depth.bits);
        Picture picture = runs_picture(c.width, 1100, 16);
        Bytes mbm = to_mbm({bmp_of(picture)}, {c.depth});
        Bytes bmp = to_bmp(mbm, 0, std::nullopt);
        EXPECT_EQ(read_bmp_picture(bmp), read_mbm_picture(mbm));

        // The padding after the last pixel of every row is zero.
        MemorySource file(bmp);
        PictureSource source = open_picture(file);
        std::uint64_t used = (std::uint64_t{c.width} * c.depth.bits + 7) / 8;
        std::uint64_t start = bmp.size() - source.row_bytes * source.height;
        for (std::uint32_t y = 0; y < source.height; ++y)
            for (std::uint64_t i = used; i < source.row_bytes; ++i)
                ASSERT_EQ(bmp[start + y * source.row_bytes + i], 0) << "row " << y;
    }
}

}  // namespace
