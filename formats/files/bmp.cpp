#include "files/bmp.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "bytes/byte_io.hpp"
#include "bytes/little_endian.hpp"
#include "files/bmp_headers.hpp"
#include "files/mbm.hpp"

namespace mbm {
namespace {

using namespace bmp_headers;

// A file-size field more than this many times the file's size is refused.
constexpr std::uint64_t most_size_factor = 16;

std::int32_t i32(const std::uint8_t* p) { return static_cast<std::int32_t>(le32(p)); }

// Checks the compression against the depth and says how the pixels are
// coded. OS/2 headers (16 and 64 bytes) use 3 for Huffman and 4 for RLE24.
BmpCoding coding_of(std::uint32_t header, std::uint32_t compression, std::uint32_t bits) {
    bool os2 = header == os2_short_header_bytes || header == os2_header_bytes;
    switch (compression) {
        case bi_rgb:
            if (bits == 24) return BmpCoding::bgr;
            return bits <= 8 ? BmpCoding::indexed : BmpCoding::bit_fields;
        case bi_rle8:
            if (bits != 8)
                refuse("RLE8 compression with " + std::to_string(bits) + " bits per pixel");
            return BmpCoding::rle8;
        case bi_rle4:
            if (bits != 4)
                refuse("RLE4 compression with " + std::to_string(bits) + " bits per pixel");
            return BmpCoding::rle4;
        case bi_bitfields:
        case bi_alphabitfields:
            if (compression == bi_bitfields && (os2 || bits == 1))
                refuse("Huffman compression is not supported");
            if (bits != 16 && bits != 32)
                refuse("bit fields with " + std::to_string(bits) + " bits per pixel");
            return BmpCoding::bit_fields;
        case bi_jpeg:
            if (os2 || bits == 24) refuse("RLE24 compression is not supported");
            refuse("holds a JPEG picture, which is not supported");
        case bi_png:
            refuse("holds a PNG picture, which is not supported");
        default:
            refuse("unknown compression " + std::to_string(compression));
    }
}

BitField field_of(std::uint32_t mask, std::uint32_t bits) {
    if (bits == 16 && mask > 0xFFFF)
        refuse("bit-field mask " + hex(mask) + " does not fit in 16 bits");
    if (mask == 0) return {};
    std::uint32_t shift = static_cast<std::uint32_t>(std::countr_zero(mask));
    std::uint32_t width = static_cast<std::uint32_t>(std::popcount(mask));
    if ((std::uint64_t{mask} >> shift) != (std::uint64_t{1} << width) - 1)
        refuse("bit-field mask " + hex(mask) + " is not one run of bits");
    return {mask, shift, width};
}

// Reads the bit fields of 16- and 32-bit pixels: from the header when it has
// room for them (52 bytes and more), otherwise from just after it; `extra` is
// set to the bytes they take there.
std::array<BitField, 4> fields_of(const std::uint8_t* head, std::uint32_t header,
                                  std::uint32_t compression, std::uint32_t bits,
                                  std::uint32_t& extra) {
    Masks masks{};
    extra = 0;
    if (compression == bi_rgb) {
        masks = bits == 16 ? masks_x555 : masks_x888;
    } else {
        bool in_header = header >= v2_header_bytes;
        const std::uint8_t* at =
            head + file_header_bytes + (in_header ? info_field::masks : header);
        std::uint32_t count =
            header >= v3_header_bytes || (!in_header && compression == bi_alphabitfields) ? 4 : 3;
        if (!in_header) extra = mask_bytes_each * count;
        for (std::uint32_t i = 0; i < count; ++i) masks[i] = le32(at + mask_bytes_each * i);
    }
    std::array<BitField, 4> fields;
    for (int i = 0; i < 4; ++i) fields[i] = field_of(masks[i], bits);
    if (masks[0] == 0 || masks[1] == 0 || masks[2] == 0)
        refuse("a red, green or blue bit-field mask is 0");
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if (masks[i] & masks[j])
                refuse("bit-field masks " + hex(masks[i]) + " and " + hex(masks[j]) + " overlap");
    return fields;
}

std::uint32_t resolution(std::int32_t pixels_per_metre) {
    if (pixels_per_metre < 0 || pixels_per_metre > std::int64_t{max_pixels_per_metre})
        refuse("a resolution of " + std::to_string(pixels_per_metre) +
               " pixels per metre is not plausible");
    return static_cast<std::uint32_t>(pixels_per_metre);
}

// Refuses a palette index of row y that lies past the palette.
void check_in_palette(const BmpInfo& info, std::uint32_t index, std::uint32_t y) {
    if (index >= info.palette.size())
        refuse("row " + std::to_string(y) + " uses colour " + std::to_string(index) +
               ", past the palette of " + std::to_string(info.palette.size()) + " colours");
}

// Reads the rows of a band of uncompressed data, turning each into pixels
// with decode(bytes, y, pixels).
template <typename Decode>
void read_plain_rows(const ByteSource& file, const BmpInfo& info, RowBand band, const RowFn& take,
                     Decode decode) {
    std::uint64_t row = row_bytes(info.width, info.bits);
    std::uint64_t start = info.data_offset + row * band.first;
    ByteReader in(file, start, start + row * band.count);
    std::vector<Rgba> pixels(info.width);
    for (std::uint32_t i = band.first; i < band.first + band.count; ++i) {
        std::uint32_t y = info.top_down ? i : info.height - 1 - i;
        decode(in.take(row), y, std::span<Rgba>(pixels));
        take(y, pixels);
    }
}

void read_indexed_rows(const ByteSource& file, const BmpInfo& info, RowBand band,
                       const RowFn& take) {
    std::uint32_t bits = info.bits;
    std::uint32_t mask = (1u << bits) - 1;
    std::uint32_t colours = static_cast<std::uint32_t>(info.palette.size());
    read_plain_rows(file, info, band, take,
                    [&](const std::uint8_t* p, std::uint32_t y, std::span<Rgba> pixels) {
                        for (std::uint32_t x = 0; x < info.width; ++x) {
                            std::uint32_t at = x * bits;
                            std::uint32_t index = p[at / 8] >> (8 - bits - at % 8) & mask;
                            if (index >= colours) check_in_palette(info, index, y);
                            pixels[x] = info.palette[index];
                        }
                    });
}

void read_field_rows(const ByteSource& file, const BmpInfo& info, RowBand band, const RowFn& take) {
    if (in_pixel_order(info))
        return read_plain_rows(file, info, band, take,
                               [&](const std::uint8_t* p, std::uint32_t, std::span<Rgba> pixels) {
                                   unpack_bgra(p, pixels, info.alpha);
                               });
    // Fields of up to 8 bits go through a table each; wider ones are rounded
    // one by one.
    std::array<std::array<std::uint8_t, 256>, 4> scale{};
    for (int c = 0; c < 4; ++c)
        if (info.fields[c].bits >= 1 && info.fields[c].bits <= 8)
            for (std::uint32_t v = 0; v < (1u << info.fields[c].bits); ++v)
                scale[c][v] = widen(v, info.fields[c].bits);
    auto channel = [&](int c, std::uint32_t word) {
        const BitField& f = info.fields[c];
        std::uint32_t v = (word & f.mask) >> f.shift;
        return f.bits <= 8 ? scale[c][v] : widen(v, f.bits);
    };
    std::uint32_t bytes = info.bits / 8;
    read_plain_rows(file, info, band, take,
                    [&](const std::uint8_t* p, std::uint32_t, std::span<Rgba> pixels) {
                        for (Rgba& c : pixels) {
                            std::uint32_t word = bytes == 2 ? le16(p) : le32(p);
                            p += bytes;
                            c = rgba(channel(0, word), channel(1, word), channel(2, word),
                                     info.alpha ? channel(3, word) : std::uint8_t{255});
                        }
                    });
}

// RLE8 and RLE4: pairs of a count and a value, or escapes after a 0 count:
// 0 end of line, 1 end of bitmap, 2 a move right and up, 3 and more that many
// pixels as they are. Rows run bottom-up; pixels that no run sets are black.
// A run may go on into the row's padding, up to the row's stored width in
// pixels, as some writers encode the padding too; those pixels are dropped.
//
// Decoding can start at any state between two codes that a first pass met
// (see rle_band_reader) and go on to `end`, where that pass found the rows
// wanted complete; by default it runs over the whole data. With `marks`,
// marks[i] is set to the state at the first code that lies on line i or
// past it. Without `take` it only checks the data, handing out no rows.
struct RleState {
    std::uint64_t offset = 0;       // of the next code, from the start of the data
    std::uint32_t line = 0, x = 0;  // line counts from the bottom
};
void read_rle_rows(const ByteSource& file, const BmpInfo& info, const RowFn* take,
                   RleState from = {},
                   std::uint64_t end = std::numeric_limits<std::uint64_t>::max(),
                   std::vector<RleState>* marks = nullptr) {
    bool four = info.coding == BmpCoding::rle4;
    std::uint32_t width = info.width, height = info.height;
    auto padded = static_cast<std::uint32_t>(row_bytes(width, info.bits) * 8 / info.bits);
    end = std::min(end, info.data_bytes);
    ByteReader in(file, info.data_offset + from.offset, info.data_offset + end);
    std::vector<Rgba> pixels(padded, opaque_black);
    std::span<const Rgba> row = std::span(pixels).first(width);
    std::uint32_t line = from.line, x = from.x;

    auto top_row = [&] { return height - 1 - line; };
    auto end_line = [&] {
        if (take) {
            (*take)(top_row(), row);
            std::fill(pixels.begin(), pixels.end(), opaque_black);
        }
        ++line;
        x = 0;
    };
    auto room_for = [&](std::uint32_t n) {
        if (line >= height) refuse("compressed data goes past the last row");
        if (n > padded - x)
            refuse("compressed row " + std::to_string(top_row()) +
                   " runs past the right edge and the row's padding");
    };
    auto set = [&](std::uint32_t index) {
        if (index >= info.palette.size()) check_in_palette(info, index, top_row());
        pixels[x++] = info.palette[index];
    };

    while (in.left() >= 2) {
        if (marks)
            while (marks->size() <= line && marks->size() < height)
                marks->push_back({in.position() - info.data_offset, line, x});
        const std::uint8_t* pair = in.take(2);
        std::uint32_t count = pair[0], value = pair[1];
        if (count > 0) {
            room_for(count);
            // Checking alone needs only the run's one or two values.
            std::uint32_t set_here = take ? count : std::min(count, 2u);
            for (std::uint32_t k = 0; k < set_here; ++k)
                set(four ? (k % 2 == 0 ? value >> 4 : value & 15) : value);
            x += count - set_here;
        } else if (value == 0) {
            if (line >= height) refuse("compressed data goes past the last row");
            end_line();
        } else if (value == 1) {
            while (line < height) end_line();
            return;
        } else if (value == 2) {
            const std::uint8_t* move = in.take(2);
            std::uint32_t right = move[0], up = move[1];
            // A move may land just past the last row (some writers end so),
            // where nothing but the end of the bitmap may follow: every code
            // that sets a pixel or ends a line is refused there.
            if (line >= height || up > height - line || std::uint64_t{x} + right > padded)
                refuse("a move in the compressed data leaves the picture");
            std::uint32_t to_x = x + right;
            for (std::uint32_t k = 0; k < up; ++k) end_line();
            x = to_x;
        } else {
            room_for(value);
            std::uint32_t bytes = four ? (value + 1) / 2 : value;
            const std::uint8_t* p = in.take(bytes + bytes % 2);
            for (std::uint32_t k = 0; k < value; ++k)
                set(four ? (k % 2 == 0 ? p[k / 2] >> 4 : p[k / 2] & 15) : p[k]);
        }
    }
    if (end < info.data_bytes) return;  // a band, which the first pass found complete
    // Data that ends without an end-of-bitmap code is complete only if every
    // pixel has been set.
    if (line + 1 < height || (line + 1 == height && x < width))
        refuse("truncated: the compressed data ends before the last row");
    if (line < height) end_line();
}

// Reads all the RLE data once, checking it, and returns a reader of bands of
// picture rows (numbered from the top) that decodes each band's lines from
// the state at its first one. Lines that no code lies on (passed by a move,
// or after the end of the bitmap) are black.
ReadRowsFn rle_band_reader(const ByteSource& file, const BmpInfo& info) {
    auto marks = std::make_shared<std::vector<RleState>>();
    read_rle_rows(file, info, nullptr, {}, std::numeric_limits<std::uint64_t>::max(), marks.get());
    marks->resize(info.height, RleState{info.data_bytes, info.height, 0});
    return [&file, info, marks = std::shared_ptr<const std::vector<RleState>>(std::move(marks))](
               RowBand band, const RowFn& take) {
        std::uint32_t first = info.height - band.first - band.count, stop = first + band.count;
        const RleState& from = (*marks)[first];
        std::vector<Rgba> black(from.line > first ? info.width : 0, opaque_black);
        for (std::uint32_t line = first; line < std::min(from.line, stop); ++line)
            take(info.height - 1 - line, black);
        if (from.line >= stop) return;
        std::uint64_t end = stop < info.height ? (*marks)[stop].offset : info.data_bytes;
        RowFn in_band = [&](std::uint32_t y, std::span<const Rgba> row) {
            if (y >= band.first) take(y, row);  // past the band's last line
        };
        read_rle_rows(file, info, &in_band, from, end);
    };
}

// Whether any pixel of uncompressed 32-bit data has a non-zero fourth byte.
// Such a byte holds alpha, as browsers take it; when all are zero the picture
// is opaque. Stops at the first block that has one.
bool fourth_bytes_set(const ByteSource& file, const BmpInfo& info) {
    constexpr std::size_t block = std::size_t{1} << 20;  // a whole number of pixels
    ByteReader in(file, info.data_offset, info.data_offset + info.data_bytes);
    while (in.left() > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block, in.left()));
        const std::uint8_t* p = in.take(n);
        std::uint32_t any = 0;  // every pixel or-ed together
        for (std::size_t i = 0; i + 4 <= n; i += 4) {
            std::uint32_t word;
            std::memcpy(&word, p + i, 4);
            any |= word;
        }
        std::uint8_t bytes[4];
        std::memcpy(bytes, &any, 4);
        if (bytes[3] != 0) return true;
    }
    return false;
}

