#include "files/mbm.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "bytes/little_endian.hpp"
#include "files/mbm_runs.hpp"

namespace mbm {
namespace {

using mbm::refuse;

// Refuses a bitmap of the file: "bitmap 2: ...".
[[noreturn]] void refuse(std::uint32_t index, const std::string& reason) {
    refuse("bitmap " + std::to_string(index + 1) + ": " + reason);
}

MbmBitmap read_bitmap_header(const ByteSource& file, std::uint32_t index, std::uint64_t offset,
                             std::uint64_t trailer) {
    if (offset < mbm_file_header_bytes || offset + mbm_bitmap_header_bytes > trailer)
        refuse(index, "its offset " + std::to_string(offset) +
                          " lies outside the bitmaps' part of the file");
    std::uint8_t h[mbm_bitmap_header_bytes];
    file.read(offset, h);

    MbmBitmap b;
    b.index = index;
    b.offset = offset;
    namespace field = mbm_bitmap_field;
    b.bytes = le32(h + field::bitmap_bytes);
    b.width = le32(h + field::width), b.height = le32(h + field::height);
    b.width_twips = le32(h + field::width_twips), b.height_twips = le32(h + field::height_twips);
    std::uint32_t bits = le32(h + field::bits), colour = le32(h + field::colour),
                  palette = le32(h + field::palette);
    b.compression = le32(h + field::compression);

    std::uint32_t header_bytes = le32(h + field::header_bytes);
    if (header_bytes != mbm_bitmap_header_bytes)
        refuse(index, "a header size of " + std::to_string(header_bytes) + ", not " +
                          std::to_string(mbm_bitmap_header_bytes));
    if (b.bytes < mbm_bitmap_header_bytes || offset + b.bytes > trailer)
        refuse(index,
               "its size of " + std::to_string(b.bytes) + " bytes does not fit before the trailer");
    if (b.width == 0 || b.height == 0 || b.width > max_side || b.height > max_side)
        refuse(index, std::to_string(b.width) + " x " + std::to_string(b.height) +
                          " pixels, where 1 to " + std::to_string(max_side) + " are taken");
    b.depth = {bits, static_cast<ColourKind>(colour)};
    if (colour > static_cast<std::uint32_t>(ColourKind::colour_alpha) || !is_mbm_depth(b.depth))
        refuse(index, std::to_string(bits) + " bits per pixel of colour kind " +
                          std::to_string(colour) + " is not a depth of MBM bitmaps");
    if (palette != 0) refuse(index, "a stored palette, which MBM bitmaps do not have");
    if (b.compression != mbm_compression::none && b.compression != runs_for(bits))
        refuse(index, "compression " + std::to_string(b.compression) + " does not go with " +
                          std::to_string(bits) + " bits per pixel");
    std::uint64_t data = mbm_row_bytes(b.width, b.depth) * b.height;
    if (b.compression == mbm_compression::none && b.bytes != mbm_bitmap_header_bytes + data)
        refuse(index, "its size of " + std::to_string(b.bytes) + " bytes does not match " +
                          std::to_string(b.width) + " x " + std::to_string(b.height) +
                          " pixels of " + std::to_string(bits) + " bits (" +
                          std::to_string(mbm_bitmap_header_bytes + data) + ")");
    if (b.compression != mbm_compression::none && b.bytes == mbm_bitmap_header_bytes)
        refuse(index, "no compressed data");
    return b;
}

// The state of run-length expansion. A run stands for `left` more bytes:
// either copies of a value of `unit` bytes, or bytes that follow as they are.
struct Runs {
    std::uint32_t compression;
    std::uint32_t unit;
    std::uint64_t left = 0;
    bool literal = false;
    std::uint8_t value[4] = {};
    std::uint32_t phase = 0;  // where in the value the next byte is
};

Runs runs_of(std::uint32_t compression) { return {compression, run_item_bytes(compression)}; }

void start_run(ByteReader& in, Runs& runs, std::uint32_t index) {
    auto need = [&](std::uint64_t n) {
        if (in.left() < n) refuse(index, "its runs end before its pixels do");
    };
    runs.phase = 0;
    if (runs.compression == mbm_compression::runs_12_bit) {
        // A 16-bit word: the run length less one, then a 12-bit pixel.
        need(2);
        const std::uint8_t* w = in.take(2);
        runs.left = 2 * ((w[1] >> 4) + 1u);
        runs.value[0] = w[0];
        runs.value[1] = w[1] & 0x0F;
        runs.literal = false;
        return;
    }
    need(1);
    auto control = static_cast<std::int8_t>(*in.take(1));
    runs.literal = control < 0;
    runs.left = runs.unit * (runs.literal ? std::uint64_t(-control) : std::uint64_t(control) + 1);
    if (runs.literal) {
        need(runs.left);
    } else {
        need(runs.unit);
        std::memcpy(runs.value, in.take(runs.unit), runs.unit);
    }
}

// Expands the next n bytes into `out`, or, when it is null, only goes past
// them, as a pass that finds where rows start does.
void expand(ByteReader& in, Runs& runs, std::uint8_t* out, std::size_t n, std::uint32_t index) {
    while (n > 0) {
        if (runs.left == 0) start_run(in, runs, index);
        std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, runs.left));
        if (runs.literal) {
            const std::uint8_t* p = in.take(m);
            if (out) std::memcpy(out, p, m);
        } else if (!out) {
            runs.phase = static_cast<std::uint32_t>((runs.phase + m) % runs.unit);
        } else if (runs.unit == 1) {
            std::memset(out, runs.value[0], m);
        } else {
            std::uint32_t phase = runs.phase;
            for (std::size_t i = 0; i < m; ++i) {
                out[i] = runs.value[phase];
                if (++phase == runs.unit) phase = 0;
            }
            runs.phase = phase;
        }
        if (out) out += m;
        n -= m;
        runs.left -= m;
    }
}

