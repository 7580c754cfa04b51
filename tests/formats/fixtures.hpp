// Fixtures for the format library's tests: BMP and MBM files built byte by
// byte, and pictures read back through the library from bytes in memory.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_writer.hpp"
#include "picture.hpp"
#include "pipeline/convert.hpp"

namespace fixtures {

using mbm::Depth;
using mbm::Rgba;
using test_support::Bytes;
using test_support::get16;
using test_support::get32;
using test_support::Picture;
using test_support::put16;
using test_support::put32;
using test_support::set32;

// The threads the tests let a conversion use, so that large pictures go in bands.
constexpr unsigned test_threads = 4;

// What goes into a BMP file. Palette entries, masks and pixel data are
// written as given; fields left unset get the values that agree with the rest.
struct BmpRecipe {
    std::uint32_t header = 40;           // 12, 16, 40, 52, 56, 64, 108, 124 (or any, to refuse)
    std::int32_t width = 1, height = 1;  // a negative height runs top-down
    std::uint32_t bits = 24;
    std::uint32_t compression = 0;
    std::vector<Rgba> palette;
    std::optional<std::uint32_t> colours_used{};  // default: the palette's size
    // Red, green, blue, alpha: in the header when it has room (52 bytes and
    // more), otherwise after it for compression 3 (three masks) or 6 (four).
    std::array<std::uint32_t, 4> masks{};
    std::int32_t x_pixels_per_metre = 2835, y_pixels_per_metre = 2835;
    std::uint32_t planes = 1;
    Bytes data;  // pixel data as stored
    std::optional<std::uint32_t> offset{}, file_size{}, image_size{};
};

Bytes bmp_bytes(const BmpRecipe& recipe);

// Rows of pixel values packed as an uncompressed BMP stores them: cells of
// `bits` bits, high bits first below 8 bits, little-endian words above, each
// row padded to 32 bits. Rows in file order.
Bytes bmp_rows(std::uint32_t bits, const std::vector<std::vector<std::uint32_t>>& rows);

// A bitmap of an MBM file; `data` is stored as given after its header.
struct MbmBitmapRecipe {
    std::uint32_t width = 1, height = 1;
    std::uint32_t bits = 24, colour = 1, compression = 0;
    Bytes data;
    std::uint32_t width_twips = 15, height_twips = 15;
    std::optional<std::uint32_t> bytes{}, header_bytes{};
    std::uint32_t palette = 0;
};

// An MBM file: the file header, the bitmaps one after another, the trailer.
Bytes mbm_bytes(const std::vector<MbmBitmapRecipe>& bitmaps);

// Reads every pixel of a BMP file, or of one bitmap of an MBM file.
Picture read_bmp_picture(std::span<const std::uint8_t> bytes);
// The pixels of any picture to pack, read whole.
Picture read_source_picture(const mbm::PictureSource& source);
Picture read_mbm_picture(std::span<const std::uint8_t> bytes, std::size_t index = 0);

// The same, read a band of `rows` rows at a time, the last band first, as
// converters read bands of compressed rows that run the other way
// (read_in_bands, mbm_band_reader).
Picture read_bmp_picture_in_bands(std::span<const std::uint8_t> bytes, std::uint32_t rows);
Picture read_mbm_picture_in_bands(std::span<const std::uint8_t> bytes, std::uint32_t rows);

// The message a BMP or MBM file is refused with, read whole; "" when it reads.
std::string bmp_refusal(std::span<const std::uint8_t> bytes);
std::string mbm_refusal(std::span<const std::uint8_t> bytes);

// A file that must be refused, and a part of the reason its message gives.
struct Refusal {
    std::string name;
    Bytes file;
    std::string reason;
};

// Checks that a refusal's message gives the reason.
void expect_refused(const std::string& message, const Refusal& refusal);

// Names each case of a parameterised test by its `name`.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// A 24-bit BMP file of a picture, or a 32-bit one with an alpha mask.
Bytes bmp_of(const Picture& picture, bool alpha = false);
// A 24-bit BMP file of a picture whose rows are stored bottom-up, as most are.
Bytes bottom_up_bmp_of(const Picture& picture);

// BMP -> MBM with these depths, into a sink, or the MBM file's bytes.
void pack_into(const std::vector<Bytes>& bmps, const std::vector<std::optional<Depth>>& depths,
               mbm::ByteSink& sink, const mbm::MbmOptions& options = {},
               unsigned threads = test_threads);
Bytes to_mbm(const std::vector<Bytes>& bmps, const std::vector<std::optional<Depth>>& depths,
             const mbm::MbmOptions& options = {}, unsigned threads = test_threads);

// MBM bitmap -> BMP; the BMP file's bytes.
Bytes to_bmp(std::span<const std::uint8_t> mbm, std::size_t index, std::optional<Depth> depth);

// A sink that refuses a write past the end of what it holds: each file is
// written from its start to its end, with no gap for a file system to fill.
class InOrderSink final : public mbm::ByteSink {
  public:
    void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        std::lock_guard<std::mutex> held(lock_);
        if (offset > bytes_.size())
            throw std::logic_error("a write at " + std::to_string(offset) + " past the end at " +
                                   std::to_string(bytes_.size()));
        if (offset + bytes.size() > bytes_.size()) bytes_.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void end_at(std::uint64_t bytes) override { bytes_.resize(bytes); }
    const Bytes& bytes() const { return bytes_; }

  private:
    std::mutex lock_;
    Bytes bytes_;
};

}  // namespace fixtures