bool is_compressed(const BmpInfo& info) {
    return info.coding == BmpCoding::rle8 || info.coding == BmpCoding::rle4;
}

// The fields of the file header and the info header, as stored.
struct StoredHeader {
    std::uint32_t stated_size = 0;  // the file's size as the header gives it
    std::uint64_t offset = 0;       // of the pixel data
    std::uint32_t header = 0;       // the info header's size
    std::int64_t width = 0, height = 0;
    std::uint32_t planes = 0, bits = 0, compression = bi_rgb, image_bytes = 0, colours = 0;
    std::int32_t x_resolution = 0, y_resolution = 0;
};

// Takes the fields out of the first bytes of the file, checking only that it
// is a BMP file with a header of a known size that it holds whole.
StoredHeader stored_header(const std::array<std::uint8_t, head_bytes>& head, std::uint64_t size) {
    if (size < 2 || !std::equal(head.begin(), head.begin() + 2, signature_bytes))
        refuse("not a BMP file");
    if (size < file_header_bytes + 4) refuse("truncated: the file ends inside its header");
    StoredHeader s;
    s.stated_size = le32(&head[file_field::file_size]);
    s.offset = le32(&head[file_field::data_offset]);
    s.header = le32(&head[file_header_bytes + info_field::header_size]);
    if (std::find(std::begin(header_sizes), std::end(header_sizes), s.header) ==
        std::end(header_sizes))
        refuse("unknown BMP header size " + std::to_string(s.header));
    if (file_header_bytes + s.header > size) refuse("truncated: the file ends inside its header");

    const std::uint8_t* h = &head[file_header_bytes];
    if (s.header == core_header_bytes) {
        s.width = le16(h + core_field::width), s.height = le16(h + core_field::height);
        s.planes = le16(h + core_field::planes), s.bits = le16(h + core_field::bits);
        return s;
    }
    s.width = i32(h + info_field::width), s.height = i32(h + info_field::height);
    s.planes = le16(h + info_field::planes), s.bits = le16(h + info_field::bits);
    if (s.header >= info_header_bytes) {
        s.compression = le32(h + info_field::compression);
        s.image_bytes = le32(h + info_field::image_bytes);
        s.x_resolution = i32(h + info_field::x_pixels_per_metre);
        s.y_resolution = i32(h + info_field::y_pixels_per_metre);
        s.colours = le32(h + info_field::colours);
    }
    return s;
}

