// A bitmap's target rows cut into pieces of consecutive rows (see
// ordered_map.hpp for the words), each made on any thread, then encoded as
// rows or runs and written to the sink in the order of the file from the
// calling thread: the encoding and sink stages of the pipeline, which
// convert.cpp plans.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>

#include "bytes/byte_io.hpp"
#include "pipeline/ordered_map.hpp"
#include "pixels/pixels.hpp"

namespace mbm {

// A buffer whose bytes are not zeroed when it is made or grows: whoever
// uses it writes every byte before reading it. Zeroing a fresh buffer would
// cost as much as converting into it.
class Scratch {
  public:
    std::uint8_t* bytes(std::size_t n) {
        if (n > size_) {
            // new without () leaves the bytes as they are (the C++ libraries
            // of some toolchains lack make_unique_for_overwrite).
            data_.reset(new std::uint8_t[n]);
            size_ = n;
        }
        return data_.get();
    }
    std::uint8_t* data() { return data_.get(); }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// How the made rows of the pieces are encoded: written as they are; written
// as runs of a run-length scheme; written as they are while their runs are
// counted; or, as the first piece says, as runs when its runs are smaller
// than its rows and as rows otherwise, the runs counted either way.
enum class PieceOutput { rows, runs, rows_counting_runs, first_decides };

// A bitmap's rows to make, as rows of the target file.
struct PiecePlan {
    std::uint32_t rows = 0;
    std::uint64_t in_row_bytes = 0, out_row_bytes = 0;
    std::uint64_t first_offset = 0;  // of target row 0 in the sink
    bool source_reversed = false;    // the source holds the target's last rows first
    unsigned threads = 1;            // at most this many make pieces at once
    PieceOutput output = PieceOutput::rows;
    std::uint32_t scheme = 0;         // of the runs
    std::uint32_t rows_multiple = 1;  // pieces but the last hold a multiple of this many rows
    std::uint64_t most_bytes = 0;     // of a piece's rows; 0: sizes.piece_bytes
    bool heavy = false;               // every piece takes long: all threads are started at once
    // Fed rows are decoded straight into the piece's target rows, one every
    // out_row_bytes, where fill finishes them.
    bool fed_into_rows = false;
    PieceSizes sizes;
};

// A piece's size when its rows cannot be run-length coded exactly.
constexpr std::uint64_t no_runs = std::numeric_limits<std::uint64_t>::max();

struct Pieces {
    std::uint32_t rows_each, count;
    RowBand band(std::uint32_t k, std::uint32_t rows) const {
        std::uint32_t first = k * rows_each;
        return {first, std::min(rows_each, rows - first)};
    }
};

// The pieces a plan's rows are cut into.
Pieces pieces_of(const PiecePlan& plan);

// fill(rows, fed, out) puts target rows [rows.first, rows.first +
// rows.count) into out. `fed` holds the bytes the source decoded for those
// rows, top-down, when the caller feeds them (convert_fed_pieces), and is
// empty otherwise; with PiecePlan::fed_into_rows they are already in `out`.
using FillFn =
    std::function<void(RowBand rows, std::span<const std::uint8_t> fed, std::uint8_t* out)>;

// What writing the pieces came to.
struct PiecesWritten {
    bool as_runs = false;    // the rows went out as runs
    std::uint64_t runs = 0;  // the bytes the runs take, where counted (no_runs: none exact)
};

// Makes all the rows of a plan with `fill` and writes them to the sink.
PiecesWritten convert_in_pieces(const PiecePlan& plan, const FillFn& fill, ByteSink& sink);

// The same for a source read whole: `decode` decodes every row of the
// picture, `fed_row_bytes` each, once and top-down (a row out of that order
// is a std::logic_error) into the pieces' memory, and the pieces are made
// of them as they come.
PiecesWritten convert_fed_pieces(const PiecePlan& plan, const FillFn& fill,
                                 const DecodeRowsFn& decode, std::uint64_t fed_row_bytes,
                                 ByteSink& sink);

}  // namespace mbm
