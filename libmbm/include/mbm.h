/* libmbm: reading and writing MBM multi-bitmap files, and decoding the
 * pictures they are packed from, through a C interface.
 *
 * Every object is an opaque handle made by a *_new function and freed by its
 * *_free function. Every call that can fail returns an mbm_status: MBM_OK
 * (0) or the kind of failure, whose reason the handle's *_message function
 * gives until the next call on it. A handle may be used by one thread at a
 * time; different handles by different threads at once.
 *
 * Bytes given to a handle (a buffer to read, a picture to write) are not
 * copied: they must stay as they are until the handle is freed or given
 * other bytes.
 *
 * Pixels are 8-bit RGBA in that byte order, rows from the top, each row
 * `stride` bytes after the one before it (0: width * 4). */
#ifndef MBM_H
#define MBM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(MBM_SHARED_BUILD)
#define MBM_API __declspec(dllexport)
#elif defined(__GNUC__)
#define MBM_API __attribute__((visibility("default")))
#else
#define MBM_API
#endif

#define MBM_VERSION_MAJOR 1
#define MBM_VERSION_MINOR 1
#define MBM_VERSION_PATCH 0

typedef enum mbm_status {
    MBM_OK = 0,
    MBM_EINVAL = 1,   /* a wrong argument, or a call out of order */
    MBM_EFORMAT = 2,  /* bytes that are not a file of the kind, or a broken one */
    MBM_ELIMITS = 3,  /* a picture or file beyond the handle's limits */
    MBM_ENOMEM = 4,   /* not enough memory */
    MBM_EIO = 5       /* the caller's read or write callback failed */
} mbm_status;

/* The colour kinds of an MBM bitmap, with their values in the file. */
typedef enum mbm_colour {
    MBM_GREY = 0,
    MBM_COLOUR = 1,
    MBM_COLOUR_ALPHA = 2
} mbm_colour;

/* Reads `length` bytes at `offset` into `into`; returns 0 when it read them
 * all, anything else for a failure (MBM_EIO). The library never asks for
 * bytes past the size it was given. */
typedef int mbm_read_fn(void *user, uint64_t offset, void *into, size_t length);

/* Takes the next `length` bytes of a file being written, which is handed
 * over from its start to its end; returns 0 when it took them, anything else
 * for a failure (MBM_EIO). */
typedef int mbm_write_fn(void *user, const void *bytes, size_t length);

/* What a handle takes before it allocates anything for a picture. Limits can
 * only be lowered below the library's own (mbm_default_limits). A picture
 * beyond them is refused (MBM_ELIMITS) from its *_info on, so that a caller
 * never allocates for it; the count of an MBM file's bitmaps before their
 * headers are read. */
typedef struct mbm_limits {
    uint32_t max_width, max_height;
    uint64_t max_pixels;   /* width * height of one picture */
    uint32_t max_pictures; /* bitmaps of an MBM file, pictures of a source file */
} mbm_limits;

/* The library's own limits: 32768 pixels a side, 2^30 pixels, 2^20 pictures. */
MBM_API mbm_limits mbm_default_limits(void);

/* A short English name of a status ("not an MBM file or a broken one"...). */
MBM_API const char *mbm_status_name(mbm_status status);

/* "1.1.0" */
MBM_API const char *mbm_version(void);

/* ---- Reading MBM files ---- */

typedef struct mbm_reader mbm_reader;

/* One bitmap of an MBM file as its header says. */
typedef struct mbm_bitmap_info {
    uint32_t width, height;
    uint32_t bits;             /* bits a pixel: 1, 2, 4, 8, 12, 16, 24 or 32 */
    mbm_colour colour;
    uint32_t width_twips, height_twips; /* 0: no resolution */
    uint32_t compression;      /* 0: none; otherwise the run scheme of its depth */
    uint32_t bytes;            /* its header and pixel data in the file */
} mbm_bitmap_info;