// Checks the planes, depth, coding, sides and resolution of the picture.
BmpInfo picture_info(const StoredHeader& s, std::uint64_t size) {
    if (s.planes != 1) refuse(std::to_string(s.planes) + " planes, where BMP files have 1");
    if (s.compression == bi_jpeg || s.compression == bi_png)
        coding_of(s.header, s.compression, s.bits);
    if (s.bits == 64) refuse("64 bits per pixel is not supported");
    if (s.bits != 1 && s.bits != 2 && s.bits != 4 && s.bits != 8 && s.bits != 16 && s.bits != 24 &&
        s.bits != 32)
        refuse(std::to_string(s.bits) + " bits per pixel is not a BMP depth");
    BmpInfo info;
    info.bits = s.bits;
    info.coding = coding_of(s.header, s.compression, s.bits);
    if (s.width <= 0) refuse("a width of " + std::to_string(s.width) + " pixels");
    if (s.height == 0) refuse("a height of 0 pixels");
    info.top_down = s.height < 0;
    std::int64_t height = s.height < 0 ? -s.height : s.height;
    if (s.width > max_side || height > max_side)
        refuse(std::to_string(s.width) + " x " + std::to_string(height) +
               " pixels is more than the largest picture taken, " + std::to_string(max_side) +
               " x " + std::to_string(max_side));
    info.width = static_cast<std::uint32_t>(s.width);
    info.height = static_cast<std::uint32_t>(height);
    if (info.top_down && is_compressed(info)) refuse("compressed rows cannot run top-down");
    info.x_pixels_per_metre = resolution(s.x_resolution);
    info.y_pixels_per_metre = resolution(s.y_resolution);
    // Writers get the file size and the image size wrong and readers ignore
    // them: what counts is that the pixels are there. A size far beyond the
    // file's is garbage in the header rather than a writer's slip.
    auto check_size = [&](const char* field, std::uint32_t stated) {
        if (stated / most_size_factor > size)
            refuse(std::string("its header gives ") + field + std::to_string(stated) +
                   " bytes, more than " + std::to_string(most_size_factor) + " times the file's " +
                   std::to_string(size));
    };
    check_size("a size of ", s.stated_size);
    check_size("an image size of ", s.image_bytes);
    return info;
}

