#include "files/picture_source.hpp"

#include <algorithm>
#include <string>

#include "files/bmp.hpp"
#include "files/mbm.hpp"
#include "files/png.hpp"

namespace mbm {
namespace {

constexpr std::string_view bmp_extensions[] = {".BMP"};
constexpr std::string_view mbm_extensions[] = {".MBM"};
constexpr std::string_view png_extensions[] = {".PNG"};

// Every kind of source file, tried in this order.
constexpr PictureFormat formats[] = {
    {"BMP", bmp_extensions, looks_like_bmp, bmp_picture},
    {"MBM", mbm_extensions, looks_like_mbm, mbm_picture},
    {"PNG", png_extensions, looks_like_png, png_picture},
};

}  // namespace

std::span<const PictureFormat> picture_formats() { return formats; }

std::string picture_format_names() {
    std::string names;
    constexpr std::size_t count = std::size(formats);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) names += i + 1 == count ? " or " : ", ";
        names += formats[i].name;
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

PictureSource open_picture(const ByteSource& file) {
    const PictureFormat* format = sniff_picture(file);
    if (!format) throw FormatError("not a " + picture_format_names() + " file");
    return format->open(file);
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
