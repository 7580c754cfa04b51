#include "files/gif.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/ordered_map.hpp"
#include "pixels/row_kernels.hpp"

namespace mbm {
namespace {

constexpr std::uint8_t gif87a[] = {'G', 'I', 'F', '8', '7', 'a'};
constexpr std::uint8_t gif89a[] = {'G', 'I', 'F', '8', '9', 'a'};

constexpr Rgba transparent_black = rgba(0, 0, 0, 0);
constexpr int no_transparency = -1;  // giflib's NO_TRANSPARENT_COLOR
constexpr int dispose_background = 2, dispose_previous = 3;

// The rows of an interlaced frame come in four passes: every eighth row
// from row 0, every eighth from 4, every fourth from 2, every second from 1.
constexpr std::uint32_t pass_first[] = {0, 4, 2, 1};
constexpr std::uint32_t pass_step[] = {8, 8, 4, 2};

struct Frame {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    std::vector<Rgba> palette;  // 256 entries, black beyond the file's
    int transparent = no_transparency;
    int disposal = 0;
    // What disposal method 2 clears its rectangle to: transparent for a
    // frame with a transparent index, otherwise the logical screen's
    // background colour (of the global palette), as Pillow and libvips do.
    Rgba cleared = transparent_black;
    // Where the frame's image descriptor starts in the file, after the image
    // separator, and where its data ends (after its blocks' terminator; the
    // file's end where they are broken).
    std::uint64_t descriptor_at = 0, data_end = 0;
    std::vector<std::uint8_t> indexes;  // top to bottom
};

struct Animation {
    std::uint32_t width = 0, height = 0;
    std::uint64_t header_bytes = 0;  // the signature, the screen and the global palette
    std::vector<Frame> frames;
};

// The logical screen as it shows frame `at` (-1: before the first).
struct Screen {
    std::vector<Rgba> shown, before;
    int at = -1;
};

void start(const Animation& a, Screen& s) {
    s.shown.assign(std::size_t{a.width} * a.height, transparent_black);
    s.at = -1;
}

template <typename Each>
void each_row(const Animation& a, const Frame& f, Each each) {
    for (std::uint32_t y = 0; y < f.height; ++y)
        each(&f.indexes[std::size_t{y} * f.width], std::size_t{f.top + y} * a.width + f.left);
}

// Goes from frame s.at to the next: the disposal of the one shown, then the
// next one drawn.
void advance(const Animation& a, Screen& s) {
    if (s.at >= 0) {
        const Frame& f = a.frames[static_cast<std::size_t>(s.at)];
        if (f.disposal == dispose_background)
            each_row(a, f, [&](const std::uint8_t*, std::size_t at) {
                std::fill_n(&s.shown[at], f.width, f.cleared);
            });
        else if (f.disposal == dispose_previous)
            each_row(a, f, [&](const std::uint8_t*, std::size_t at) {
                std::copy_n(&s.before[at], f.width, &s.shown[at]);
            });
    }
    ++s.at;
    const Frame& f = a.frames[static_cast<std::size_t>(s.at)];
    if (f.disposal == dispose_previous) {
        s.before.resize(s.shown.size());
        each_row(a, f, [&](const std::uint8_t*, std::size_t at) {
            std::copy_n(&s.shown[at], f.width, &s.before[at]);
        });
    }
    // Without a transparent index every pixel is drawn, in a loop without a
    // test for it.
    const Rgba* palette = f.palette.data();
    each_row(a, f, [&](const std::uint8_t* row, std::size_t at) {
        Rgba* out = &s.shown[at];
        if (f.transparent == no_transparency)
            for (std::uint32_t x = 0; x < f.width; ++x) out[x] = palette[row[x]];
        else
            for (std::uint32_t x = 0; x < f.width; ++x)
                if (row[x] != f.transparent) out[x] = palette[row[x]];
    });
}

// ---------------------------------------------------------------- reading

// The bytes giflib asks for, read in order through a buffer: giflib asks
// for a block of at most 255 bytes at a time. A decoder of one frame reads
// the file's headers and then goes on from the frame's image descriptor: at
// the end of `reader`, reading goes on over `then`. A failure of the source
// is kept and thrown again once giflib has returned.
struct Stream {
    const ByteSource& file;
    std::optional<ByteReader> reader;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> then;  // from, to
    std::exception_ptr failure;