// Reads the palette of a picture of up to 8 bits per pixel, which lies
// between the headers and the pixel data; none for deeper ones. Also checks
// that the pixel data starts after the headers and inside the file.
std::vector<Rgba> read_palette(const ByteSource& file, const StoredHeader& s,
                               std::uint64_t palette_start, std::uint64_t size) {
    if (palette_start > size) refuse("truncated: the file ends inside its header");
    if (s.offset < palette_start)
        refuse("its pixel data offset " + std::to_string(s.offset) + " lies inside the headers");
    if (s.offset > size)
        refuse("truncated: its pixel data offset " + std::to_string(s.offset) +
               " lies past the end of the file");
    std::uint32_t entry = s.header == core_header_bytes ? 3 : 4;
    std::uint64_t room = (s.offset - palette_start) / entry;
    if (s.colours > room)
        refuse("a palette of " + std::to_string(s.colours) +
               " colours does not fit before the pixel data");
    std::vector<Rgba> palette;
    if (s.bits > 8) return palette;
    std::uint64_t count = std::min<std::uint64_t>(s.colours ? s.colours : room, 1u << s.bits);
    if (count == 0) refuse("no palette");
    std::vector<std::uint8_t> entries(count * entry);
    file.read(palette_start, entries);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &entries[i * entry];
        palette.push_back(rgba(p[2], p[1], p[0]));
    }
    return palette;
}