// Where expansion stands: the offset of the next byte of compressed data and
// the run it is in.
struct RunsState {
    std::uint64_t offset;
    Runs runs;
};

// Expands the rows of `band` from `at`, the state at the band's first row,
// with the data ending at `end`, and hands each to `take`; without one it
// only goes past them, recording in `marks` the state at each row's start.
// Returns the state after the band's last row.
RunsState expand_rows(const ByteSource& file, const MbmBitmap& bitmap, RunsState at,
                      std::uint64_t end, RowBand band, const RowFn* take,
                      std::vector<RunsState>* marks) {
    ByteReader in(file, at.offset, end);
    std::uint64_t row_bytes = mbm_row_bytes(bitmap.width, bitmap.depth);
    std::vector<std::uint8_t> expanded(take ? row_bytes : 0);
    std::vector<Rgba> pixels(take ? bitmap.width : 0);
    for (std::uint32_t y = band.first; y < band.first + band.count; ++y) {
        if (marks) marks->push_back({in.position(), at.runs});
        expand(in, at.runs, take ? expanded.data() : nullptr, row_bytes, bitmap.index);
        if (!take) continue;
        decode_mbm_row(bitmap.depth, expanded.data(), pixels);
        (*take)(y, pixels);
    }
    return {in.position(), at.runs};
}

// Expands all of a bitmap's compressed data as expand_rows does, checking
// that the runs end where the pixels do.
void expand_all(const ByteSource& file, const MbmBitmap& bitmap, const RowFn* take,
                std::vector<RunsState>* marks) {
    std::uint64_t end = bitmap.offset + bitmap.bytes;
    RunsState last = expand_rows(
        file, bitmap, {bitmap.offset + mbm_bitmap_header_bytes, runs_of(bitmap.compression)}, end,
        {0, bitmap.height}, take, marks);
    if (last.runs.left != 0 || last.offset != end)
        refuse(bitmap.index, "its runs hold more data than its pixels");
}

// round(pixels * 1440 * 10000 / (given * 254)): twips from pixels per metre,
// and, the same way, pixels per metre from twips.
std::uint32_t twips_or_resolution(std::uint32_t pixels, std::uint32_t given) {
    return static_cast<std::uint32_t>(
        round_div(std::uint64_t{pixels} * 1440 * 10000, std::uint64_t{given} * 254));
}

}  // namespace

std::uint64_t mbm_row_bytes(std::uint32_t width, Depth depth) {
    return row_bytes(width, cell_bits(depth, RowFormat::mbm));
}

std::uint32_t twips_of(std::uint32_t pixels, std::uint32_t pixels_per_metre) {
    return pixels_per_metre == 0 ? 15 * pixels : twips_or_resolution(pixels, pixels_per_metre);
}

std::uint32_t pixels_per_metre_of(std::uint32_t pixels, std::uint32_t twips) {
    return twips == 0 ? 0 : twips_or_resolution(pixels, twips);
}

