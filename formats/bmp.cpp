#include "bmp.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "byte_io.hpp"
#include "little_endian.hpp"

namespace bmconv {
namespace {

// Resolutions beyond this (25400 dots per inch) are taken for a broken header.
constexpr std::int64_t max_pixels_per_metre = 1000000;

constexpr std::uint32_t file_header_bytes = 14;
// The file header and the largest info header, with room for four masks.
constexpr std::size_t head_bytes = file_header_bytes + 124 + 16;

std::int32_t i32(const std::uint8_t* p) { return static_cast<std::int32_t>(le32(p)); }

[[noreturn]] void refuse(const std::string& reason) { throw FormatError(reason); }

// The compression field's values.
enum : std::uint32_t {
    bi_rgb = 0,
    bi_rle8 = 1,
    bi_rle4 = 2,
    bi_bitfields = 3,
    bi_jpeg = 4,
    bi_png = 5,
    bi_alphabitfields = 6
};

// Checks the compression against the depth and says how the pixels are
// coded. OS/2 headers (16 and 64 bytes) use 3 for Huffman and 4 for RLE24.
BmpCoding coding_of(std::uint32_t header, std::uint32_t compression, std::uint32_t bits) {
    bool os2 = header == 16 || header == 64;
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
    std::array<std::uint32_t, 4> masks{};
    extra = 0;
    if (compression == bi_rgb) {
        masks = bits == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                           : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0};
    } else {
        const std::uint8_t* at = head + file_header_bytes + (header >= 52 ? 40 : header);
        std::uint32_t count =
            header >= 56 || (header < 52 && compression == bi_alphabitfields) ? 4 : 3;
        if (header < 52) extra = 4 * count;
        for (std::uint32_t i = 0; i < count; ++i) masks[i] = le32(at + 4 * i);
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
    if (pixels_per_metre < 0 || pixels_per_metre > max_pixels_per_metre)
        refuse("a resolution of " + std::to_string(pixels_per_metre) +
               " pixels per metre is not plausible");
    return static_cast<std::uint32_t>(pixels_per_metre);
}

// Whether a palette index lies past the palette; throws if so.
void check_index(const BmpInfo& info, std::uint32_t index, std::uint32_t y) {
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
                            if (index >= colours) check_index(info, index, y);
                            pixels[x] = info.palette[index];
                        }
                    });
}

