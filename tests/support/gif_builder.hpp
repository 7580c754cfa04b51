// GIF files written by giflib itself for the tests and the fuzz seeds: a
// screen with a four-colour palette and frames of palette indexes, each with
// its place, disposal method, transparent index, interlacing and perhaps a
// local palette.
#pragma once

#include <gif_lib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A frame: its place, its pixels as palette indexes ('0' to '3') row after
// row, and what its graphic control extension says.
struct GifFrameRecipe {
    int left = 0, top = 0, width = 1, height = 1;
    std::string indexes{};
    int disposal = 0;
    int transparent = -1;
    bool interlaced = false;
    bool local_palette = false;
};

// Global palette: 0 red, 1 green, 2 blue, 3 white; the local one: 0 blue,
// 1 white, 2 red, 3 green.
inline constexpr GifColorType global_colours[] = {
    {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
inline constexpr GifColorType local_colours[] = {
    {0, 0, 255}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}};

inline int write_gif_bytes(GifFileType* gif, const GifByteType* bytes, int n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + n);
    return n;
}

inline std::vector<std::uint8_t> gif_of(int width, int height,
                                        const std::vector<GifFrameRecipe>& frames) {
    std::vector<std::uint8_t> out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, write_gif_bytes, &error);
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = GifMakeMapObject(4, global_colours);
    ColorMapObject* local = GifMakeMapObject(4, local_colours);
    EGifPutScreenDesc(gif, width, height, 2, 0, global);
    for (const GifFrameRecipe& f : frames) {
        GraphicsControlBlock control{f.disposal, false, 0, f.transparent};
        GifByteType extension[4];
        std::size_t n = EGifGCBToExtension(&control, extension);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), extension);
        // giflib's encoder keeps a copy of a frame's local palette, and drops
        // it without freeing it when the next frame has none.
        if (gif->Image.ColorMap) {
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced,
                         f.local_palette ? local : nullptr);
        auto line = [&](int y) {
            std::vector<GifPixelType> row;
            for (int x = 0; x < f.width; ++x)
                row.push_back(static_cast<GifPixelType>(f.indexes[y * f.width + x] - '0'));
            EGifPutLine(gif, row.data(), f.width);
        };
        if (f.interlaced) {
            for (int y = 0; y < f.height; y += 8) line(y);
            for (int y = 4; y < f.height; y += 8) line(y);
            for (int y = 2; y < f.height; y += 4) line(y);
            for (int y = 1; y < f.height; y += 2) line(y);
        } else {
            for (int y = 0; y < f.height; ++y) line(y);
        }
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(global);
    GifFreeMapObject(local);
    return out;
}

}  // namespace test_support
