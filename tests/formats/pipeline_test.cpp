// The pipeline's middle: the ordered parallel map that every conversion on
// several threads goes through, and the row order that picture sources
// promise and packing checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bytes/thread_buffers.hpp"
#include "files/png.hpp"
#include "fixtures.hpp"
#include "pipeline/masks.hpp"
#include "pipeline/ordered_map.hpp"
#include "png_builder.hpp"

namespace {

using namespace fixtures;
using namespace mbm;

// ---------------------------------------------------------------- the map

struct MapCase {
    unsigned threads;
    std::uint32_t pieces;
    bool heavy, fed;
};

// Every piece is made once, into its own slot, and consumed once in order;
// no more than two a thread are held between being handed out and consumed.
TEST(OrderedMap, MakesEveryPieceOnceAndConsumesThemInOrder) {
    for (const MapCase& c :
         {MapCase{1, 1, false, false}, MapCase{1, 9, false, true}, MapCase{2, 40, false, false},
          MapCase{4, 40, true, false}, MapCase{4, 40, true, true}, MapCase{8, 3, false, true},
          MapCase{8, 200, false, false}, MapCase{3, 200, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.pieces << " pieces"
                                        << (c.heavy ? ", heavy" : "") << (c.fed ? ", fed" : ""));
        OrderedMapPlan plan{c.pieces, c.threads, c.heavy, false, 3, c.fed};
        std::uint32_t held = held_pieces(plan);
        EXPECT_LE(held, 2 * c.threads);
        std::mutex lock;
        std::vector<int> made(c.pieces, 0);
        std::vector<std::int64_t> in_slot(held, -1);  // the piece a slot holds
        std::vector<std::uint32_t> consumed;
        std::uint32_t handed = 0, most_held = 0;
        auto hand_out = [&](std::uint32_t k, std::uint32_t slot) {
            std::lock_guard<std::mutex> guard(lock);
            EXPECT_EQ(slot, k % held);
            EXPECT_EQ(in_slot[slot], -1) << "slot " << slot << " holds two pieces";
            in_slot[slot] = k;
            ++handed;
            most_held = std::max<std::uint32_t>(
                most_held, handed - static_cast<std::uint32_t>(consumed.size()));
        };
        OrderedMap map(
            plan,
            [&](std::uint32_t k, std::uint32_t slot) {
                if (!c.fed) hand_out(k, slot);
                std::lock_guard<std::mutex> guard(lock);
                EXPECT_EQ(in_slot[slot], k);
                ++made[k];
            },
            [&](std::uint32_t first, std::uint32_t count) {
                EXPECT_LE(count, 3u);
                std::lock_guard<std::mutex> guard(lock);
                for (std::uint32_t k = first; k < first + count; ++k) {
                    EXPECT_EQ(made[k], 1) << "piece " << k << " consumed unmade";
                    EXPECT_EQ(k, consumed.size());
                    consumed.push_back(k);
                    in_slot[k % held] = -1;
                }
            });
        if (c.fed) {
            for (std::uint32_t k = 0; k < c.pieces; ++k) {
                hand_out(k, map.next_slot());
                map.fed();
            }
            map.finish();
        } else {
            map.run();
        }
        EXPECT_EQ(consumed.size(), c.pieces);
        for (std::uint32_t k = 0; k < c.pieces; ++k) EXPECT_EQ(made[k], 1) << "piece " << k;
        EXPECT_LE(most_held, held);
    }
}

// A buffer that counts how many of its kind are alive.
struct CountedBuffer {
    static inline std::atomic<int> alive{0};
    CountedBuffer() { ++alive; }
    ~CountedBuffer() { --alive; }
};

// Helper threads give back the buffers their work kept before they end;
// the calling thread keeps its own until it gives them back itself.
TEST(OrderedMap, HelpersGiveBackTheirThreadBuffers) {
    for (unsigned threads : {1u, 4u}) {
        OrderedMapPlan plan{64, threads, true, false, 1, false};
        OrderedMap map(
            plan,
            [](std::uint32_t, std::uint32_t) {
                thread_local CountedBuffer* counted = nullptr;
                thread_buffer(counted);
                // Long enough that the helpers make some of the pieces.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            },
            [](std::uint32_t, std::uint32_t) {});
        map.run();
    }
    EXPECT_LE(CountedBuffer::alive.load(), 1) << "only the calling thread's is left";
    release_thread_buffers();
    EXPECT_EQ(CountedBuffer::alive.load(), 0);
}

struct PieceFailure : std::runtime_error {
    explicit PieceFailure(std::uint32_t k) : std::runtime_error("piece " + std::to_string(k)) {}
};

// After failures, the one thrown is the first in the source's order of the
// pieces that failed, and no piece is made again: piece 3 fails only after
// piece 5 has, so that both fail whenever helpers can be had.
TEST(OrderedMap, ReportsTheFirstFailureInTheSourcesOrderWithoutMakingPiecesAgain) {
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "source reversed" : "source in order");
        std::mutex lock;
        std::condition_variable five_failed;
        bool five = false;
        std::atomic<int> makes{0};
        OrderedMapPlan plan{40, 4, true, reversed, 1, false};
        OrderedMap map(
            plan,
            [&](std::uint32_t k, std::uint32_t) {
                ++makes;
                std::unique_lock<std::mutex> held(lock);
                if (k == 5) {
                    five = true;
                    five_failed.notify_all();
                    throw PieceFailure(5);
                }
                if (k == 3) {
                    five_failed.wait_for(held, std::chrono::seconds(5), [&] { return five; });
                    throw PieceFailure(3);
                }
            },
            [](std::uint32_t, std::uint32_t) {});
        try {
            map.run();
            ADD_FAILURE() << "no failure came through";
        } catch (const PieceFailure& e) {
            bool both = five;
            EXPECT_STREQ(e.what(), reversed && both ? "piece 5" : "piece 3");
        }
        EXPECT_LT(makes.load(), 12) << "pieces were made after the failure";
    }
}

// A failure to consume (a full disk) stops the work where it is and comes
// through unchanged.
TEST(OrderedMap, AFailureToConsumeStopsTheWork) {
    for (unsigned threads : {1u, 4u}) {
        std::atomic<int> makes{0};
        OrderedMap map(
            {100, threads, false, false, 1, false}, [&](std::uint32_t, std::uint32_t) { ++makes; },
            [](std::uint32_t first, std::uint32_t) {
                if (first == 2) throw std::runtime_error("No space left on device");
            });
        EXPECT_THROW(
            {
                try {
                    map.run();
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "No space left on device");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_LE(makes.load(), static_cast<int>(3 + 2 * threads));
    }
}

// ---------------------------------------------------------- the row order

Picture test_picture() {
    Picture picture{97, 83, {}};
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x)
            picture.pixels.push_back(x < 40 ? rgba(200, 30, 30)  // a flat area that runs compress
                                            : rgba(static_cast<std::uint8_t>(x * 5),
                                                   static_cast<std::uint8_t>(y * 3),
                                                   static_cast<std::uint8_t>(x ^ y)));
    return picture;
}

// The rows of a picture in Adam7's order: each row once, as an interlaced
// file holds its passes (rows 0, 8, 16, ..., then 4, 12, ...).
std::vector<std::uint32_t> interlaced_order(std::uint32_t height) {
    std::vector<std::uint32_t> order;
    for (auto [first, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
        for (std::uint32_t y = first; y < height; y += step) order.push_back(y);
    return order;
}

// A source of the picture's size with no file behind it, whose rows the
// callers below read from memory.
PictureSource memory_source_of(const Picture& picture) {
    static MemorySource nothing(std::span<const std::uint8_t>{});
    PictureSource source;
    source.file = &nothing;
    source.width = picture.width;
    source.height = picture.height;
    source.x_pixels_per_metre = source.y_pixels_per_metre = 2835;
    return source;
}

// A source of the picture in memory that decodes its rows into the memory
// the pipeline gives, as bytes of `pixels`, top-down, or in interlaced order
// when `interlaced`.
PictureSource decoded_source_of(const Picture& picture, StoredPixels pixels, bool interlaced) {
    PictureSource source = memory_source_of(picture);
    source.row_bytes = std::uint64_t{picture.width} * bytes_per_pixel(pixels);
    source.in_bands = false;
    DecodeRowsFn decode = [&picture, pixels, interlaced](const RowMemoryFn& place) {
        auto put = [&](std::uint32_t y) {
            std::uint8_t* out = place(y);
            for (std::uint32_t x = 0; x < picture.width; ++x) {
                Rgba c = picture.pixels[std::size_t{y} * picture.width + x];
                if (pixels == StoredPixels::rgb)
                    *out++ = c.r, *out++ = c.g, *out++ = c.b;
                else
                    *out++ = c.b, *out++ = c.g, *out++ = c.r;
                if (pixels == StoredPixels::bgra) *out++ = c.a;
            }
        };
        if (interlaced)
            for (std::uint32_t y : interlaced_order(picture.height)) put(y);
        else
            for (std::uint32_t y = 0; y < picture.height; ++y) put(y);
    };
    source.decoded = DecodedRows{pixels, decode};
    source.read_rows = reader_of_decoded(decode, pixels, picture.width, false);
    return source;
}

// A source of the picture in memory whose reader hands rows in an order of
// its own: "top-down" and "bottom-up" read bands on their own, "whole"
// hands out every row top-down whatever the band, "interlaced" every row in
// interlaced order; "short" leaves out the last row of a band.
PictureSource source_of(const Picture& picture, const std::string& order) {
    PictureSource source = memory_source_of(picture);
    source.row_bytes = std::uint64_t{picture.width} * 4;
    source.bottom_up = order == "bottom-up";
    source.in_bands = order == "top-down" || order == "bottom-up" || order == "short";
    source.read_rows = [&picture, order](RowBand band, const RowFn& take) {
        auto row = [&](std::uint32_t y) {
            take(y,
                 std::span(picture.pixels).subspan(std::size_t{y} * picture.width, picture.width));
        };
        if (order == "top-down" || order == "short") {
            std::uint32_t end = band.first + band.count - (order == "short" ? 1 : 0);
            for (std::uint32_t y = band.first; y < end; ++y) row(y);
        } else if (order == "bottom-up") {
            for (std::uint32_t y = band.first + band.count; y-- > band.first;) row(y);
        } else if (order == "whole") {
            for (std::uint32_t y = 0; y < picture.height; ++y) row(y);
        } else {
            for (std::uint32_t y : interlaced_order(picture.height)) row(y);
        }
    };
    return source;
}

// Packs one source at each depth with small pieces, so that a small picture
// goes through pieces on several threads.
Bytes pack(const PictureSource& source, const MbmOptions& options, unsigned threads,
           PieceSizes sizes) {
    std::vector<PictureSource> sources;
    std::vector<std::optional<Depth>> depths;
    for (std::optional<Depth> depth :
         {std::optional<Depth>{}, std::optional{Depth{1, ColourKind::grey}},
          std::optional{Depth{4, ColourKind::colour}}, std::optional{Depth{8, ColourKind::colour}},
          std::optional{Depth{16, ColourKind::colour}}}) {
        sources.push_back(source);
        depths.push_back(depth);
    }
    MbmPlan plan = plan_mbm(sources, depths, options);
    plan.sizes = sizes;
    MemorySink out;
    write_mbm_start(plan, out);
    for (std::size_t i = 0; i < plan.bitmaps.size(); ++i)
        write_mbm_bitmap(plan, i, sources[source_of(plan, i)], out, threads);
    write_mbm_end(plan, out);
    return out.bytes();
}

struct OptionsCase {
    std::string name;
    MbmOptions options;
};

std::vector<OptionsCase> option_cases() {
    std::optional<Depth> one = mask_depth(false), eight = mask_depth(true);
    return {{"plain", {false, std::nullopt, false}},
            {"--compress", {true, std::nullopt, false}},
            {"--dither", {false, std::nullopt, true}},
            {"--mask", {false, one, false}},
            {"--mask=8", {false, eight, false}},
            {"--compress --dither", {true, std::nullopt, true}},
            {"--compress --mask", {true, one, false}},
            {"--dither --mask=8", {false, eight, true}},
            {"--compress --dither --mask=8", {true, eight, true}}};
}

// The same pixels give the same MBM file whichever way the source hands out
// its rows, whether its rows are moved as stored bytes, read in bands or
// read whole, and on however many threads.
TEST(RowOrder, EveryWayOfHandingOutRowsPacksTheSameFile) {
    Picture picture = test_picture();
    Bytes top_down_bmp = bmp_of(picture);
    Bytes bottom_up_bmp = bottom_up_bmp_of(picture);
    auto png_of = [&](bool interlaced) {
        test_support::PngRecipe r;
        r.width = picture.width;
        r.height = picture.height;
        r.interlaced = interlaced;
        r.phys = {2835, 2835};
        for (Rgba c : picture.pixels) r.samples.insert(r.samples.end(), {c.r, c.g, c.b});
        test_support::PngBytes png = test_support::png_bytes(r);
        return Bytes(png.begin(), png.end());
    };
    Bytes png = png_of(false), adam7 = png_of(true);
    MemorySource top_down_file(top_down_bmp), bottom_up_file(bottom_up_bmp), png_file(png),
        adam7_file(adam7);

    struct SourceCase {
        std::string name;
        PictureSource source;
    };
    std::vector<SourceCase> sources = {
        {"stored, top-down", open_picture(top_down_file)},
        {"stored, bottom-up", open_picture(bottom_up_file)},
        {"bands, top-down", source_of(picture, "top-down")},
        {"bands, bottom-up", source_of(picture, "bottom-up")},
        {"read whole", source_of(picture, "whole")},
        {"decoded as 3 bytes", decoded_source_of(picture, StoredPixels::bgr, false)},
        {"decoded as 4 bytes", decoded_source_of(picture, StoredPixels::bgra, false)},
        {"decoded red first", decoded_source_of(picture, StoredPixels::rgb, false)},
        {"read whole, PNG", open_picture(png_file)},
        {"interlaced, PNG", open_picture(adam7_file)},
    };
    ASSERT_TRUE(sources[0].source.stored && sources[1].source.stored);
    ASSERT_FALSE(sources[9].source.in_bands);

    const PieceSizes small{.piece_bytes = 2048, .min_thread_bytes = 1, .fed_piece_bytes = 2048};
    for (const OptionsCase& o : option_cases()) {
        SCOPED_TRACE(o.name);
        Bytes expected = pack(sources[0].source, o.options, 1, {});
        for (const SourceCase& s : sources) {
            SCOPED_TRACE(s.name);
            EXPECT_EQ(pack(s.source, o.options, 1, {}), expected);
            // Runs start afresh at each piece, and pieces are cut by the
            // wider of the source's and the target's rows: compressed, the
            // file is the same for every order at the same cut.
            Bytes cut_small = pack(s.source, o.options, 1, small);
            EXPECT_EQ(pack(s.source, o.options, 4, small), cut_small);
            if (!o.options.compress) {
                EXPECT_EQ(cut_small, expected);
            }
        }
    }
}

// A source that breaks the promise (rows in interlaced order from a source
// read whole, rows the other way round, a row left out) is refused with a
// logic error under every option, never written out of place.
TEST(RowOrder, ASourceThatHandsOutRowsOutOfOrderIsRefused) {
    Picture picture = test_picture();
    PictureSource wrong_way = source_of(picture, "bottom-up");
    wrong_way.bottom_up = false;
    std::vector<std::pair<std::string, PictureSource>> sources = {
        {"interlaced", source_of(picture, "interlaced")},
        {"the other way", wrong_way},
        {"a row left out", source_of(picture, "short")},
        {"decoded in interlaced order", decoded_source_of(picture, StoredPixels::bgr, true)},
    };
    for (const OptionsCase& o : option_cases())
        for (const auto& [name, source] : sources)
            for (unsigned threads : {1u, 4u}) {
                SCOPED_TRACE(o.name + ", " + name + ", " + std::to_string(threads) + " threads");
                EXPECT_THROW(pack(source, o.options, threads, {2048, 1, 2048}), std::logic_error);
            }
}

}  // namespace
