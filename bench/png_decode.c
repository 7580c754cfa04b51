/* The bare decode that PNG packing is measured against: libspng reads a PNG
 * file row by row, as BMCONV does (8-bit RGBA, 16-bit RGBA for 16-bit
 * files, tRNS applied; an interlaced file whole), into memory that is thrown
 * away, checking the chunks after the image data too.
 *
 *   png_decode FILE.png
 */
#include <spng.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: png_decode FILE.png\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    spng_ctx* ctx = spng_ctx_new(0);
    struct spng_ihdr ihdr;
    if (!file || !ctx || spng_set_png_file(ctx, file) || spng_get_ihdr(ctx, &ihdr)) return 1;
    int format = ihdr.bit_depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    size_t bytes;
    if (spng_decoded_image_size(ctx, format, &bytes)) return 1;
    int error;
    if (ihdr.interlace_method) {
        void* picture = malloc(bytes);
        error = !picture || spng_decode_image(ctx, picture, bytes, format, SPNG_DECODE_TRNS);
        free(picture);
    } else {
        size_t row_bytes = bytes / ihdr.height;
        void* row = malloc(row_bytes);
        error = !row ||
                spng_decode_image(ctx, NULL, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        while (!error) error = spng_decode_row(ctx, row, row_bytes);
        if (error == SPNG_EOI) error = 0;
        free(row);
    }
    if (!error) error = spng_decode_chunks(ctx);
    spng_ctx_free(ctx);
    fclose(file);
    if (error) fprintf(stderr, "png_decode: %s\n", spng_strerror(error));
    return error ? 1 : 0;
}
