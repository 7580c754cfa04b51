// GIF files made here with giflib's own encoder: frames composited as a
// viewer shows them (positions, palettes, transparency, disposal methods,
// interlacing), each frame a bitmap; broken files refused.
#include "files/gif.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "gif_builder.hpp"
#include "pipeline/masks.hpp"

namespace {

using namespace mbm;
using namespace fixtures;
using test_support::gif_of;
using test_support::GifFrameRecipe;

// A picture as letters, rows joined by '/': r g b w for the four colours,
// '.' for transparent, '?' for anything else.
std::string letters(const Picture& p) {
    std::string s;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        if (y > 0) s += '/';
        for (std::uint32_t x = 0; x < p.width; ++x) {
            Rgba c = p.at(x, y);
            s += c.a == 0                   ? '.'
                 : c == rgba(255, 0, 0)     ? 'r'
                 : c == rgba(0, 255, 0)     ? 'g'
                 : c == rgba(0, 0, 255)     ? 'b'
                 : c == rgba(255, 255, 255) ? 'w'
                                            : '?';
        }
    }
    return s;
}

Picture read_frame(const PictureSource& source) {
    Picture p = test_support::blank_picture(source.width, source.height);
    read_rows(source, [&](std::uint32_t y, std::span<const Rgba> row) {
        std::copy(row.begin(), row.end(), p.pixels.begin() + std::ptrdiff_t{y} * p.width);
    });
    return p;
}

// Frames on a 3 x 6 screen, each shown as the one before left the screen.
const std::vector<GifFrameRecipe> animation = {
    // The whole screen, interlaced; kept.
    {.width = 3, .height = 6, .indexes = "012123230301012123", .disposal = 1, .interlaced = true},
    // One pixel, cleared to transparent after it is shown, as it has a
    // transparent index.
    {.left = 1, .top = 1, .indexes = "3", .disposal = 2, .transparent = 0},
    // Transparent index 0 leaves what is beneath; put back after it is shown.
    {.width = 2, .height = 2, .indexes = "0220", .disposal = 3, .transparent = 0},
    // A local palette.
    {.left = 0, .top = 5, .width = 3, .height = 1, .indexes = "000", .local_palette = true},
    // Without a transparent index, cleared to the background colour (red).
    {.indexes = "3", .disposal = 2},
    {.left = 2, .top = 0, .indexes = "1"},
};

TEST(Gif, FramesAreCompositedAsAViewerShowsThem) {
    Bytes file = gif_of(3, 6, animation);
    MemorySource bytes(file);
    PictureSources frames = open_pictures(bytes);
    struct Shown {
        const char* screen;
        bool alpha;
    };
    const Shown shown[] = {
        {"rgb/gbw/bwr/wrg/rgb/gbw", false}, {"rgb/gww/bwr/wrg/rgb/gbw", false},
        {"rbb/b.w/bwr/wrg/rgb/gbw", true},  {"rgb/g.w/bwr/wrg/rgb/bbb", true},
        {"wgb/g.w/bwr/wrg/rgb/bbb", true},  {"rgg/g.w/bwr/wrg/rgb/bbb", true},
    };
    ASSERT_EQ(frames.size(), std::size(shown));
    // In order, again out of order, and each twice (as compression reads a
    // bitmap twice): the same pictures.
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 2, 2, 0, 5, 3, 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(letters(read_frame(frames[i])), shown[i].screen);
        EXPECT_EQ(frames[i].alpha, shown[i].alpha);
    }
}

// Without a transparent index anywhere, every frame is opaque: disposal
// method 2 clears to the background colour (red) and a first frame that
// covers the screen leaves nothing transparent.
TEST(Gif, FramesWithoutTransparencyAreOpaque) {
    Bytes file = gif_of(3, 2,
                        {{.width = 3, .height = 2, .indexes = "123123", .disposal = 2},
                         {.left = 2, .top = 1, .indexes = "3", .disposal = 3},
                         {.indexes = "2"}});
    MemorySource bytes(file);
    PictureSources frames = open_pictures(bytes);
    ASSERT_EQ(frames.size(), 3u);
    const char* shown[] = {"gbw/gbw", "rrr/rrw", "brr/rrr"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(letters(read_frame(frames[i])), shown[i]);
        EXPECT_FALSE(frames[i].alpha);
    }
}

// Each frame is a bitmap, 24-bit without transparent pixels and 32-bit with,
// and followed by its mask when masks are asked for.
TEST(Gif, EveryFrameIsABitmapWithItsMask) {
    Bytes file = gif_of(3, 6, animation);
    MemorySource bytes(file);
    PictureSources frames = open_pictures(bytes);
    std::vector<std::optional<Depth>> depths(frames.size());
    MbmOptions options;
    options.mask = mask_depth(false);
    MemorySink out;
    write_mbm(frames, depths, out, test_threads, options);
    MemorySource mbm(out.bytes());
    MbmInfo info = read_mbm_info(mbm);
    ASSERT_EQ(info.bitmaps.size(), 12u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(info.bitmaps[2 * i].depth.bits, i < 2 ? 24u : 32u);
    EXPECT_EQ(letters(read_mbm_picture(out.bytes(), 6)), "rgb/g.w/bwr/wrg/rgb/bbb");
}

TEST(Gif, BrokenFilesAreRefusedWithTheReason) {
    Bytes good = gif_of(3, 6, animation);
    auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        Bytes file = good;
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        return file;
    };
    auto cut = [&](std::size_t from_end) {
        return Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(from_end));
    };
    // The global colour table (4 colours) taken out of the header.
    Bytes no_palette(good.begin(), good.begin() + 13);
    no_palette[10] &= 0x7F;
    no_palette.insert(no_palette.end(), good.begin() + 13 + 12, good.end());
    // The first frame's image data: after its extension (8 bytes), its
    // descriptor (10) and the LZW code size (1) comes a block length, then codes.
    std::size_t codes = 13 + 12 + 8 + 10 + 1 + 1;
    Bytes bad_codes = good;
    for (std::size_t i = codes; i < codes + 4; ++i) bad_codes[i] = 0xFF;
    for (const Refusal& r : {
             Refusal{"ends after whole frames", cut(1), "truncated"},
             Refusal{"ends within a frame", cut(12), "truncated"},
             Refusal{"ends within the header", Bytes(good.begin(), good.begin() + 11), "truncated"},
             Refusal{"a frame beyond the screen", with(6, {2, 0}), "beyond the logical screen"},
             Refusal{"a screen too large", with(6, {0xFF, 0xFF, 0xFF, 0xFF}),
                     "more than the largest"},
             Refusal{"bad LZW codes", bad_codes, "LZW"},
             Refusal{"no colour table", no_palette, "no colour table"},
             Refusal{"a control extension of 3 bytes", with(27, {3}), "extension of 3 bytes"},
         }) {
        SCOPED_TRACE(r.name);
        MemorySource bytes(r.file);
        try {
            PictureSources frames = open_pictures(bytes);
            ADD_FAILURE() << "opened " << frames.size() << " frames";
        } catch (const FormatError& e) {
            expect_refused(e.what(), r);
        }
    }
}

