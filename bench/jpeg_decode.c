/* The bare decode that JPEG packing is measured against: libjpeg-turbo reads
 * a JPEG file row by row with its defaults (the accurate integer DCT, smooth
 * upsampling), as BMCONV does, into blue, green and red bytes (the layout
 * BMCONV decodes to), one row that is thrown away, and reads on to the
 * end-of-image marker.
 *
 *   jpeg_decode FILE.jpg
 */
#include <stdio.h>
#include <stdlib.h>
#include <jpeglib.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: jpeg_decode FILE.jpg\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (!file) return 1;
    struct jpeg_decompress_struct d;
    struct jpeg_error_mgr errors;
    d.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, file);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    JSAMPROW row = malloc((size_t)d.output_width * 3);
    while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, &row, 1);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    free(row);
    fclose(file);
    return 0;
}