MbmTrailer read_mbm_trailer(const ByteSource& file) {
    std::uint64_t size = file.size();
    std::uint8_t head[mbm_file_header_bytes] = {};
    file.read(0, {head, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head))});
    namespace field = mbm_file_field;
    if (size < 4 || le32(head + field::first_identifier) != mbm_first_identifier)
        refuse("not an MBM file");
    if (size < mbm_file_header_bytes) refuse("truncated: the file ends inside its header");
    std::uint32_t second = le32(head + field::second_identifier);
    if (second != mbm_multi_bitmap_identifier)
        refuse("not a multi-bitmap file (second identifier " + hex(second) + ")");
    if (le32(head + field::third_identifier) != mbm_third_identifier ||
        le32(head + field::identifier_check) != mbm_identifier_check)
        refuse("its identifiers do not agree with their check word");

    MbmTrailer trailer;
    trailer.offset = le32(head + field::trailer_offset);
    std::string at = "its trailer offset " + std::to_string(trailer.offset);
    if (trailer.offset < mbm_file_header_bytes) refuse(at + " lies inside the file header");
    if (trailer.offset + mbm_trailer_field::offsets > size) refuse(at + " lies outside the file");
    if (trailer.offset < mbm_file_header_bytes + mbm_bitmap_header_bytes)
        refuse(at + " leaves no room for a bitmap before it");
    std::uint8_t count_bytes[4];
    file.read(trailer.offset + mbm_trailer_field::count, count_bytes);
    trailer.count = le32(count_bytes);
    if (trailer.count == 0) refuse("holds no bitmaps");
    std::uint64_t listed = trailer.offset + mbm_trailer_field::offsets +
                           std::uint64_t{mbm_trailer_entry_bytes} * trailer.count;
    if (listed > size)
        refuse("its trailer lists " + std::to_string(trailer.count) +
               (trailer.count == 1 ? " bitmap" : " bitmaps") + ", but the file ends after " +
               std::to_string((size - trailer.offset - mbm_trailer_field::offsets) /
                              mbm_trailer_entry_bytes) +
               " of their offsets");
    return trailer;
}

MbmInfo read_mbm_info(const ByteSource& file) {
    MbmTrailer trailer = read_mbm_trailer(file);
    constexpr std::uint32_t entry = mbm_trailer_entry_bytes;
    std::vector<std::uint8_t> offsets(std::size_t{entry} * trailer.count);
    file.read(trailer.offset + mbm_trailer_field::offsets, offsets);

    // Entries may share a bitmap: its header is read and checked once.
    std::unordered_map<std::uint64_t, std::uint32_t> first_at;
    MbmInfo info;
    info.bitmaps.reserve(trailer.count);
    for (std::uint32_t i = 0; i < trailer.count; ++i) {
        std::uint64_t offset = le32(&offsets[std::size_t{entry} * i]);
        auto [seen, first] = first_at.try_emplace(offset, i);
        if (first) {
            info.bitmaps.push_back(read_bitmap_header(file, i, offset, trailer.offset));
        } else {
            info.bitmaps.push_back(info.bitmaps[seen->second]);
            info.bitmaps.back().index = i;
        }
    }
    return info;
}

bool can_read_in_bands(const MbmBitmap& bitmap) {
    return bitmap.compression == mbm_compression::none;
}

void read_mbm_rows(const ByteSource& file, const MbmBitmap& bitmap, RowBand band,
                   const RowFn& take) {
    if (bitmap.compression != mbm_compression::none)
        return expand_all(file, bitmap, &take, nullptr);
    std::uint64_t row = mbm_row_bytes(bitmap.width, bitmap.depth);
    std::uint64_t start = bitmap.offset + mbm_bitmap_header_bytes;
    std::vector<Rgba> pixels(bitmap.width);
    ByteReader in(file, start + row * band.first, start + row * (band.first + band.count));
    for (std::uint32_t y = band.first; y < band.first + band.count; ++y) {
        decode_mbm_row(bitmap.depth, in.take(row), pixels);
        take(y, pixels);
    }
}

