#include "files/picture_source.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "files/bmp.hpp"
#include "files/gif.hpp"
#include "files/jpeg.hpp"
#include "files/mbm.hpp"
#include "files/png.hpp"
#include "files/tiff.hpp"
#include "files/webp.hpp"

namespace mbm {
namespace {

// The reader of a format whose files hold one picture each.
template <PictureSource (*open)(const ByteSource&)>
PictureSources one_picture(const ByteSource& file, unsigned) {
    return {open(file)};
}

// The reader of a format whose files are opened on one thread.
template <PictureSources (*open)(const ByteSource&)>
PictureSources on_one_thread(const ByteSource& file, unsigned) {
    return open(file);
}

constexpr std::string_view bmp_endings[] = {".BMP"};
constexpr std::string_view png_endings[] = {".PNG"};
constexpr std::string_view jpeg_endings[] = {".JPG", ".JPEG"};
constexpr std::string_view gif_endings[] = {".GIF"};
constexpr std::string_view webp_endings[] = {".WEBP"};
constexpr std::string_view tiff_endings[] = {".TIF", ".TIFF"};

// Every kind of source file, tried in this order. An MBM file is packed as
// a source of its one bitmap; its name ending is that of targets, not of
// pictures.
constexpr PictureFormat formats[] = {
    {"BMP", bmp_endings, looks_like_bmp, one_picture<bmp_picture>},
    {"MBM", {}, looks_like_mbm, one_picture<mbm_picture>},
    {"PNG", png_endings, looks_like_png, one_picture<png_picture>},
    {"JPEG", jpeg_endings, looks_like_jpeg, one_picture<jpeg_picture>},
    {"GIF", gif_endings, looks_like_gif, gif_pictures},
    {"WebP", webp_endings, looks_like_webp, on_one_thread<webp_pictures>},
    {"TIFF", tiff_endings, looks_like_tiff, on_one_thread<tiff_pictures>},
};

}  // namespace

std::span<const PictureFormat> picture_formats() { return formats; }

std::string picture_format_names(bool named) {
    std::vector<std::string_view> listed;
    for (const PictureFormat& format : formats)
        if (!named || !format.endings.empty()) listed.push_back(format.name);
    std::string names;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i > 0) names += i + 1 == listed.size() ? " or " : ", ";
        names += listed[i];
    }
    return names;
}

const PictureFormat* sniff_picture(const ByteSource& file) {
    std::uint8_t head[picture_head_bytes] = {};
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), sizeof head));
    file.read(0, {head, n});
    for (const PictureFormat& format : formats)
        if (format.looks_like({head, n})) return &format;
    return nullptr;
}

PictureSources open_pictures(const ByteSource& file, unsigned threads) {
    const PictureFormat* format = sniff_picture(file);
    if (!format) throw FormatError("not a " + picture_format_names() + " file");
    PictureSources pictures = format->open(file, threads);
    if (pictures.empty()) throw FormatError("holds no picture");
    return pictures;
}

PictureSource open_picture(const ByteSource& file) {
    PictureSources pictures = open_pictures(file);
    if (pictures.size() != 1)
        throw FormatError("holds " + std::to_string(pictures.size()) + " pictures, not one");
    return pictures.front();
}

void unpack_row(StoredPixels pixels, const std::uint8_t* row, std::span<Rgba> out, bool alpha) {
    switch (pixels) {
        case StoredPixels::bgr:
            return unpack_bgr(row, out);
        case StoredPixels::bgra:
            return unpack_bgra(row, out, alpha);
        case StoredPixels::rgb:
            for (Rgba& c : out) c = rgba(row[0], row[1], row[2]), row += 3;
            return;
    }
}

ReadRowsFn reader_of_decoded(DecodeRowsFn decode, StoredPixels pixels, std::uint32_t width,
                             bool alpha) {
    return [decode = std::move(decode), pixels, width, alpha](RowBand, const RowFn& take) {
        // Each row is decoded into the same bytes and handed out once the
        // decoder asks for the next row's place, or ends.
        std::vector<std::uint8_t> bytes(std::size_t{width} * bytes_per_pixel(pixels));
        std::vector<Rgba> row(width);
        std::optional<std::uint32_t> decoded;
        auto hand_out = [&] {
            unpack_row(pixels, bytes.data(), row, alpha);
            take(*decoded, row);
        };
        decode([&](std::uint32_t y) {
            if (decoded) hand_out();
            decoded = y;
            return bytes.data();
        });
        if (decoded) hand_out();
    };
}

void read_rows(const PictureSource& source, const RowFn& take) {
    source.read_rows({0, source.height}, take);
}

PictureSource read_in_bands(const PictureSource& source) {
    PictureSource banded = source;
    banded.read_rows = source.index_rows();
    banded.in_bands = true;
    return banded;
}

}  // namespace mbm
