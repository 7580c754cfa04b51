#include "fixtures.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace fixtures {

using namespace mbm;

Bytes bmp_bytes(const BmpRecipe& recipe) {
    Bytes info;
    put32(info, recipe.header);
    if (recipe.header == 12) {
        put16(info, static_cast<std::uint32_t>(recipe.width));
        put16(info, static_cast<std::uint32_t>(recipe.height));
        put16(info, recipe.planes);
        put16(info, recipe.bits);
    } else {
        put32(info, static_cast<std::uint32_t>(recipe.width));
        put32(info, static_cast<std::uint32_t>(recipe.height));
        put16(info, recipe.planes);
        put16(info, recipe.bits);
    }
    if (recipe.header >= 40) {
        put32(info, recipe.compression);
        put32(info, recipe.image_size.value_or(static_cast<std::uint32_t>(recipe.data.size())));
        put32(info, static_cast<std::uint32_t>(recipe.x_pixels_per_metre));
        put32(info, static_cast<std::uint32_t>(recipe.y_pixels_per_metre));
        put32(info,
              recipe.colours_used.value_or(static_cast<std::uint32_t>(recipe.palette.size())));
        put32(info, 0);
    }
    if (recipe.header >= 52)
        for (int i = 0; i < (recipe.header >= 56 ? 4 : 3); ++i) put32(info, recipe.masks[i]);
    // Cuts as well as pads: a header size of 10 keeps the first 10 of the 16 bytes written above.
    info.resize(recipe.header);  // the rest of longer headers: zero
    // Appended after the resize because these masks lie outside the header's own size. info still
    // counts them, so the default data offset moves past them: 14 + 40 + 12 = 66 with three masks.
    if (recipe.header < 52 && (recipe.compression == 3 || recipe.compression == 6))
        for (int i = 0; i < (recipe.compression == 6 ? 4 : 3); ++i) put32(info, recipe.masks[i]);
    for (Rgba c : recipe.palette) {
        info.insert(info.end(), {c.b, c.g, c.r});
        if (recipe.header != 12) info.push_back(0);
    }

    std::uint32_t offset = recipe.offset.value_or(14 + static_cast<std::uint32_t>(info.size()));
    Bytes out = {'B', 'M'};
    std::uint32_t size = 14 + static_cast<std::uint32_t>(info.size() + recipe.data.size());
    put32(out, recipe.file_size.value_or(size));
    put32(out, 0);
    put32(out, offset);
    out.insert(out.end(), info.begin(), info.end());
    // An offset past the bytes so far opens a gap of zeros before the pixel data. A smaller one
    // changes just the field: max keeps the resize from cutting into the header or palette.
    out.resize(std::max<std::size_t>(out.size(), offset));
    out.insert(out.end(), recipe.data.begin(), recipe.data.end());
    return out;
}

Bytes bmp_rows(std::uint32_t bits, const std::vector<std::vector<std::uint32_t>>& rows) {
    Bytes out;
    for (const std::vector<std::uint32_t>& row : rows) {
        std::size_t start = out.size();
        // Rounds up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
        // words, 12 bytes.
        std::size_t bytes = (row.size() * bits + 31) / 32 * 4;
        out.resize(start + bytes);
        for (std::size_t x = 0; x < row.size(); ++x) {
            if (bits < 8) {
                std::size_t at = x * bits;
                // The resize left zeros, so OR can add one cell at a time. At 2 bits, pixel 1 has
                // at = 2 and shifts by 8 - 2 - 2 = 4, just below pixel 0. A value too large for
                // its cell would spill into the pixel on its left.
                out[start + at / 8] |= static_cast<std::uint8_t>(row[x] << (8 - bits - at % 8));
            } else {
                for (std::uint32_t b = 0; b < bits / 8; ++b)
                    out[start + x * bits / 8 + b] = static_cast<std::uint8_t>(row[x] >> (8 * b));
            }
        }
    }
    return out;
}

Bytes mbm_bytes(const std::vector<MbmBitmapRecipe>& bitmaps) {
    Bytes out;
    put32(out, 0x10000037);
    put32(out, 0x10000042);
    put32(out, 0);
    put32(out, 0x47396439);
    put32(out, 0);  // the trailer's offset, set below
    std::vector<std::uint32_t> offsets;
    for (const MbmBitmapRecipe& b : bitmaps) {
        // Taken before the header is written, so it points at the bitmap's first byte: 20 for the
        // first one, after the five words of the file header.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        put32(out, b.bytes.value_or(40 + static_cast<std::uint32_t>(b.data.size())));
        put32(out, b.header_bytes.value_or(40));
        put32(out, b.width);
        put32(out, b.height);
        put32(out, b.width_twips);
        put32(out, b.height_twips);
        put32(out, b.bits);
        put32(out, b.colour);
        put32(out, b.palette);
        put32(out, b.compression);
        out.insert(out.end(), b.data.begin(), b.data.end());
    }
    set32(out, 16, static_cast<std::uint32_t>(out.size()));
    put32(out, static_cast<std::uint32_t>(offsets.size()));
    for (std::uint32_t offset : offsets) put32(out, offset);
    return out;
}