// The bytes of pixel data: as the header gives them for compressed data (or
// the rest of the file), the rows' size for uncompressed data, which must
// all be there.
std::uint64_t data_bytes(const BmpInfo& info, const StoredHeader& s, std::uint64_t size) {
    // An image size past the end of the file is a writer's mistake, as the
    // file size is: compressed data then runs to the end of the file, where
    // the reader refuses it if it is cut short.
    if (is_compressed(info))
        return s.image_bytes ? std::min<std::uint64_t>(s.image_bytes, size - s.offset)
                             : size - s.offset;
    std::uint64_t bytes = row_bytes(info.width, info.bits) * info.height;
    if (bytes > size - s.offset)
        refuse("truncated: " + std::to_string(info.width) + " x " + std::to_string(info.height) +
               " pixels need " + std::to_string(bytes) + " bytes, the file has " +
               std::to_string(size - s.offset) + " after offset " + std::to_string(s.offset));
    return bytes;
}

}  // namespace

BmpInfo read_bmp_info(const ByteSource& file) {
    std::uint64_t size = file.size();
    std::array<std::uint8_t, head_bytes> head{};
    file.read(0,
              {head.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, head_bytes))});
    StoredHeader stored = stored_header(head, size);
    BmpInfo info = picture_info(stored, size);

    std::uint32_t mask_bytes = 0;
    if (info.coding == BmpCoding::bit_fields) {
        info.fields =
            fields_of(head.data(), stored.header, stored.compression, stored.bits, mask_bytes);
        info.alpha = info.fields[3].bits > 0;
    }
    std::uint64_t palette_start = file_header_bytes + stored.header + mask_bytes;
    info.palette = read_palette(file, stored, palette_start, size);
    info.data_offset = stored.offset;
    info.data_bytes = data_bytes(info, stored, size);
    if (stored.bits == 32 && stored.compression == bi_rgb && fourth_bytes_set(file, info)) {
        info.fields[3] = field_of(masks_8888[3], 32);
        info.alpha = true;
    }
    return info;
}