    // The bytes of the file after the next one read, where reading goes on.
    std::uint64_t left() const {
        return then ? reader->left() + file.size() - then->first : file.size() - reader->position();
    }
};

int read_stream(GifFileType* gif, GifByteType* into, int length) {
    auto* stream = static_cast<Stream*>(gif->UserData);
    std::size_t done = 0;
    try {
        while (done < static_cast<std::size_t>(length)) {
            if (stream->reader->left() == 0 && stream->then) {
                stream->reader.emplace(stream->file, stream->then->first, stream->then->second);
                stream->then.reset();
            }
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(
                static_cast<std::size_t>(length) - done, stream->reader->left()));
            if (n == 0) break;
            std::memcpy(into + done, stream->reader->take(n), n);
            done += n;
        }
    } catch (...) {
        stream->failure = std::current_exception();
        return 0;
    }
    return static_cast<int>(done);
}

std::string frame_name(std::size_t index) { return "frame " + std::to_string(index + 1); }

std::string size_text(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// A giflib decoder reading a source from its first byte; or its first
// `header_bytes`, then the bytes [from, to).
class Decoder {
  public:
    explicit Decoder(const ByteSource& file) : Decoder(file, file.size(), std::nullopt) {}
    Decoder(const ByteSource& file, std::uint64_t header_bytes,
            std::optional<std::pair<std::uint64_t, std::uint64_t>> then)
        : stream_{file, ByteReader(file, 0, header_bytes), then, nullptr} {
        int error = 0;
        gif_ = DGifOpen(&stream_, read_stream, &error);
        if (!gif_) fail(error, "");
    }
    ~Decoder() {
        int error = 0;
        DGifCloseFile(gif_, &error);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    GifFileType* get() const { return gif_; }
    // The offset in the file of the next byte giflib reads, before any jump.
    std::uint64_t position() const { return stream_.reader->position(); }

    // Throws for a giflib failure while reading `where` (" in frame 2",
    // " after frame 3", or empty for the file's own headers).
    void check(int result, const std::string& where) const {
        if (result != GIF_ERROR) return;
        fail(gif_->Error, where);
    }

  private:
    [[noreturn]] void fail(int error, const std::string& in) const {
        if (stream_.failure) std::rethrow_exception(stream_.failure);
        // giflib reports a short read as a missing block of the kind it read.
        if (stream_.left() == 0 && error != D_GIF_ERR_NOT_ENOUGH_MEM)
            error = D_GIF_ERR_EOF_TOO_SOON;
        switch (error) {
            case D_GIF_ERR_NOT_ENOUGH_MEM:
                throw std::bad_alloc();
            case D_GIF_ERR_READ_FAILED:
            case D_GIF_ERR_EOF_TOO_SOON:
                refuse("truncated: the file ends too early" + in);
            case D_GIF_ERR_NOT_GIF_FILE:
                refuse("not a GIF file");
            case D_GIF_ERR_IMAGE_DEFECT:
            case D_GIF_ERR_DATA_TOO_BIG:
                refuse("broken GIF: the LZW codes do not decode" + in);
            case D_GIF_ERR_WRONG_RECORD:
                refuse("broken GIF: a block of unknown type" + in);
            default: {
                // giflib has no text for some codes.
                const char* text = GifErrorString(error);
                refuse("broken GIF: " +
                       (text ? std::string(text) : "error " + std::to_string(error)) + in);
            }
        }
    }

    Stream stream_;
    GifFileType* gif_ = nullptr;
};

std::vector<Rgba> palette_of(const ColorMapObject* map) {
    std::vector<Rgba> palette(256, opaque_black);
    for (int i = 0; i < map->ColorCount && i < 256; ++i)
        palette[static_cast<std::size_t>(i)] =
            rgba(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
    return palette;
}

// Reads a frame's image descriptor and what the file says of it, and
// checks it against the limits; its pixels are decoded later.
Frame read_frame_header(const Decoder& decoder, const Animation& a, std::uint64_t& bytes,
                        const GraphicsControlBlock& control) {
    GifFileType* gif = decoder.get();
    std::string name = frame_name(a.frames.size());
    std::string in = " in " + name;
    if (a.frames.size() == max_gif_frames)
        refuse("more than " + std::to_string(max_gif_frames) + " frames");
    Frame f;
    f.descriptor_at = decoder.position();
    decoder.check(DGifGetImageDesc(gif), in);
    const GifImageDesc& desc = gif->Image;
    if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0)
        refuse(name + " is empty");
    f.left = static_cast<std::uint32_t>(desc.Left);
    f.top = static_cast<std::uint32_t>(desc.Top);
    f.width = static_cast<std::uint32_t>(desc.Width);
    f.height = static_cast<std::uint32_t>(desc.Height);
    if (std::uint64_t{f.left} + f.width > a.width || std::uint64_t{f.top} + f.height > a.height)
        refuse(name + " (" + size_text(f.width, f.height) + " at " + std::to_string(f.left) + ", " +
               std::to_string(f.top) + ") goes beyond the logical screen of " +
               size_text(a.width, a.height));
    bytes += std::uint64_t{f.width} * f.height;
    if (bytes > max_gif_bytes)
        refuse("its frames' pixels take more than the " + std::to_string(max_gif_bytes >> 20) +
               " MiB allowed");
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map) refuse(name + " has no colour table");
    f.palette = palette_of(map);
    f.transparent = control.TransparentColor;
    f.disposal = control.DisposalMode;
    if (f.transparent == no_transparency && gif->SColorMap &&
        gif->SBackGroundColor < gif->SColorMap->ColorCount)
        f.cleared = palette_of(gif->SColorMap)[static_cast<std::size_t>(gif->SBackGroundColor)];
    return f;
}

// Passes over a frame's LZW data, block by block, without decoding it.
void skip_frame_data(const Decoder& decoder, const std::string& in) {
    int code_size = 0;
    GifByteType* block = nullptr;
    decoder.check(DGifGetCode(decoder.get(), &code_size, &block), in);
    while (block) decoder.check(DGifGetCodeNext(decoder.get(), &block), in);
}

// Decodes frame `index`'s palette indexes with a decoder of its own, which
// reads the file's headers and then the frame from its image descriptor:
// giflib starts each frame's LZW decoding afresh, so this gives what one
// decoder reading the file from its start would, failures included.
void decode_frame(const ByteSource& file, const Animation& a, std::size_t index, Frame& f) {
    std::string in = " in " + frame_name(index);
    Decoder decoder(file, a.header_bytes, std::pair{f.descriptor_at, f.data_end});
    GifFileType* gif = decoder.get();
    decoder.check(DGifGetImageDesc(gif), in);
    f.indexes.resize(std::size_t{f.width} * f.height);
    auto line = [&](std::uint32_t y) {
        decoder.check(
            DGifGetLine(gif, &f.indexes[std::size_t{y} * f.width], static_cast<int>(f.width)), in);
    };
    if (gif->Image.Interlace) {
        for (int pass = 0; pass < 4; ++pass)
            for (std::uint32_t y = pass_first[pass]; y < f.height; y += pass_step[pass]) line(y);
    } else {
        for (std::uint32_t y = 0; y < f.height; ++y) line(y);
    }
}

// Frames are decoded on several threads, each given at least this many
// pixels: starting a thread for fewer would cost more than it saves.
constexpr std::uint64_t min_thread_pixels = std::uint64_t{1} << 16;

// Decodes every frame's pixels, on up to `threads` threads. Of the frames
// that fail, the first one's failure is thrown, as reading the file in
// order would have met it.
void decode_frames(const ByteSource& file, Animation& a, std::uint64_t pixels, unsigned threads) {
    if (a.frames.empty()) return;
    OrderedMapPlan plan;
    plan.pieces = static_cast<std::uint32_t>(a.frames.size());
    plan.threads = threads_for(pixels, a.frames.size(), threads,
                               PieceSizes{.min_thread_bytes = min_thread_pixels});
    plan.heavy = true;
    OrderedMap map(
        plan, [&](std::uint32_t k, std::uint32_t) { decode_frame(file, a, k, a.frames[k]); },
        [](std::uint32_t, std::uint32_t) {});
    map.run();
}

// Reads the file's structure in order, every frame's header and the blocks
// of its data, checking the limits; then decodes the frames. A failure in
// the structure is thrown once the frames before it are decoded, unless
// one of them fails first.
Animation read_gif(const ByteSource& file, unsigned threads) {
    Decoder decoder(file);
    GifFileType* gif = decoder.get();
    Animation a;
    a.header_bytes = decoder.position();
    if (gif->SWidth <= 0 || gif->SHeight <= 0) refuse("its logical screen is empty");
    a.width = static_cast<std::uint32_t>(gif->SWidth);
    a.height = static_cast<std::uint32_t>(gif->SHeight);
    std::uint64_t screen_bytes = std::uint64_t{a.width} * a.height * sizeof(Rgba) * 2;
    if (a.width > max_side || a.height > max_side || screen_bytes > max_gif_bytes / 4)
        refuse("a logical screen of " + size_text(a.width, a.height) +
               " pixels is more than the largest taken, " +
               std::to_string(max_gif_bytes / 4 / 2 / sizeof(Rgba)) + " pixels");
    GraphicsControlBlock control{0, false, 0, no_transparency};
    std::uint64_t bytes = 0;
    std::exception_ptr broken;
    try {
        for (;;) {
            GifRecordType record = UNDEFINED_RECORD_TYPE;
            std::string where = a.frames.empty() ? "" : " after " + frame_name(a.frames.size() - 1);
            decoder.check(DGifGetRecordType(gif, &record), where);
            if (record == TERMINATE_RECORD_TYPE) break;
            if (record == IMAGE_DESC_RECORD_TYPE) {
                a.frames.push_back(read_frame_header(decoder, a, bytes, control));
                control = {0, false, 0, no_transparency};  // it applies to one frame
                Frame& f = a.frames.back();
                f.data_end = file.size();
                skip_frame_data(decoder, " in " + frame_name(a.frames.size() - 1));
                f.data_end = decoder.position();
                continue;
            }
            if (record != EXTENSION_RECORD_TYPE) decoder.check(GIF_ERROR, where);
            int code = 0;
            GifByteType* block = nullptr;
            decoder.check(DGifGetExtension(gif, &code, &block), where);
            if (code == GRAPHICS_EXT_FUNC_CODE && block) {
                if (block[0] != 4)
                    refuse("broken GIF: a graphic control extension of " +
                           std::to_string(block[0]) + " bytes, not 4" + where);
                decoder.check(DGifExtensionToGCB(block[0], block + 1, &control), where);
            }
            while (block) decoder.check(DGifGetExtensionNext(gif, &block), where);
        }
    } catch (...) {
        broken = std::current_exception();
    }
    decode_frames(file, a, bytes, threads);
    if (broken) std::rethrow_exception(broken);
    if (a.frames.empty()) refuse("it holds no frame");
    return a;
}

// A frame's picture, made and handed out row by row; frames read in order
// are each composited once. One file's frames share the screen.
struct Shared {
    Animation animation;
    std::mutex lock;
    Screen screen;
};

// The rows of a frame's picture as blue, green and red bytes, or with alpha
// as blue, green, red and alpha bytes (the screen's own layout), each into
// the place `place` gives for it.
void decode_frame_rows(Shared& shared, std::size_t index, bool alpha, const RowMemoryFn& place) {
    static const RowBytesFn to_bgr = bgra_to_mbm_row(Depth{24, ColourKind::colour}, false);
    std::lock_guard<std::mutex> hold(shared.lock);
    const Animation& a = shared.animation;
    Screen& s = shared.screen;
    if (s.at < 0 || static_cast<std::size_t>(s.at) > index) start(a, s);
    while (static_cast<std::size_t>(s.at) != index) advance(a, s);
    for (std::uint32_t y = 0; y < a.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(&s.shown[std::size_t{y} * a.width]);
        std::uint8_t* out = place(y);
        if (alpha)
            std::memcpy(out, row, std::size_t{a.width} * sizeof(Rgba));
        else
            to_bgr(row, a.width, {out, std::size_t{a.width} * 3});
    }
}

}  // namespace

bool looks_like_gif(std::span<const std::uint8_t> head) {
    auto is = [&](const std::uint8_t(&signature)[6]) {
        return head.size() >= 6 && std::equal(signature, signature + 6, head.begin());
    };
    return is(gif87a) || is(gif89a);
}

namespace {

// Whether the screen of each frame has pixels that are not opaque. Without a
// transparent index anywhere and with a first frame that covers the screen
// and is not disposed of by restoring the empty screen before it, none has
// (disposal method 2 then clears to the opaque background colour, method 3
// restores an opaque screen); otherwise the frames are composited once to see.
std::vector<bool> frames_with_alpha(const Animation& a) {
    const Frame& first = a.frames.front();
    bool covered =
        first.width == a.width && first.height == a.height && first.disposal != dispose_previous;
    if (covered && std::none_of(a.frames.begin(), a.frames.end(), [](const Frame& f) {
            return f.transparent != no_transparency || f.cleared.a != 255;
        }))
        return std::vector<bool>(a.frames.size(), false);
    std::vector<bool> alpha;
    Screen screen;
    start(a, screen);
    for (std::size_t i = 0; i < a.frames.size(); ++i) {
        advance(a, screen);
        alpha.push_back(std::any_of(screen.shown.begin(), screen.shown.end(),
                                    [](Rgba c) { return c.a != 255; }));
    }
    return alpha;
}

}  // namespace

PictureSources gif_pictures(const ByteSource& file, unsigned threads) {
    auto shared = std::make_shared<Shared>();
    shared->animation = read_gif(file, threads);
    const Animation& a = shared->animation;
    PictureSources pictures;
    std::vector<bool> alpha = frames_with_alpha(a);
    for (std::size_t i = 0; i < a.frames.size(); ++i) {
        bool with_alpha = alpha[i];
        StoredPixels pixels = with_alpha ? StoredPixels::bgra : StoredPixels::bgr;
        DecodeRowsFn decode = [shared, i, with_alpha](const RowMemoryFn& place) {
            decode_frame_rows(*shared, i, with_alpha, place);
        };
        pictures.push_back({.file = &file,
                            .width = a.width,
                            .height = a.height,
                            .alpha = with_alpha,
                            .bottom_up = false,
                            .in_bands = false,
                            .row_bytes = std::uint64_t{a.width} * bytes_per_pixel(pixels),
                            .read_rows = reader_of_decoded(decode, pixels, a.width, with_alpha),
                            .index_rows = nullptr,   // rows run top-down
                            .stored = std::nullopt,  // rows are composited, never moved as bytes
                            .decoded = DecodedRows{pixels, decode}});
    }
    return pictures;
}

}  // namespace mbm
