// Conversion in chunks: a picture's target rows cut into chunks of
// consecutive rows, converted on several threads and written in the order of
// the file from one (see convert_in_chunks). The format library's own; the
// pack and unpack paths of convert.cpp build on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "bytes/byte_io.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// Pictures are converted in chunks of consecutive rows of the target, each
// taking no more than this many bytes of the source or the target. Large
// ones are converted on several threads at once, a chunk at a time each,
// while the calling thread writes the finished chunks in the order of the
// file: several threads writing one file wait on each other in the kernel.
constexpr std::uint64_t chunk_bytes = std::uint64_t{1} << 18;
// Each thread converts no fewer bytes of the wider side than this: for small
// pictures, starting threads would cost more than they save.
constexpr std::uint64_t min_thread_bytes = std::uint64_t{2} << 20;

// A buffer whose bytes are not zeroed when it is made or grows: whoever
// uses it writes every byte before reading it. Zeroing a fresh buffer would
// cost as much as converting into it.
class Scratch {
  public:
    std::uint8_t* bytes(std::size_t n) {
        if (n > size_) {
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            size_ = n;
        }
        return data_.get();
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// What becomes of the converted rows of a chunk: written as they are;
// written as runs of a run-length scheme; only counted as such runs; or
// written as they are and counted as runs.
enum class ChunkOutput { rows, runs, runs_size, rows_and_runs_size };

// A picture to convert, as rows of the target file.
struct ChunkPlan {
    std::uint32_t rows;
    std::uint64_t in_row_bytes, out_row_bytes;
    std::uint64_t first_offset;  // of target row 0 in the sink
    bool source_descending;      // the source holds the target's last rows first
    unsigned threads;            // at most this many convert at once
    ChunkOutput output = ChunkOutput::rows;
    std::uint32_t scheme = 0;         // of the runs
    std::uint32_t rows_multiple = 1;  // chunks but the last hold a multiple of this many rows
    std::uint64_t most_bytes = chunk_bytes;  // of a chunk's rows
    bool heavy = false;  // every chunk takes long: all threads are started at once
};

// A chunk's size when its rows cannot be run-length coded exactly.
constexpr std::uint64_t no_runs = std::numeric_limits<std::uint64_t>::max();

// fill(rows, out) puts target rows [rows.first, rows.first + rows.count)
// into out.
using FillFn = std::function<void(RowBand, std::uint8_t*)>;

struct Chunks {
    std::uint32_t rows_each, count;
    RowBand band(std::uint32_t k, std::uint32_t rows) const {
        std::uint32_t first = k * rows_each;
        return {first, std::min(rows_each, rows - first)};
    }
};

// The chunks a plan's rows are cut into.
Chunks chunks_of(const ChunkPlan& plan);

// Converts all the rows of a plan with `fill` and writes them to the sink
// (see the class in chunks.cpp). Returns the bytes written, or with
// ChunkOutput::runs_size the bytes the runs take (no_runs when there are none
// that give the rows back exactly).
std::uint64_t convert_in_chunks(const ChunkPlan& plan, const FillFn& fill, ByteSink& sink);

}  // namespace mbm