bool can_read_in_bands(const BmpInfo& info) { return !is_compressed(info); }

bool in_pixel_order(const BmpInfo& info) {
    return info.coding == BmpCoding::bit_fields && info.bits == 32 &&
           info.fields[0].mask == 0xFF0000 && info.fields[1].mask == 0xFF00 &&
           info.fields[2].mask == 0xFF && (!info.alpha || info.fields[3].mask == 0xFF000000);
}

void read_bmp_rows(const ByteSource& file, const BmpInfo& info, RowBand band, const RowFn& take) {
    switch (info.coding) {
        case BmpCoding::indexed:
            return read_indexed_rows(file, info, band, take);
        case BmpCoding::rle8:
        case BmpCoding::rle4:
            return read_rle_rows(file, info, &take);
        case BmpCoding::bgr:
            return read_plain_rows(file, info, band, take,
                                   [](const std::uint8_t* p, std::uint32_t,
                                      std::span<Rgba> pixels) { unpack_bgr(p, pixels); });
        case BmpCoding::bit_fields:
            return read_field_rows(file, info, band, take);
    }
}

bool looks_like_bmp(std::span<const std::uint8_t> head) {
    return head.size() >= 2 && std::equal(head.begin(), head.begin() + 2, signature_bytes);
}

PictureSource bmp_picture(const ByteSource& file) {
    BmpInfo info = read_bmp_info(file);
    PictureSource source;
    source.file = &file;
    source.width = info.width;
    source.height = info.height;
    source.alpha = info.alpha;
    source.x_pixels_per_metre = info.x_pixels_per_metre;
    source.y_pixels_per_metre = info.y_pixels_per_metre;
    source.bottom_up = !info.top_down;
    source.in_bands = can_read_in_bands(info);
    source.row_bytes = row_bytes(info.width, info.bits);
    if (info.coding == BmpCoding::bgr)
        source.stored = StoredRows{StoredPixels::bgr, info.data_offset};
    else if (in_pixel_order(info))
        source.stored = StoredRows{StoredPixels::bgra, info.data_offset};
    if (!source.in_bands) source.index_rows = [&file, info] { return rle_band_reader(file, info); };
    // Picture rows [a, b) of a bottom-up file are its rows [h - b, h - a).
    source.read_rows = [&file, info = std::move(info)](RowBand band, const RowFn& take) {
        RowBand in_file =
            info.top_down ? band : RowBand{info.height - band.first - band.count, band.count};
        read_bmp_rows(file, info, in_file, take);
    };
    return source;
}