// Sixteen frames of 128 x 128, enough pixels to be decoded on four
// threads: interlaced ones, local palettes, transparency and each disposal
// method among them.
std::vector<GifFrameRecipe> large_animation() {
    std::vector<GifFrameRecipe> frames;
    for (int k = 0; k < 16; ++k) {
        GifFrameRecipe f{.width = 128, .height = 128};
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x)
                f.indexes += static_cast<char>('0' + (x / (k + 1) + y * 3 + k) % 4);
        f.disposal = k % 4;
        f.transparent = k % 3 == 2 ? k % 4 : -1;
        f.interlaced = k % 5 == 1;
        f.local_palette = k % 2 == 1;
        frames.push_back(f);
    }
    return frames;
}

// Where each frame's image descriptor starts in a GIF file (at its image
// separator), and where its LZW data's first block does.
struct FramePlace {
    std::size_t descriptor, data;
};
std::vector<FramePlace> frame_places(const Bytes& file) {
    auto blocks_end = [&](std::size_t at) {
        while (file[at] != 0) at += 1 + file[at];
        return at + 1;
    };
    std::vector<FramePlace> places;
    std::size_t at = 13 + (file[10] & 0x80 ? 3u << ((file[10] & 7) + 1) : 0);
    while (file[at] != 0x3B) {
        if (file[at] == 0x21) {
            at = blocks_end(at + 2);
            continue;
        }
        std::size_t flags = file[at + 9];
        std::size_t data = at + 10 + (flags & 0x80 ? 3u << ((flags & 7) + 1) : 0) + 1;
        places.push_back({at, data});
        at = blocks_end(data);
    }
    return places;
}

// Frames decoded on several threads give the pictures that one thread
// decoding the file in order gives, and of several faults, the one first in
// the file is reported, with the same words.
TEST(Gif, FramesDecodedOnSeveralThreadsAsInOrder) {
    Bytes good = gif_of(128, 128, large_animation());
    std::vector<FramePlace> at = frame_places(good);
    ASSERT_EQ(at.size(), 16u);
    {
        MemorySource bytes(good);
        PictureSources one = gif_pictures(bytes, 1), four = gif_pictures(bytes, 4);
        ASSERT_EQ(four.size(), 16u);
        for (std::size_t i = 0; i < one.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(four[i].alpha, one[i].alpha);
            EXPECT_EQ(read_frame(four[i]).pixels, read_frame(one[i]).pixels);
        }
    }
    auto broken = [&](std::initializer_list<std::size_t> bad_codes, std::size_t beyond,
                      std::size_t cut_in) {
        Bytes file = good;
        for (std::size_t k : bad_codes) std::fill_n(file.begin() + at[k].data + 1, 4, 0xFF);
        if (beyond < at.size()) file[at[beyond].descriptor + 1] = 100;  // left 100 of 128 wide
        if (cut_in < at.size()) file.resize(at[cut_in].data + 40);
        return file;
    };
    constexpr std::size_t none = 99;
    for (const Refusal& r : {
             Refusal{"bad codes in two frames", broken({3, 9}, none, none),
                     "the LZW codes do not decode in frame 4"},
             Refusal{"bad codes, then a cut", broken({5}, none, 12),
                     "the LZW codes do not decode in frame 6"},
             Refusal{"a cut", broken({}, none, 12), "ends too early in frame 13"},
             Refusal{"bad codes, then a frame beyond the screen", broken({14}, 15, none),
                     "the LZW codes do not decode in frame 15"},
             Refusal{"a frame beyond the screen, then bad codes", broken({9}, 4, none),
                     "frame 5 (128 x 128 at 100, 0) goes beyond"},
             Refusal{"ends after whole frames", Bytes(good.begin(), good.end() - 1),
                     "ends too early after frame 16"},
         }) {
        SCOPED_TRACE(r.name);
        MemorySource bytes(r.file);
        std::string in_order;
        for (unsigned threads : {1u, 4u}) {
            try {
                PictureSources frames = gif_pictures(bytes, threads);
                ADD_FAILURE() << "opened " << frames.size() << " frames on " << threads;
            } catch (const FormatError& e) {
                expect_refused(e.what(), r);
                if (threads == 1) in_order = e.what();
                EXPECT_EQ(e.what(), in_order);
            }
        }
    }
}

}  // namespace
