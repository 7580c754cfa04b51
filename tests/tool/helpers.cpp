// The BMCONV test helpers that are the same on every system: small files and
// tiny BMP pictures.
#include "helpers.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "byte_writer.hpp"

namespace tool_test {
namespace {

using test_support::Bytes;
using test_support::get16;
using test_support::get32;
using test_support::put16;
using test_support::put32;

// Writes and reads files byte for byte, and builds and parses 24-bit BMPs in memory. Contents
// travel as std::string and are copied into Bytes where header fields have to be read. make_bmp24
// and read_bmp24 are opposites and do not touch the disk themselves; tests join them through
// write_file and read_file.
Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

void write_file(const std::string& path, const std::string& bytes) {
    // Without binary mode, Windows would write each 0x0A byte as CR LF and spoil a picture.
    std::ofstream out(file_path(path), std::ios::binary);
    out << bytes;
    // A failed open is caught here too, since writing to a failed stream does nothing and leaves
    // it failed.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) { return test_support::file_contents(path); }

std::vector<std::string> list_folder(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file_path(path)))
        names.push_back(name_of(entry.path().filename()));
    // The iterator gives no fixed order. Sorting is by byte, so "PIC.MBM" comes before "pic.bmp".
    std::sort(names.begin(), names.end());
    return names;
}

std::string make_bmp24(int width, int height, const std::function<Rgba(int x, int y)>& pixel) {
    // Rows are padded to a multiple of 4 bytes: a width of 9 needs 27, and (27 + 3) / 4 * 4 gives
    // 28.
    std::uint32_t row_bytes = (static_cast<std::uint32_t>(width) * 3 + 3) / 4 * 4;
    std::uint32_t image_size = row_bytes * static_cast<std::uint32_t>(height);
    Bytes out = {'B', 'M'};
    // The pixels start after 14 bytes of file header and 40 of picture header. A 9 by 5 picture
    // has 5 * 28 = 140 bytes of rows, 194 in all.
    put32(out, 54 + image_size);
    put32(out, 0);
    put32(out, 54);
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(width));
    put32(out, static_cast<std::uint32_t>(height));
    put16(out, 1);
    put16(out, 24);
    put32(out, 0);
    put32(out, image_size);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    for (int y = height - 1; y >= 0; --y) {
        std::size_t start = out.size();
        for (int x = 0; x < width; ++x) {
            Rgba c = pixel(x, y);
            // BMP stores blue first; the alpha value is dropped.
            out.insert(out.end(), {c.b, c.g, c.r});
        }
        out.resize(start + row_bytes, 0);
    }
    return {out.begin(), out.end()};
}

std::string many_colours_bmp(int width, int height, int seed) {
    return make_bmp24(width, height, [=](int x, int y) {
        return rgba(static_cast<std::uint8_t>(x * 37 + seed), static_cast<std::uint8_t>(y * 53),
                    static_cast<std::uint8_t>(255 - x * y));
    });
}

std::optional<Picture> read_bmp24(const std::string& file) {
    Bytes bytes = bytes_of(file);
    // The size is tested first, because the fields read after it lie within the first 54 bytes.
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M' || get16(bytes, 28) != 24 ||
        get32(bytes, 30) != 0)
        return std::nullopt;
    Picture picture;
    picture.width = get32(bytes, 18);
    // A negative height marks rows stored from the top down.
    auto height = static_cast<std::int32_t>(get32(bytes, 22));
    bool top_down = height < 0;
    picture.height = static_cast<std::uint32_t>(top_down ? -height : height);
    std::size_t offset = get32(bytes, 10);
    std::size_t row_bytes = (std::size_t{picture.width} * 3 + 3) / 4 * 4;
    // A file cut short ends here, before the loops index its rows.
    if (offset + row_bytes * picture.height > bytes.size()) return std::nullopt;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        // Of 5 rows stored bottom-up, the top one (y = 0) is stored row 4.
        std::uint32_t stored = top_down ? y : picture.height - 1 - y;
        std::size_t row = offset + row_bytes * stored;
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            std::size_t at = row + std::size_t{x} * 3;
            picture.pixels.push_back(rgba(bytes[at + 2], bytes[at + 1], bytes[at]));
        }
    }
    return picture;
}

int bmp_bit_count(const std::string& file) {
    return file.size() < 30 ? 0 : static_cast<int>(get16(bytes_of(file), 28));
}

}  // namespace tool_test
