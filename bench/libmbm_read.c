/* Reads an MBM file through libmbm: the file mapped into memory, then every
 * bitmap decoded into RGBA rows, RUNS times; prints each run's seconds on a
 * line of its own. For bench/libmbm.sh.
 *
 *   libmbm_read FILE.MBM [RUNS] */
#define _POSIX_C_SOURCE 199309L
#include <fcntl.h>
#include <mbm.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reading the file and decoding it: what BMCONV /u does before it writes. */
static int read_once(const char *path)
{
    int fd = open(path, O_RDONLY);
    struct stat st;
    size_t size;
    unsigned char *rgba = NULL;
    void *bytes;
    mbm_reader *reader;
    size_t count = 0, i;
    int failed = 0;

    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) return 1;
    size = (size_t)st.st_size;
    bytes = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (bytes == MAP_FAILED) return 1;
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
    munmap(bytes, size);
    return failed;
}

int main(int argc, char **argv)
{
    int runs = argc > 2 ? atoi(argv[2]) : 5, run;
    if (argc < 2 || runs < 1) {
        fprintf(stderr, "usage: libmbm_read FILE.MBM [RUNS]\n");
        return 2;
    }
    for (run = 0; run < runs; ++run) {
        double start = now();
        if (read_once(argv[1]) != 0) return 1;
        printf("%.4f\n", now() - start);
    }
    return 0;
}
