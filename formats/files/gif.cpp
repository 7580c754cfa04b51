#include "files/gif.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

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
    std::vector<std::uint8_t> indexes;  // top to bottom
};

struct Animation {
    std::uint32_t width = 0, height = 0;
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
    each_row(a, f, [&](const std::uint8_t* row, std::size_t at) {
        for (std::uint32_t x = 0; x < f.width; ++x)
            if (row[x] != f.transparent) s.shown[at + x] = f.palette[row[x]];
    });
}

// ---------------------------------------------------------------- reading

// The bytes giflib asks for, read in order through a buffer: giflib asks
// for a block of at most 255 bytes at a time. A failure of the source is
// kept and thrown again once giflib has returned.
struct Stream {
    ByteReader reader;
    std::exception_ptr failure;
};

int read_stream(GifFileType* gif, GifByteType* into, int length) {
    auto* stream = static_cast<Stream*>(gif->UserData);
    auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(length), stream->reader.left()));
    try {
        if (n > 0) std::memcpy(into, stream->reader.take(n), n);
    } catch (...) {
        stream->failure = std::current_exception();
        return 0;
    }
    return static_cast<int>(n);
}

std::string frame_name(std::size_t index) { return "frame " + std::to_string(index + 1); }

std::string size_text(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// A giflib decoder reading a source from its first byte.
class Decoder {
  public:
    explicit Decoder(const ByteSource& file) : stream_{ByteReader(file, 0, file.size()), nullptr} {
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
        if (stream_.reader.left() == 0 && error != D_GIF_ERR_NOT_ENOUGH_MEM)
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

Frame read_frame(const Decoder& decoder, const Animation& a, std::uint64_t& bytes,
                 const GraphicsControlBlock& control) {
    GifFileType* gif = decoder.get();
    std::string name = frame_name(a.frames.size());
    std::string in = " in " + name;
    if (a.frames.size() == max_gif_frames)
        refuse("more than " + std::to_string(max_gif_frames) + " frames");
    decoder.check(DGifGetImageDesc(gif), in);
    const GifImageDesc& desc = gif->Image;
    Frame f;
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
    f.indexes.resize(std::size_t{f.width} * f.height);
    auto line = [&](std::uint32_t y) {
        decoder.check(
            DGifGetLine(gif, &f.indexes[std::size_t{y} * f.width], static_cast<int>(f.width)), in);
    };
    if (desc.Interlace) {
        for (int pass = 0; pass < 4; ++pass)
            for (std::uint32_t y = pass_first[pass]; y < f.height; y += pass_step[pass]) line(y);
    } else {
        for (std::uint32_t y = 0; y < f.height; ++y) line(y);
    }
    return f;
}

Animation read_gif(const ByteSource& file) {
    Decoder decoder(file);
    GifFileType* gif = decoder.get();
    Animation a;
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
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        std::string where = a.frames.empty() ? "" : " after " + frame_name(a.frames.size() - 1);
        decoder.check(DGifGetRecordType(gif, &record), where);
        if (record == TERMINATE_RECORD_TYPE) break;
        if (record == IMAGE_DESC_RECORD_TYPE) {
            a.frames.push_back(read_frame(decoder, a, bytes, control));
            control = {0, false, 0, no_transparency};  // it applies to one frame
            continue;
        }
        if (record != EXTENSION_RECORD_TYPE) decoder.check(GIF_ERROR, where);
        int code = 0;
        GifByteType* block = nullptr;
        decoder.check(DGifGetExtension(gif, &code, &block), where);
        if (code == GRAPHICS_EXT_FUNC_CODE && block) {
            if (block[0] != 4)
                refuse("broken GIF: a graphic control extension of " + std::to_string(block[0]) +
                       " bytes, not 4" + where);
            decoder.check(DGifExtensionToGCB(block[0], block + 1, &control), where);
        }
        while (block) decoder.check(DGifGetExtensionNext(gif, &block), where);
    }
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

void read_frame_rows(Shared& shared, std::size_t index, const RowFn& take) {
    std::lock_guard<std::mutex> hold(shared.lock);
    const Animation& a = shared.animation;
    Screen& s = shared.screen;
    if (s.at < 0 || static_cast<std::size_t>(s.at) > index) start(a, s);
    while (static_cast<std::size_t>(s.at) != index) advance(a, s);
    for (std::uint32_t y = 0; y < a.height; ++y)
        take(y, {&s.shown[std::size_t{y} * a.width], a.width});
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

PictureSources gif_pictures(const ByteSource& file) {
    auto shared = std::make_shared<Shared>();
    shared->animation = read_gif(file);
    const Animation& a = shared->animation;
    PictureSources pictures;
    std::vector<bool> alpha = frames_with_alpha(a);
    for (std::size_t i = 0; i < a.frames.size(); ++i) {
        pictures.push_back(
            {.file = &file,
             .width = a.width,
             .height = a.height,
             .alpha = alpha[i],
             .bottom_up = false,
             .in_bands = false,
             .row_bytes = std::uint64_t{a.width} * sizeof(Rgba),
             .read_rows = [shared, i](RowBand,
                                      const RowFn& take) { read_frame_rows(*shared, i, take); },
             .index_rows = nullptr,   // rows run top-down
             .stored = std::nullopt,  // rows are composited, never moved as bytes
             .decoded = std::nullopt});
    }
    return pictures;
}

}  // namespace mbm
