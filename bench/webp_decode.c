/* The bare decode that WebP packing is measured against: libwebp decodes a
 * still picture whole, into memory that is thrown away, in the layout BMCONV
 * decodes it to: blue, green and red bytes, with alpha after them when the
 * file has it.
 *
 *   webp_decode FILE.webp
 */
#include <stdio.h>
#include <stdlib.h>
#include <webp/decode.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: webp_decode FILE.webp\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (!file) return 1;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    unsigned char* data = malloc((size_t)size);
    if (!data || fread(data, 1, (size_t)size, file) != (size_t)size) return 1;
    fclose(file);
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, (size_t)size, &features) != VP8_STATUS_OK) return 1;
    int width = 0, height = 0;
    unsigned char* pixels = features.has_alpha ? WebPDecodeBGRA(data, (size_t)size, &width, &height)
                                               : WebPDecodeBGR(data, (size_t)size, &width, &height);
    if (!pixels) return 1;
    WebPFree(pixels);
    free(data);
    return 0;
}
