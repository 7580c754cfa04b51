/* The bare decode that WebP packing is measured against: libwebp decodes a
 * still picture whole into 8-bit RGBA, as BMCONV does, into memory that is
 * thrown away.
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
    int width = 0, height = 0;
    unsigned char* rgba = WebPDecodeRGBA(data, (size_t)size, &width, &height);
    if (!rgba) return 1;
    WebPFree(rgba);
    free(data);
    return 0;
}
