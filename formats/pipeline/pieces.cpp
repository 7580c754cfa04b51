#include "pipeline/pieces.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/mbm_runs.hpp"

namespace mbm {

Pieces pieces_of(const PiecePlan& plan) {
    std::uint64_t widest = std::max({plan.in_row_bytes, plan.out_row_bytes, std::uint64_t{1}});
    std::uint64_t most = plan.most_bytes != 0 ? plan.most_bytes : plan.sizes.piece_bytes;
    std::uint64_t each = most / widest;
    each = std::max<std::uint64_t>(each - each % plan.rows_multiple, plan.rows_multiple);
    auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(each, std::max(plan.rows, 1u)));
    return {rows, (plan.rows + rows - 1) / rows};
}

namespace {

// Pieces ready one after another are written in one call of up to this many
// bytes: the kernel takes one large write for less than the same bytes in
// several.
constexpr std::uint64_t most_write_bytes = std::uint64_t{1} << 20;

// Where a piece is made and written: its rows, its runs, and for a source
// read whole the bytes the source decoded for it. The buffers of all slots
// are set aside in one block before the first piece, and used by each piece
// that uses the slot.
struct Slot {
    std::uint8_t *rows = nullptr, *runs = nullptr, *fed = nullptr;
};

// Makes, encodes and writes the pieces of a plan through an ordered map.
class PieceWriter {
  public:
    PieceWriter(const PiecePlan& plan, const FillFn& fill, ByteSink& sink)
        : plan_(plan), fill_(fill), sink_(sink), pieces_(pieces_of(plan)) {}

    PiecesWritten run() {
        OrderedMap map(map_plan(0), make_fn(), consume_fn());
        map.run();
        return result();
    }

    PiecesWritten run_fed(const DecodeRowsFn& decode, std::uint64_t fed_row_bytes) {
        // The map is made once the source asks for its first row's place,
        // so that the room set aside for the threads is what the source's
        // decoder left.
        std::optional<OrderedMap> map;
        auto start = [&] {
            fed_row_bytes_ = fed_row_bytes;
            OrderedMapPlan plan = map_plan(fed_row_bytes);
            plan.fed = true;
            map.emplace(plan, make_fn(), consume_fn());
        };
        std::uint64_t stride = plan_.fed_into_rows ? plan_.out_row_bytes : fed_row_bytes;
        std::uint32_t due = 0, k = 0;
        RowBand band{0, 0};
        std::uint8_t* into = nullptr;
        auto begin_piece = [&] {
            band = pieces_.band(k, plan_.rows);
            Slot& slot = slots_[map->next_slot()];
            into = plan_.fed_into_rows ? slot.rows : slot.fed;
        };
        decode([&](std::uint32_t y) {
            if (!map) {
                start();
                begin_piece();
            }
            if (y != due || y >= plan_.rows)
                throw std::logic_error("a picture source decoded row " + std::to_string(y) +
                                       " where row " + std::to_string(due) + " of " +
                                       std::to_string(plan_.rows) + " was due");
            if (y == band.first + band.count) {
                map->fed();
                ++k;
                begin_piece();
            }
            ++due;
            return into + (y - band.first) * stride;
        });
        if (due != plan_.rows)
            throw std::logic_error("a picture source decoded " + std::to_string(due) + " rows of " +
                                   std::to_string(plan_.rows));
        if (map)
            map->fed();
        else
            start();
        map->finish();
        return result();
    }

  private:
    // The ordered map's plan, with the slots' room set aside: without room
    // for the helpers' pieces, the calling thread makes them alone.
    // `fed_row_bytes` is the bytes of a fed row, 0 when the pieces are not fed.
    OrderedMapPlan map_plan(std::uint64_t fed_row_bytes) {
        OrderedMapPlan map;
        map.pieces = pieces_.count;
        std::uint64_t total = plan_.rows * std::max(plan_.in_row_bytes, plan_.out_row_bytes);
        map.threads = threads_for(total, pieces_.count, plan_.threads, plan_.sizes);
        map.heavy = plan_.heavy;
        map.source_reversed = plan_.source_reversed;
        std::uint64_t buffer = std::uint64_t{pieces_.rows_each} * plan_.out_row_bytes;
        map.most_consumed = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(most_write_bytes / std::max<std::uint64_t>(buffer, 1), 1));
        if (plan_.output != PieceOutput::rows) runs_.resize(pieces_.count);
        try {
            set_slots_aside(held_pieces(map), fed_row_bytes);
        } catch (const std::bad_alloc&) {
            if (map.threads == 1) throw;
            map.threads = 1;
            set_slots_aside(held_pieces(map), fed_row_bytes);
        }
        return map;
    }

