// The converter's library: reading BMP and MBM files and writing one from the
// other, row by row, so that memory stays small whatever the picture's size.
//
// The caller (the BMCONV command) opens the files; this library only reads
// from and writes to the descriptors it is given. Every failure is thrown as
// an Error whose message already names the file concerned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bmconv/bmp.hpp"
#include "bmconv/io.hpp"
#include "bmconv/mbm.hpp"
#include "bmconv/pixels.hpp"

namespace bmconv {

// Error ("NAME: reason"), Colour and Depth come from io.hpp and pixels.hpp.

// A BMP file whose headers have been read and checked.
struct BmpSource {
    int fd;
    std::string name;
    BmpInfo info;
};

// An MBM file whose identifiers, trailer and bitmap headers have been read
// and checked.
struct MbmSource {
    int fd;
    std::string name;
    MbmInfo info;
};

// A file to write, open for writing and empty.
struct Target {
    int fd;
    std::string name;
};

// Reads and checks the headers of a BMP file (no pixel data yet).
BmpSource open_bmp(int fd, std::string name);

// Reads and checks an MBM file's header, trailer and every bitmap header.
MbmSource open_mbm(int fd, std::string name);

// The number of bitmaps in an opened MBM file (at least 1).
std::size_t bitmap_count(const MbmSource& source);

// Hands every row of a source's pixels (or of one of its bitmaps) to `take`,
// in the order the file holds them; see RowFn.
void read_rows(const BmpSource& source, const RowFn& take);
void read_rows(const MbmSource& source, std::size_t index, const RowFn& take);

// Writes an MBM file holding one bitmap per source, in order. depths[i] is the
// depth asked for source i, or nullopt for none (24-bit colour, or 32-bit
// colour with alpha when the BMP has an alpha channel).
void write_mbm(std::span<const BmpSource> sources, std::span<const std::optional<Depth>> depths,
               const Target& target);

// Writes bitmap `index` of an MBM file as a BMP file: at its own depth when
// depth is nullopt, otherwise first brought to that depth.
void write_bmp(const MbmSource& source, std::size_t index, std::optional<Depth> depth,
               const Target& target);

}  // namespace bmconv