// Whether 32-bit fields lie as blue, green, red and perhaps alpha bytes, the
// most common kind, which is copied as it is.
bool in_pixel_order(const BmpInfo& info) {
    return info.bits == 32 && info.fields[0].mask == 0xFF0000 && info.fields[1].mask == 0xFF00 &&
           info.fields[2].mask == 0xFF && (!info.alpha || info.fields[3].mask == 0xFF000000);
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
void read_rle_rows(const ByteSource& file, const BmpInfo& info, const RowFn& take) {
    bool four = info.coding == BmpCoding::rle4;
    std::uint32_t width = info.width, height = info.height;
    ByteReader in(file, info.data_offset, info.data_offset + info.data_bytes);
    std::vector<Rgba> pixels(width, opaque_black);
    std::uint32_t line = 0, x = 0;  // line counts from the bottom

    auto top_row = [&] { return height - 1 - line; };
    auto end_line = [&] {
        take(top_row(), pixels);
        std::fill(pixels.begin(), pixels.end(), opaque_black);
        ++line;
        x = 0;
    };
    auto room_for = [&](std::uint32_t n) {
        if (line >= height) refuse("compressed data goes past the last row");
        if (n > width - x)
            refuse("compressed row " + std::to_string(top_row()) + " runs past the right edge");
    };
    auto set = [&](std::uint32_t index) {
        if (index >= info.palette.size()) check_index(info, index, top_row());
        pixels[x++] = info.palette[index];
    };

    while (in.left() >= 2) {
        const std::uint8_t* pair = in.take(2);
        std::uint32_t count = pair[0], value = pair[1];
        if (count > 0) {
            room_for(count);
            for (std::uint32_t k = 0; k < count; ++k)
                set(four ? (k % 2 == 0 ? value >> 4 : value & 15) : value);
        } else if (value == 0) {
            if (line >= height) refuse("compressed data goes past the last row");
            end_line();
        } else if (value == 1) {
            while (line < height) end_line();
            return;
        } else if (value == 2) {
            const std::uint8_t* move = in.take(2);
            std::uint32_t right = move[0], up = move[1];
            if (line >= height || up >= height - line || right > width - x)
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
    // Data that ends without an end-of-bitmap code is complete only if every
    // pixel has been set.
    if (line + 1 < height || (line + 1 == height && x < width))
        refuse("truncated: the compressed data ends before the last row");
    if (line < height) end_line();
}

}  // namespace

BmpInfo read_bmp_info(const ByteSource& file) {
    std::uint64_t size = file.size();
    std::array<std::uint8_t, head_bytes> head{};
    file.read(0,
              {head.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, head_bytes))});
    if (size < 2 || head[0] != 'B' || head[1] != 'M') refuse("not a BMP file");
    if (size < file_header_bytes + 4) refuse("truncated: the file ends inside its header");
    std::uint64_t offset = le32(&head[10]);
    std::uint32_t header = le32(&head[14]);
    if (header != 12 && header != 16 && header != 40 && header != 52 && header != 56 &&
        header != 64 && header != 108 && header != 124)
        refuse("unknown BMP header size " + std::to_string(header));
    if (file_header_bytes + header > size) refuse("truncated: the file ends inside its header");

    const std::uint8_t* h = &head[file_header_bytes];
    std::int64_t width, height;
    std::uint32_t planes, bits, compression = bi_rgb, image_bytes = 0, colours = 0;
    std::int32_t x_resolution = 0, y_resolution = 0;
    if (header == 12) {
        width = le16(h + 4), height = le16(h + 6), planes = le16(h + 8), bits = le16(h + 10);
    } else {
        width = i32(h + 4), height = i32(h + 8), planes = le16(h + 12), bits = le16(h + 14);
        if (header >= 40) {
            compression = le32(h + 16), image_bytes = le32(h + 20);
            x_resolution = i32(h + 24), y_resolution = i32(h + 28), colours = le32(h + 32);
        }
    }

    if (planes != 1) refuse(std::to_string(planes) + " planes, where BMP files have 1");
    if (compression == bi_jpeg || compression == bi_png) coding_of(header, compression, bits);
    if (bits == 64) refuse("64 bits per pixel is not supported");
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        refuse(std::to_string(bits) + " bits per pixel is not a BMP depth");
    BmpInfo info;
    info.bits = bits;
    info.coding = coding_of(header, compression, bits);
    if (width <= 0) refuse("a width of " + std::to_string(width) + " pixels");
    if (height == 0) refuse("a height of 0 pixels");
    info.top_down = height < 0;
    height = height < 0 ? -height : height;
    if (width > max_side || height > max_side)
        refuse(std::to_string(width) + " x " + std::to_string(height) +
               " pixels is more than the largest picture taken, " + std::to_string(max_side) +
               " x " + std::to_string(max_side));
    info.width = static_cast<std::uint32_t>(width);
    info.height = static_cast<std::uint32_t>(height);
    bool compressed = info.coding == BmpCoding::rle8 || info.coding == BmpCoding::rle4;
    if (info.top_down && compressed) refuse("compressed rows cannot run top-down");
    info.x_pixels_per_metre = resolution(x_resolution);
    info.y_pixels_per_metre = resolution(y_resolution);

    std::uint32_t stated_size = le32(&head[2]);
    if (stated_size > size)
        refuse("truncated: its header gives a size of " + std::to_string(stated_size) +
               " bytes, the file has " + std::to_string(size));

    std::uint32_t mask_bytes = 0;
    if (info.coding == BmpCoding::bit_fields) {
        info.fields = fields_of(head.data(), header, compression, bits, mask_bytes);
        info.alpha = info.fields[3].bits > 0;
    }

    std::uint64_t palette_start = file_header_bytes + header + mask_bytes;
    if (palette_start > size) refuse("truncated: the file ends inside its header");
    if (offset < palette_start)
        refuse("its pixel data offset " + std::to_string(offset) + " lies inside the headers");
    if (offset > size)
        refuse("truncated: its pixel data offset " + std::to_string(offset) +
               " lies past the end of the file");
    std::uint32_t entry = header == 12 ? 3 : 4;
    std::uint64_t room = (offset - palette_start) / entry;
    if (colours > room)
        refuse("a palette of " + std::to_string(colours) +
               " colours does not fit before the pixel data");
    if (bits <= 8) {
        std::uint64_t count = std::min<std::uint64_t>(colours ? colours : room, 1u << bits);
        if (count == 0) refuse("no palette");
        std::vector<std::uint8_t> entries(count * entry);
        file.read(palette_start, entries);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* p = &entries[i * entry];
            info.palette.push_back(rgba(p[2], p[1], p[0]));
        }
    }

    if (image_bytes != 0 && offset + image_bytes > size)
        refuse("truncated: its image size of " + std::to_string(image_bytes) +
               " bytes runs past the end of the file");
    info.data_offset = offset;
    if (compressed) {
        info.data_bytes = image_bytes ? image_bytes : size - offset;
    } else {
        info.data_bytes = row_bytes(info.width, bits) * info.height;
        if (info.data_bytes > size - offset)
            refuse("truncated: " + std::to_string(info.width) + " x " +
                   std::to_string(info.height) + " pixels need " + std::to_string(info.data_bytes) +
                   " bytes, the file has " + std::to_string(size - offset) + " after offset " +
                   std::to_string(offset));
    }
    return info;
}