/* A new reader, or NULL when there is no memory for one. */
MBM_API mbm_reader *mbm_reader_new(void);
MBM_API void mbm_reader_free(mbm_reader *reader);

/* The reason for the last failure on the reader, "" after success. */
MBM_API const char *mbm_reader_message(const mbm_reader *reader);

MBM_API mbm_status mbm_reader_set_limits(mbm_reader *reader, const mbm_limits *limits);

/* The file to read: bytes in memory, or `size` bytes read through `read`. */
MBM_API mbm_status mbm_reader_set_buffer(mbm_reader *reader, const void *bytes, size_t size);
MBM_API mbm_status mbm_reader_set_callback(mbm_reader *reader, mbm_read_fn *read, void *user,
                                           uint64_t size);

/* The number of bitmaps (at least 1). The first call reads and checks the
 * file's headers; so does the first of the calls below. */
MBM_API mbm_status mbm_reader_count(mbm_reader *reader, size_t *count);

MBM_API mbm_status mbm_reader_info(mbm_reader *reader, size_t index, mbm_bitmap_info *info);

/* Whether the file holds pictures with their masks, as BMCONV --mask writes
 * them: an even number of bitmaps, each odd one the greyscale mask (1 or 8
 * bits, white where opaque) of the picture before it, of its size. */
MBM_API mbm_status mbm_reader_holds_masks(mbm_reader *reader, int *holds);

/* Decodes bitmap `index` into `out` (`size` bytes; height rows of stride). */
MBM_API mbm_status mbm_reader_decode(mbm_reader *reader, size_t index, void *out, size_t size,
                                     size_t stride);

/* Decodes rows [first, first + count) of bitmap `index` into `out`, row
 * `first` at its start: a large bitmap a band at a time. Compressed data is
 * read once on the first band to find where each row starts. */
MBM_API mbm_status mbm_reader_decode_rows(mbm_reader *reader, size_t index, uint32_t first,
                                          uint32_t count, void *out, size_t size, size_t stride);

/* How decoded rows are laid out in the caller's buffer. */
typedef enum mbm_layout {
    MBM_LAYOUT_RGBA = 0, /* 4 bytes a pixel: red, green, blue, alpha */
    MBM_LAYOUT_RGB = 1,  /* 3 bytes a pixel: red, green, blue */
    /* 1 byte a pixel: the index into the fixed palette (mbm_fixed_palette)
     * of a 4- or 8-bit colour bitmap, the grey level widened to 0-255 of a
     * grey bitmap; other bitmaps are refused (MBM_EINVAL). */
    MBM_LAYOUT_INDEX = 2
} mbm_layout;

/* Decodes rows [first, first + count) of bitmap `index` as
 * mbm_reader_decode_rows does, in `layout`; stride 0 is a row's bytes. */
MBM_API mbm_status mbm_reader_decode_layout(mbm_reader *reader, size_t index, mbm_layout layout,
                                            uint32_t first, uint32_t count, void *out,
                                            size_t size, size_t stride);

/* The most threads a decode of uncompressed data spreads over (the calling
 * thread among them); 0, the default, picks as BMCONV does: the processors,
 * at most 4. Threads are started as mbm's set_thread_starter says. Only
 * bitmaps in memory (mbm_reader_set_buffer) are read on several threads: a
 * read callback is called from the calling thread alone. */
MBM_API mbm_status mbm_reader_set_threads(mbm_reader *reader, unsigned threads);

/* The fixed palette of 4-bit (16 colours) or 8-bit (256 colours) colour
 * bitmaps as red, green, blue triples into `rgb` (`size` bytes, at least 3
 * a colour). */
MBM_API mbm_status mbm_fixed_palette(uint32_t bits, uint8_t *rgb, size_t size);

/* ---- Decoding the pictures MBM files are packed from (BMP, PNG, ...) ---- */

typedef struct mbm_source mbm_source;