namespace {

// The returned function refers to p, so p has to outlive it. Rows may come in any order; size_t
// keeps row times width from wrapping at 32 bits.
RowFn into(Picture& p) {
    return [&p](std::uint32_t y, std::span<const Rgba> row) {
        std::copy(row.begin(), row.end(), p.pixels.begin() + std::size_t{y} * p.width);
    };
}

// Works from the bottom up: height 5 in bands of 2 asks for rows 3 and 4, then 1 and 2, then 0
// alone. rows has to be at least 1, or end would not move and the loop would not finish.
Picture read_in_bands(const ReadRowsFn& read_band, std::uint32_t width, std::uint32_t height,
                      std::uint32_t rows) {
    Picture p = test_support::blank_picture(width, height);
    for (std::uint32_t end = height; end > 0;) {
        std::uint32_t first = end > rows ? end - rows : 0;
        read_band({first, end - first}, into(p));
        end = first;
    }
    return p;
}

}  // namespace

Picture read_bmp_picture_in_bands(std::span<const std::uint8_t> bytes, std::uint32_t rows) {
    MemorySource file(bytes);
    PictureSource source = bmp_picture(file);
    if (!source.in_bands) source = read_in_bands(source);
    return read_in_bands(source.read_rows, source.width, source.height, rows);
}

Picture read_mbm_picture_in_bands(std::span<const std::uint8_t> bytes, std::uint32_t rows) {
    MemorySource file(bytes);
    MbmBitmap b = read_mbm_info(file).bitmaps.at(0);
    return read_in_bands(mbm_band_reader(file, b), b.width, b.height, rows);
}

Picture read_source_picture(const PictureSource& source) {
    Picture p = test_support::blank_picture(source.width, source.height);
    read_rows(source, into(p));
    return p;
}

Picture read_bmp_picture(std::span<const std::uint8_t> bytes) {
    MemorySource file(bytes);
    return read_source_picture(bmp_picture(file));
}

Picture read_mbm_picture(std::span<const std::uint8_t> bytes, std::size_t index) {
    MemorySource file(bytes);
    MbmSource source{&file, read_mbm_info(file)};
    const MbmBitmap& b = source.info.bitmaps.at(index);
    Picture p = test_support::blank_picture(b.width, b.height);
    read_rows(source, index, into(p));
    return p;
}

// Catches FormatError alone, so another exception reaches the calling test and fails it instead of
// passing for a refusal.
std::string bmp_refusal(std::span<const std::uint8_t> bytes) {
    try {
        read_bmp_picture(bytes);
        return "";
    } catch (const FormatError& e) {
        return e.what();
    }
}

// Goes on from the info to the rows of every bitmap, dropping the pixels, so that a refusal raised
// while rows are read is caught too.
std::string mbm_refusal(std::span<const std::uint8_t> bytes) {
    try {
        MemorySource file(bytes);
        MbmSource source{&file, read_mbm_info(file)};
        for (std::size_t i = 0; i < bitmap_count(source); ++i)
            read_rows(source, i, [](std::uint32_t, std::span<const Rgba>) {});
        return "";
    } catch (const FormatError& e) {
        return e.what();
    }
}

void expect_refused(const std::string& message, const Refusal& refusal) {
    EXPECT_NE(message.find(refusal.reason), std::string::npos) << message;
}

Bytes bmp_of(const Picture& picture, bool alpha) {
    BmpRecipe recipe;
    recipe.width = static_cast<std::int32_t>(picture.width);
    recipe.height = -static_cast<std::int32_t>(picture.height);  // rows as they are
    std::vector<std::vector<std::uint32_t>> rows(picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            Rgba c = picture.at(x, y);
            std::uint32_t bgr = c.b | c.g << 8 | c.r << 16;
            // Alpha is widened before its shift, since 255 << 24 does not fit an int.
            rows[y].push_back(alpha ? bgr | static_cast<std::uint32_t>(c.a) << 24 : bgr);
        }
    if (alpha) {
        // A header of 124 bytes has room for all four masks. bits has to be set before bmp_rows
        // uses it below.
        recipe.header = 124;
        recipe.bits = 32;
        recipe.compression = 3;
        recipe.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    }
    recipe.data = bmp_rows(recipe.bits, rows);
    return bmp_bytes(recipe);
}

Bytes bottom_up_bmp_of(const Picture& picture) {
    BmpRecipe recipe;
    recipe.width = static_cast<std::int32_t>(picture.width);
    recipe.height = static_cast<std::int32_t>(picture.height);
    std::vector<std::vector<std::uint32_t>> rows;
    for (std::uint32_t y = picture.height; y-- > 0;) {
        rows.emplace_back();
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            Rgba c = picture.at(x, y);
            rows.back().push_back(c.b | c.g << 8 | c.r << 16);
        }
    }
    recipe.data = bmp_rows(24, rows);
    return bmp_bytes(recipe);
}

void pack_into(const std::vector<Bytes>& bmps, const std::vector<std::optional<Depth>>& depths,
               mbm::ByteSink& sink, const mbm::MbmOptions& options, unsigned threads) {
    std::vector<std::unique_ptr<MemorySource>> files;
    std::vector<PictureSource> sources;
    for (const Bytes& bmp : bmps) {
        files.push_back(std::make_unique<MemorySource>(bmp));
        sources.push_back(bmp_picture(*files.back()));
    }
    write_mbm(sources, depths, sink, threads, options);
}

Bytes to_mbm(const std::vector<Bytes>& bmps, const std::vector<std::optional<Depth>>& depths,
             const mbm::MbmOptions& options, unsigned threads) {
    MemorySink out;
    pack_into(bmps, depths, out, options, threads);
    return out.bytes();
}

Bytes to_bmp(std::span<const std::uint8_t> mbm, std::size_t index, std::optional<Depth> depth) {
    MemorySource in(mbm);
    MbmSource source{&in, read_mbm_info(in)};
    MemorySink out;
    write_bmp(source, index, depth, out, test_threads);
    return out.bytes();
}

}  // namespace fixtures
