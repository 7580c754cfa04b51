// The TIFF reader, on bytes in memory: every page it accepts passes
// check_pictures.
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "files/tiff.hpp"
#include "format_support.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mbm::MemorySource file(std::span(data, size));
    mbm::PictureSources pictures;
    try {
        pictures = mbm::tiff_pictures(file);
    } catch (const mbm::FormatError&) {
        return 0;
    }
    try {
        fuzzing::check_pictures(pictures);
    } catch (const mbm::FormatError&) {
        // Rows that do not decode are refused when read; check_pictures
        // reads the pages in turn.
    }
    return 0;
}

namespace {

// A TIFF file written by libtiff into memory.
struct Written {
    std::vector<std::uint8_t> bytes;
    std::uint64_t at = 0;
};

tmsize_t read_bytes(thandle_t h, void* into, tmsize_t n) {
    auto* w = static_cast<Written*>(h);
    std::uint64_t left = w->at < w->bytes.size() ? w->bytes.size() - w->at : 0;
    auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n)));
    if (count) std::memcpy(into, w->bytes.data() + w->at, count);
    w->at += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t write_bytes(thandle_t h, void* from, tmsize_t n) {
    auto* w = static_cast<Written*>(h);
    if (w->bytes.size() < w->at + static_cast<std::uint64_t>(n)) w->bytes.resize(w->at + n);
    std::memcpy(w->bytes.data() + w->at, from, static_cast<std::size_t>(n));
    w->at += static_cast<std::uint64_t>(n);
    return n;
}
toff_t seek_bytes(thandle_t h, toff_t offset, int whence) {
    auto* w = static_cast<Written*>(h);
    w->at = whence == SEEK_SET   ? offset
            : whence == SEEK_CUR ? w->at + offset
                                 : w->bytes.size() + offset;
    return w->at;
}
int close_bytes(thandle_t) { return 0; }
toff_t size_of(thandle_t h) { return static_cast<Written*>(h)->bytes.size(); }
int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}

struct Kind {
    std::uint16_t bits, samples, photometric, compression;
    bool tiled, planes;
    const char* mode;  // byte order
};

}  // namespace

// Small files of each photometric interpretation, compression, layout and
// byte order; the last of two pages.
std::vector<std::string> fuzz_seeds() {
    const Kind kinds[] = {
        {1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, false, false, "wl"},
        {4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, false, false, "wb"},
        {8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, true, false, "wl"},
        {8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, false, true, "wb"},
        {8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, false, false, "wl"},
        {16, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, true, false, "wb"},
        {8, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, false, false, "wl"},
    };
    std::vector<std::string> seeds;
    const std::uint32_t w = 16, h = 16;
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        const Kind& kind = kinds[k];
        Written written;
        TIFF* tif = TIFFClientOpen("seed", kind.mode, &written, read_bytes, write_bytes, seek_bytes,
                                   close_bytes, size_of, no_map, no_unmap);
        if (!tif) continue;
        for (int page = 0; page < (k + 1 == std::size(kinds) ? 2 : 1); ++page) {
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, kind.bits);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, kind.samples);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind.photometric);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, kind.compression);
            if (kind.photometric == PHOTOMETRIC_YCBCR)
                TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                         kind.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
            if (kind.samples == 2 || kind.samples == 4) {
                std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
                TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
            }
            std::vector<std::uint16_t> map(256);
            for (std::size_t i = 0; i < map.size(); ++i)
                map[i] = static_cast<std::uint16_t>(i * 257);
            if (kind.photometric == PHOTOMETRIC_PALETTE)
                TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
            std::uint32_t per_plane = kind.planes ? 1 : kind.samples;
            std::size_t row_bytes = (w * per_plane * kind.bits + 7) / 8;
            std::vector<std::uint8_t> row(row_bytes);
            for (std::size_t i = 0; i < row.size(); ++i)
                row[i] = static_cast<std::uint8_t>(i * 29 + k);
            int planes = kind.planes ? kind.samples : 1;
            if (kind.tiled) {
                TIFFSetField(tif, TIFFTAG_TILEWIDTH, w);
                TIFFSetField(tif, TIFFTAG_TILELENGTH, h);
                std::vector<std::uint8_t> tile;
                for (std::uint32_t y = 0; y < h; ++y)
                    tile.insert(tile.end(), row.begin(), row.end());
                for (int p = 0; p < planes; ++p)
                    TIFFWriteTile(tif, tile.data(), 0, 0, 0, static_cast<std::uint16_t>(p));
            } else {
                TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
                for (int p = 0; p < planes; ++p)
                    for (std::uint32_t y = 0; y < h; ++y)
                        TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(p));
            }
            TIFFWriteDirectory(tif);
        }
        TIFFClose(tif);
        seeds.emplace_back(written.bytes.begin(), written.bytes.end());
    }
    return seeds;
}
