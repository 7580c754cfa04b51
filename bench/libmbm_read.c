/* Reads an MBM file through libmbm: the whole file into memory, then every
 * bitmap decoded into RGBA rows, RUNS times; prints the fastest run's
 * seconds. For bench/libmbm.sh.
 *
 *   libmbm_read FILE.MBM [RUNS] */
#define _POSIX_C_SOURCE 199309L
#include <mbm.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reading the file and decoding it: what BMCONV /u does before it writes. */
static int read_once(const char *path)
{
    FILE *file = fopen(path, "rb");
    long size;
    unsigned char *bytes, *rgba = NULL;
    mbm_reader *reader;
    size_t count = 0, i;
    int failed = 0;

    if (!file || fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) < 0) return 1;
    rewind(file);
    bytes = malloc((size_t)size);
    if (!bytes || fread(bytes, 1, (size_t)size, file) != (size_t)size) return 1;
    fclose(file);
    reader = mbm_reader_new();
    failed = !reader || mbm_reader_set_buffer(reader, bytes, (size_t)size) != MBM_OK ||
             mbm_reader_count(reader, &count) != MBM_OK;
    for (i = 0; i < count && !failed; ++i) {
        mbm_bitmap_info info;
        size_t length;
        failed = mbm_reader_info(reader, i, &info) != MBM_OK;
        if (failed) break;
        length = (size_t)info.width * info.height * 4;
        rgba = realloc(rgba, length);
        failed = !rgba || mbm_reader_decode(reader, i, rgba, length, 0) != MBM_OK;
    }
    if (failed && reader) fprintf(stderr, "%s: %s\n", path, mbm_reader_message(reader));
    mbm_reader_free(reader);
    free(rgba);
    free(bytes);
    return failed;
}

int main(int argc, char **argv)
{
    int runs = argc > 2 ? atoi(argv[2]) : 5, run;
    double best = -1;
    if (argc < 2 || runs < 1) {
        fprintf(stderr, "usage: libmbm_read FILE.MBM [RUNS]\n");
        return 2;
    }
    for (run = 0; run < runs; ++run) {
        double start = now(), took;
        if (read_once(argv[1]) != 0) return 1;
        took = now() - start;
        if (best < 0 || took < best) best = took;
    }
    printf("%.4f\n", best);
    return 0;
}