ReadRowsFn mbm_band_reader(const ByteSource& file, const MbmBitmap& bitmap) {
    if (can_read_in_bands(bitmap))
        return [&file, bitmap](RowBand band, const RowFn& take) {
            read_mbm_rows(file, bitmap, band, take);
        };
    auto marks = std::make_shared<std::vector<RunsState>>();
    marks->reserve(bitmap.height);
    expand_all(file, bitmap, nullptr, marks.get());
    std::uint64_t end = bitmap.offset + bitmap.bytes;
    return [&file, bitmap, end,
            marks = std::shared_ptr<const std::vector<RunsState>>(std::move(marks))](
               RowBand band, const RowFn& take) {
        // The band's data ends where the next row's starts, after the bytes
        // of a literal run that goes on into that row: a run's start checks
        // that all its bytes are there.
        std::uint32_t stop = band.first + band.count;
        std::uint64_t band_end = end;
        if (stop < bitmap.height) {
            const RunsState& next = (*marks)[stop];
            band_end = next.offset + (next.runs.literal ? next.runs.left : 0);
        }
        expand_rows(file, bitmap, (*marks)[band.first], band_end, band, &take, nullptr);
    };
}

bool looks_like_mbm(std::span<const std::uint8_t> head) {
    return head.size() >= 4 && le32(head.data()) == mbm_first_identifier;
}

PictureSource mbm_bitmap_picture(const ByteSource& file, const MbmBitmap& bitmap) {
    PictureSource source;
    source.file = &file;
    source.width = bitmap.width;
    source.height = bitmap.height;
    source.alpha = bitmap.depth.kind == ColourKind::colour_alpha;
    source.x_pixels_per_metre = pixels_per_metre_of(bitmap.width, bitmap.width_twips);
    source.y_pixels_per_metre = pixels_per_metre_of(bitmap.height, bitmap.height_twips);
    source.in_bands = can_read_in_bands(bitmap);
    source.row_bytes = mbm_row_bytes(bitmap.width, bitmap.depth);
    source.read_rows = [&file, bitmap](RowBand band, const RowFn& take) {
        read_mbm_rows(file, bitmap, band, take);
    };
    return source;
}

PictureSource mbm_picture(const ByteSource& file) {
    MbmInfo info = read_mbm_info(file);
    if (info.bitmaps.size() != 1)
        refuse("holds " + std::to_string(info.bitmaps.size()) +
               " bitmaps, where a picture to pack is one");
    return mbm_bitmap_picture(file, info.bitmaps[0]);
}

std::vector<std::uint8_t> mbm_file_header(std::uint32_t trailer_offset) {
    namespace field = mbm_file_field;
    std::vector<std::uint8_t> out(mbm_file_header_bytes);
    store_le32(&out[field::first_identifier], mbm_first_identifier);
    store_le32(&out[field::second_identifier], mbm_multi_bitmap_identifier);
    store_le32(&out[field::third_identifier], mbm_third_identifier);
    store_le32(&out[field::identifier_check], mbm_identifier_check);
    store_le32(&out[field::trailer_offset], trailer_offset);
    return out;
}

std::vector<std::uint8_t> mbm_bitmap_header(const MbmBitmap& bitmap) {
    namespace field = mbm_bitmap_field;
    std::vector<std::uint8_t> out(mbm_bitmap_header_bytes);
    std::uint8_t* h = out.data();
    store_le32(h + field::bitmap_bytes, bitmap.bytes);
    store_le32(h + field::header_bytes, mbm_bitmap_header_bytes);
    store_le32(h + field::width, bitmap.width);
    store_le32(h + field::height, bitmap.height);
    store_le32(h + field::width_twips, bitmap.width_twips);
    store_le32(h + field::height_twips, bitmap.height_twips);
    store_le32(h + field::bits, bitmap.depth.bits);
    store_le32(h + field::colour, static_cast<std::uint32_t>(bitmap.depth.kind));
    store_le32(h + field::palette, 0);  // no stored palette
    store_le32(h + field::compression, bitmap.compression);
    return out;
}

std::vector<std::uint8_t> mbm_trailer(const std::vector<MbmBitmap>& bitmaps) {
    std::vector<std::uint8_t> out(mbm_trailer_field::offsets +
                                  mbm_trailer_entry_bytes * bitmaps.size());
    store_le32(&out[mbm_trailer_field::count], static_cast<std::uint32_t>(bitmaps.size()));
    for (std::size_t i = 0; i < bitmaps.size(); ++i)
        store_le32(&out[mbm_trailer_field::offsets + mbm_trailer_entry_bytes * i],
                   static_cast<std::uint32_t>(bitmaps[i].offset));
    return out;
}

}  // namespace mbm
