// The BMCONV test helpers that are the same on every system: small files and
// tiny BMP pictures.
#include "helpers.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tool_test {
namespace {

void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

std::uint32_t get(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(file_path(path), std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(file_path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> list_folder(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file_path(path)))
        names.push_back(name_of(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

std::string make_bmp24(int width, int height, const std::function<Rgb(int x, int y)>& pixel) {
    std::uint32_t row_bytes = (static_cast<std::uint32_t>(width) * 3 + 3) / 4 * 4;
    std::uint32_t image_size = row_bytes * static_cast<std::uint32_t>(height);
    std::string out = "BM";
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
            Rgb c = pixel(x, y);
            out += static_cast<char>(c.b);
            out += static_cast<char>(c.g);
            out += static_cast<char>(c.r);
        }
        out.resize(start + row_bytes, '\0');
    }
    return out;
}

std::optional<Picture> read_bmp24(const std::string& bytes) {
    if (bytes.size() < 54 || bytes.compare(0, 2, "BM") != 0 || get(bytes, 28, 2) != 24 ||
        get(bytes, 30, 4) != 0)
        return std::nullopt;
    Picture picture;
    picture.width = static_cast<int>(get(bytes, 18, 4));
    auto height = static_cast<std::int32_t>(get(bytes, 22, 4));
    bool top_down = height < 0;
    picture.height = top_down ? -height : height;
    std::size_t offset = get(bytes, 10, 4);
    std::size_t row_bytes = (static_cast<std::size_t>(picture.width) * 3 + 3) / 4 * 4;
    if (offset + row_bytes * static_cast<std::size_t>(picture.height) > bytes.size())
        return std::nullopt;
    for (int y = 0; y < picture.height; ++y) {
        int stored = top_down ? y : picture.height - 1 - y;
        std::size_t row = offset + row_bytes * static_cast<std::size_t>(stored);
        for (int x = 0; x < picture.width; ++x) {
            std::size_t at = row + static_cast<std::size_t>(x) * 3;
            picture.pixels.push_back({static_cast<std::uint8_t>(bytes[at + 2]),
                                      static_cast<std::uint8_t>(bytes[at + 1]),
                                      static_cast<std::uint8_t>(bytes[at])});
        }
    }
    return picture;
}

int bmp_bit_count(const std::string& bytes) {
    return bytes.size() < 30 ? 0 : static_cast<int>(get(bytes, 28, 2));
}

}  // namespace tool_test
