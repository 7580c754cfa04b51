/* The bare decode that TIFF packing is measured against: libtiff reads a
 * strip file row by row, as BMCONV does, into one row that is thrown away.
 *
 *   tiff_decode FILE.tif
 */
#include <stdlib.h>
#include <tiffio.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    TIFF* tif = TIFFOpen(argv[1], "rm");
    if (!tif) return 1;
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    void* row = malloc((size_t)TIFFScanlineSize(tif));
    if (!row) return 1;
    for (uint32_t y = 0; y < height; ++y)
        if (TIFFReadScanline(tif, row, y, 0) < 0) return 1;
    free(row);
    TIFFClose(tif);
    return 0;
}