namespace {

// The palette of a BMP file written at this depth: the grey levels, or the
// fixed 16- or 256-colour palette; none for deeper colour.
std::vector<Rgba> bmp_palette(Depth depth) {
    std::vector<Rgba> palette;
    if (depth.kind == ColourKind::grey) {
        for (std::uint32_t v = 0; v < (1u << depth.bits); ++v) {
            std::uint8_t grey = widen(v, depth.bits);
            palette.push_back(rgba(grey, grey, grey));
        }
    } else if (depth.bits == 4) {
        palette.assign(palette16().begin(), palette16().end());
    } else if (depth.bits == 8) {
        palette.assign(palette256().begin(), palette256().end());
    }
    return palette;
}

// What goes before the pixel data of a BMP file written at this depth.
struct HeaderPlan {
    std::uint32_t info_bytes = info_header_bytes;
    std::uint32_t compression = bi_rgb;
    Masks masks{};  // inside a 108-byte header
    std::vector<Rgba> palette;
};

// 16-bit and 32-bit alpha pixels are described by bit-field masks in a
// 108-byte header, which more readers take than masks after a 40-byte one.
// 12-bit pixels are written as 24 bits (see RowFormat).
HeaderPlan header_plan(Depth depth) {
    if (depth.kind == ColourKind::colour_alpha)
        return {v4_header_bytes, bi_bitfields, masks_8888, {}};
    if (depth.bits == 16) return {v4_header_bytes, bi_bitfields, masks_565, {}};
    return {info_header_bytes, bi_rgb, {}, bmp_palette(depth)};
}

// A resolution past what the reader takes as plausible is written as the
// most it takes, so that BMCONV reads back every file it writes.
std::uint32_t plausible(std::uint32_t pixels_per_metre) {
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(pixels_per_metre, max_pixels_per_metre));
}

}  // namespace

BmpLayout bmp_layout(Depth depth, std::uint32_t width, std::uint32_t height,
                     std::uint32_t x_pixels_per_metre, std::uint32_t y_pixels_per_metre) {
    std::uint32_t cell = cell_bits(depth, RowFormat::bmp);
    HeaderPlan plan = header_plan(depth);

    BmpLayout layout;
    layout.row_bytes = row_bytes(width, cell);
    std::uint64_t data = layout.row_bytes * height;
    std::uint32_t offset =
        file_header_bytes + plan.info_bytes + 4 * static_cast<std::uint32_t>(plan.palette.size());
    layout.file_bytes = offset + data;
    if (layout.file_bytes > std::numeric_limits<std::uint32_t>::max())
        refuse("too large for a BMP file (" + std::to_string(width) + " x " +
               std::to_string(height) + " pixels of " + std::to_string(cell) + " bits)");

    // Fields not set here are 0: the reserved words, every colour
    // important, the end points and gamma.
    std::vector<std::uint8_t>& out = layout.headers;
    out.assign(file_header_bytes + plan.info_bytes, 0);
    std::copy(std::begin(signature_bytes), std::end(signature_bytes), &out[file_field::signature]);
    store_le32(&out[file_field::file_size], static_cast<std::uint32_t>(layout.file_bytes));
    store_le32(&out[file_field::data_offset], offset);
    std::uint8_t* h = &out[file_header_bytes];
    store_le32(h + info_field::header_size, plan.info_bytes);
    store_le32(h + info_field::width, width);
    store_le32(h + info_field::height, height);  // positive: rows bottom-up
    store_le16(h + info_field::planes, 1);
    store_le16(h + info_field::bits, cell);
    store_le32(h + info_field::compression, plan.compression);
    store_le32(h + info_field::image_bytes, static_cast<std::uint32_t>(data));
    store_le32(h + info_field::x_pixels_per_metre, plausible(x_pixels_per_metre));
    store_le32(h + info_field::y_pixels_per_metre, plausible(y_pixels_per_metre));
    store_le32(h + info_field::colours, static_cast<std::uint32_t>(plan.palette.size()));
    if (plan.info_bytes == v4_header_bytes) {
        for (std::uint32_t i = 0; i < plan.masks.size(); ++i)
            store_le32(h + info_field::masks + mask_bytes_each * i, plan.masks[i]);
        store_le32(h + info_field::colour_space, srgb_colour_space);
    }
    for (Rgba c : plan.palette) out.insert(out.end(), {c.b, c.g, c.r, 0});
    return layout;
}

}  // namespace mbm