bool can_read_in_bands(const BmpInfo& info) {
    return info.coding != BmpCoding::rle8 && info.coding != BmpCoding::rle4;
}

void read_bmp_rows(const ByteSource& file, const BmpInfo& info, RowBand band, const RowFn& take) {
    switch (info.coding) {
        case BmpCoding::indexed:
            return read_indexed_rows(file, info, band, take);
        case BmpCoding::rle8:
        case BmpCoding::rle4:
            return read_rle_rows(file, info, take);
        case BmpCoding::bgr:
            return read_plain_rows(file, info, band, take,
                                   [](const std::uint8_t* p, std::uint32_t,
                                      std::span<Rgba> pixels) { unpack_bgr(p, pixels); });
        case BmpCoding::bit_fields:
            return read_field_rows(file, info, band, take);
    }
}

BmpLayout bmp_layout(Depth depth, std::uint32_t width, std::uint32_t height,
                     std::uint32_t x_pixels_per_metre, std::uint32_t y_pixels_per_metre) {
    std::uint32_t cell = cell_bits(depth, Packing::bmp);
    std::vector<Rgba> palette;
    if (depth.colour == Colour::grey) {
        for (std::uint32_t v = 0; v < (1u << depth.bits); ++v) {
            std::uint8_t grey = widen(v, depth.bits);
            palette.push_back(rgba(grey, grey, grey));
        }
    } else if (depth.bits == 4) {
        palette.assign(palette16().begin(), palette16().end());
    } else if (depth.bits == 8) {
        palette.assign(palette256().begin(), palette256().end());
    }
    bool alpha = depth.colour == Colour::colour_alpha;
    bool masks = depth.bits == 12 || depth.bits == 16;
    std::uint32_t info_bytes = alpha ? 108 : 40;

    BmpLayout layout;
    layout.row_bytes = row_bytes(width, cell);
    std::uint64_t data = layout.row_bytes * height;
    std::uint32_t offset = file_header_bytes + info_bytes + (masks ? 12 : 0) +
                           4 * static_cast<std::uint32_t>(palette.size());
    layout.file_bytes = offset + data;
    if (layout.file_bytes > std::numeric_limits<std::uint32_t>::max())
        refuse("too large for a BMP file (" + std::to_string(width) + " x " +
               std::to_string(height) + " pixels of " + std::to_string(cell) + " bits)");

    std::vector<std::uint8_t>& out = layout.headers;
    out = {'B', 'M'};
    put_le32(out, static_cast<std::uint32_t>(layout.file_bytes));
    put_le32(out, 0);
    put_le32(out, offset);
    put_le32(out, info_bytes);
    put_le32(out, width);
    put_le32(out, height);  // positive: rows bottom-up
    put_le16(out, 1);
    put_le16(out, cell);
    put_le32(out, masks || alpha ? bi_bitfields : bi_rgb);
    put_le32(out, static_cast<std::uint32_t>(data));
    put_le32(out, x_pixels_per_metre);
    put_le32(out, y_pixels_per_metre);
    put_le32(out, static_cast<std::uint32_t>(palette.size()));
    put_le32(out, 0);
    if (depth.bits == 12) out.insert(out.end(), {0x00, 0x0F, 0, 0, 0xF0, 0, 0, 0, 0x0F, 0, 0, 0});
    if (depth.bits == 16)
        out.insert(out.end(), {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0});
    if (alpha) {
        put_le32(out, 0x00FF0000);
        put_le32(out, 0x0000FF00);
        put_le32(out, 0x000000FF);
        put_le32(out, 0xFF000000);
        put_le32(out, 0x73524742);         // 'sRGB': the colours are plain sRGB
        out.resize(out.size() + 36 + 12);  // no end points, no gamma
    }
    for (Rgba c : palette) out.insert(out.end(), {c.b, c.g, c.r, 0});
    return layout;
}

}  // namespace bmconv
