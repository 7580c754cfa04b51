/* The bare decode and compositing that GIF packing is measured against:
 * giflib reads the whole file (DGifSlurp), and each frame is drawn onto an
 * RGBA screen as BMCONV draws it (its palette, its transparent index left
 * out, disposal methods 2 and 3 before the next frame), the screen thrown
 * away after each frame.
 *
 *   gif_decode FILE.gif
 */
#include <gif_lib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: gif_decode FILE.gif\n");
        return 2;
    }
    int error = 0;
    GifFileType* gif = DGifOpenFileName(argv[1], &error);
    if (!gif || DGifSlurp(gif) != GIF_OK) return 1;
    size_t w = (size_t)gif->SWidth, h = (size_t)gif->SHeight;
    uint32_t* screen = calloc(w * h, 4);
    uint32_t* before = calloc(w * h, 4);
    if (!screen || !before) return 1;
    uint64_t sum = 0;
    for (int k = 0; k < gif->ImageCount; ++k) {
        const SavedImage* frame = &gif->SavedImages[k];
        const GifImageDesc* d = &frame->ImageDesc;
        GraphicsControlBlock control = {0, false, 0, NO_TRANSPARENT_COLOR};
        DGifSavedExtensionToGCB(gif, k, &control);
        const ColorMapObject* map = d->ColorMap ? d->ColorMap : gif->SColorMap;
        uint32_t palette[256] = {0};
        for (int i = 0; i < map->ColorCount && i < 256; ++i)
            palette[i] = 0xFF000000u | (uint32_t)map->Colors[i].Red << 16 |
                         (uint32_t)map->Colors[i].Green << 8 | map->Colors[i].Blue;
        if (control.DisposalMode == DISPOSE_PREVIOUS) memcpy(before, screen, w * h * 4);
        for (int y = 0; y < d->Height; ++y) {
            const GifByteType* row = frame->RasterBits + (size_t)y * d->Width;
            uint32_t* out = screen + (size_t)(d->Top + y) * w + d->Left;
            for (int x = 0; x < d->Width; ++x)
                if (row[x] != control.TransparentColor) out[x] = palette[row[x]];
        }
        sum += screen[(size_t)k % (w * h)];
        if (control.DisposalMode == DISPOSE_BACKGROUND)
            for (int y = 0; y < d->Height; ++y)
                memset(screen + (size_t)(d->Top + y) * w + d->Left, 0, (size_t)d->Width * 4);
        else if (control.DisposalMode == DISPOSE_PREVIOUS)
            memcpy(screen, before, w * h * 4);
    }
    DGifCloseFile(gif, &error);
    free(screen);
    free(before);
    return sum == 1;  /* the screens are used */
}