    // One block for every slot's buffers: one allocation and one release
    // (each release of memory that several threads used costs every
    // processor they ran on a flush of its address cache), and no two slots
    // in one cache line.
    void set_slots_aside(std::uint32_t count, std::uint64_t fed_row_bytes) {
        auto lines = [](std::uint64_t bytes) { return (bytes + 63) / 64 * 64; };
        std::uint64_t rows = std::uint64_t{pieces_.rows_each} * plan_.out_row_bytes;
        bool written_runs =
            plan_.output != PieceOutput::rows && plan_.output != PieceOutput::rows_counting_runs;
        std::uint64_t runs = written_runs ? lines(most_run_bytes(rows)) : 0;
        std::uint64_t fed = plan_.fed_into_rows ? 0 : lines(pieces_.rows_each * fed_row_bytes);
        std::uint64_t each = lines(rows) + runs + fed;
        std::uint64_t bytes = each * count + 64;
        if (bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
        std::uint8_t* block = room_.bytes(static_cast<std::size_t>(bytes));
        std::uint8_t* at = block + (64 - reinterpret_cast<std::uintptr_t>(block) % 64) % 64;
        slots_.assign(count, Slot{});
        for (Slot& slot : slots_) {
            slot.rows = at;
            if (runs > 0) slot.runs = at + lines(rows);
            if (fed > 0) slot.fed = at + lines(rows) + runs;
            at += each;
        }
    }

    std::uint64_t rows_bytes_of(std::uint32_t k) const {
        return std::uint64_t{pieces_.band(k, plan_.rows).count} * plan_.out_row_bytes;
    }

    MakePieceFn make_fn() {
        return [this](std::uint32_t k, std::uint32_t slot) { make(k, slots_[slot]); };
    }
    ConsumePiecesFn consume_fn() {
        return [this](std::uint32_t first, std::uint32_t count) { consume(first, count); };
    }

    // Makes piece k's rows, and its runs where they are wanted.
    void make(std::uint32_t k, Slot& slot) {
        RowBand band = pieces_.band(k, plan_.rows);
        std::size_t bytes = rows_bytes_of(k);
        std::uint8_t* rows = slot.rows;
        std::span<const std::uint8_t> fed;
        if (fed_row_bytes_ > 0)
            fed = plan_.fed_into_rows
                      ? std::span<const std::uint8_t>(rows, bytes)
                      : std::span<const std::uint8_t>(slot.fed, band.count * fed_row_bytes_);
        fill_(band, fed, rows);
        if (plan_.output == PieceOutput::rows) return;
        bool written = plan_.output != PieceOutput::rows_counting_runs;
        std::optional<std::size_t> size =
            encode_runs(plan_.scheme, {rows, bytes}, written ? slot.runs : nullptr);
        if (!size && plan_.output == PieceOutput::runs)
            throw std::logic_error("rows that no runs give back were to be written as runs");
        runs_[k] = size ? *size : no_runs;
    }

    // Writes pieces [first, first + count) in one call.
    void consume(std::uint32_t first, std::uint32_t count) {
        if (first == 0) {
            as_runs_ = plan_.output == PieceOutput::runs;
            if (plan_.output == PieceOutput::first_decides)
                as_runs_ = runs_[0] != no_runs && runs_[0] < rows_bytes_of(0);
        }
        pieces_written_.clear();
        std::uint64_t offset = plan_.first_offset + written_;
        for (std::uint32_t k = first; k < first + count; ++k) {
            Slot& slot = slots_[k % slots_.size()];
            if (as_runs_ && runs_[k] == no_runs)
                throw std::logic_error("rows that no runs give back were to be written as runs");
            std::uint64_t bytes = as_runs_ ? runs_[k] : rows_bytes_of(k);
            std::uint8_t* data = as_runs_ ? slot.runs : slot.rows;
            pieces_written_.push_back({data, static_cast<std::size_t>(bytes)});
            written_ += bytes;
            if (plan_.output != PieceOutput::rows)
                counted_ =
                    runs_[k] == no_runs || counted_ == no_runs ? no_runs : counted_ + runs_[k];
        }
        if (pieces_written_.size() == 1)
            sink_.write(offset, pieces_written_[0]);
        else
            sink_.write_pieces(offset, pieces_written_);
    }

    PiecesWritten result() const { return {as_runs_, counted_}; }

    const PiecePlan& plan_;
    const FillFn& fill_;
    ByteSink& sink_;
    const Pieces pieces_;
    Scratch room_;  // of the slots' buffers
    std::vector<Slot> slots_;
    std::vector<std::uint64_t> runs_;  // of each piece's rows, once made
    std::uint64_t fed_row_bytes_ = 0;  // of the rows fed, 0 when none are
    // The calling thread's, as it writes:
    bool as_runs_ = false;
    std::uint64_t written_ = 0, counted_ = 0;
    std::vector<std::span<const std::uint8_t>> pieces_written_;
};

}  // namespace

PiecesWritten convert_in_pieces(const PiecePlan& plan, const FillFn& fill, ByteSink& sink) {
    return PieceWriter(plan, fill, sink).run();
}

PiecesWritten convert_fed_pieces(const PiecePlan& plan, const FillFn& fill,
                                 const DecodeRowsFn& decode, std::uint64_t fed_row_bytes,
                                 ByteSink& sink) {
    return PieceWriter(plan, fill, sink).run_fed(decode, fed_row_bytes);
}

}  // namespace mbm