typedef struct mbm_picture_info {
    uint32_t width, height;
    int alpha; /* whether its pixels can be other than opaque */
    uint32_t x_pixels_per_metre, y_pixels_per_metre; /* 0: unknown */
} mbm_picture_info;

MBM_API mbm_source *mbm_source_new(void);
MBM_API void mbm_source_free(mbm_source *source);
MBM_API const char *mbm_source_message(const mbm_source *source);
MBM_API mbm_status mbm_source_set_limits(mbm_source *source, const mbm_limits *limits);
MBM_API mbm_status mbm_source_set_buffer(mbm_source *source, const void *bytes, size_t size);

/* The file's format by name ("BMP", "PNG", "MBM", ...), known by its first
 * bytes; the first call reads and checks the headers of its pictures. */
MBM_API mbm_status mbm_source_format(mbm_source *source, const char **name);

/* The number of pictures: one for most files, one a frame of an animation. */
MBM_API mbm_status mbm_source_count(mbm_source *source, size_t *count);
MBM_API mbm_status mbm_source_info(mbm_source *source, size_t index, mbm_picture_info *info);
MBM_API mbm_status mbm_source_decode(mbm_source *source, size_t index, void *out, size_t size,
                                     size_t stride);

/* ---- Writing MBM files ---- */

typedef struct mbm_writer mbm_writer;

/* A picture to write from memory. */
typedef struct mbm_picture {
    const void *rgba;
    size_t stride;  /* 0: width * 4 */
    uint32_t width, height;
    int alpha;      /* nonzero: the alpha channel is meant; zero: taken as opaque */
    uint32_t x_pixels_per_metre, y_pixels_per_metre; /* 0: unknown (96 dpi) */
} mbm_picture;

MBM_API mbm_writer *mbm_writer_new(void);
MBM_API void mbm_writer_free(mbm_writer *writer);
MBM_API const char *mbm_writer_message(const mbm_writer *writer);

/* How the file is packed: run-length compression where it makes a bitmap
 * smaller; a mask after every picture, of 0 (none), 1 or 8 bits; dithering
 * where a depth loses colour. */
MBM_API mbm_status mbm_writer_set_compress(mbm_writer *writer, int compress);
MBM_API mbm_status mbm_writer_set_mask(mbm_writer *writer, uint32_t bits);
MBM_API mbm_status mbm_writer_set_dither(mbm_writer *writer, int dither);
/* Threads that may convert a large picture at once (1 by default). */
MBM_API mbm_status mbm_writer_set_threads(mbm_writer *writer, unsigned threads);

/* Adds a picture, to be written at a depth: `bits` and `colour` of an MBM
 * bitmap, or bits 0 for the default (24-bit colour, or 32-bit colour with
 * alpha for a picture with alpha). */
MBM_API mbm_status mbm_writer_add_rgba(mbm_writer *writer, const mbm_picture *picture,
                                       uint32_t bits, mbm_colour colour);

/* Adds every picture of a file of any format a source reads (BMP, PNG, an
 * MBM file of one bitmap, ...), each at the depth given as above. */
MBM_API mbm_status mbm_writer_add_file(mbm_writer *writer, const void *bytes, size_t size,
                                       uint32_t bits, mbm_colour colour);

/* Adds every picture of a file of `size` bytes read through `read`, as
 * mbm_writer_add_file does; `read` is called, one call at a time, until the
 * writer is freed. */
MBM_API mbm_status mbm_writer_add_file_callback(mbm_writer *writer, mbm_read_fn *read, void *user,
                                                uint64_t size, uint32_t bits, mbm_colour colour);

/* Writes the MBM file of the pictures added, in order, through `write` from
 * its start to its end. Nothing is handed over when the pictures cannot be
 * written; the writer can write again. */
MBM_API mbm_status mbm_writer_write(mbm_writer *writer, mbm_write_fn *write, void *user);

#ifdef __cplusplus
}
#endif

#endif /* MBM_H */
