// The ordered parallel map: work cut into pieces, each made on whichever
// thread is free (helpers and the calling thread), and consumed in order.
// Every conversion that spreads over threads goes through it: packing and
// unpacking bitmaps, the PNG writer's compression.
//
// Two words for ranges of rows, used throughout the pipeline:
// - a band: rows read, converted or dithered together (RowBand); dithering's
//   bands are each started afresh (see dither.hpp);
// - a piece: what the ordered map hands out: consecutive target rows, one or
//   more bands, made on any thread and consumed in order (the spans of one
//   read or write, ByteSource::read_pieces and ByteSink::write_pieces, are
//   only spans of bytes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace mbm {

// Starts `work` on a thread of its own and returns what waits for its end.
// Throws std::system_error when no thread can be had.
using JoinFn = std::function<void()>;
using StartThreadFn = JoinFn (*)(std::function<void()> work);

// How conversions start their helper threads; by default as std::thread,
// whose stacks are as large as the system's default. The helpers need
// little stack, which a caller that knows the system can give them. When a
// helper cannot be started, or runs out of memory, a conversion goes on with
// the threads it has, down to the calling thread alone. Set it before any
// conversion starts; nullptr restores the default.
void set_thread_starter(StartThreadFn start);
// Starts a helper thread as set_thread_starter says.
JoinFn start_helper_thread(std::function<void()> work);

// The sizes that decide how work is cut and spread. They are fields of each
// conversion's plan, so that tests can spread small pictures over threads.
struct PieceSizes {
    // A piece holds no more than this many bytes of the wider of the
    // source's and the target's rows (it holds at least one row).
    std::uint64_t piece_bytes = std::uint64_t{1} << 18;
    // Each thread makes no fewer bytes of the wider side than this: for
    // small pictures, starting threads would cost more than they save.
    std::uint64_t min_thread_bytes = std::uint64_t{2} << 20;
    // The same as piece_bytes for pieces whose rows a decoding thread feeds:
    // the helpers read them from memory the decoder has just written, and
    // smaller pieces keep it in the processors' caches (a JPEG photo packed
    // in 1.04 rather than 1.09 times its bare decode).
    std::uint64_t fed_piece_bytes = std::uint64_t{1} << 17;
};

// The threads worth using for `bytes` of work in `pieces` pieces, at most `threads`.
constexpr unsigned threads_for(std::uint64_t bytes, std::uint64_t pieces, unsigned threads,
                               const PieceSizes& sizes) {
    std::uint64_t by_bytes = std::max<std::uint64_t>(bytes / sizes.min_thread_bytes, 1);
    return static_cast<unsigned>(std::min<std::uint64_t>(
        {std::max(threads, 1u), std::max<std::uint64_t>(pieces, 1), by_bytes}));
}

struct OrderedMapPlan {
    std::uint32_t pieces = 0;
    unsigned threads = 1;  // the most that make pieces at once, the calling thread among them
    bool heavy = false;    // every piece takes long: all helpers are started at once
    // The source holds the last piece first. After failures, the one
    // reported is the first in the source's order, as one thread reading the
    // source from its start would have met it.
    bool source_reversed = false;
    std::uint32_t most_consumed = 1;  // the most pieces handed to one consume call
    // The calling thread feeds the pieces (next_slot, fed), which keeps it
    // busy: up to `threads` - 1 helpers make and consume them, the calling
    // thread only while it has no helper.
    bool fed = false;
};

// Pieces held at once, from being claimed (or fed) until consumed: two a
// thread, so that while the calling thread consumes the pieces that are
// ready together (up to one a thread), every other thread still has one to
// make (with one a thread and two more, copying rows took a fifth longer);
// on one thread, one. Piece k lives in slot k % held_pieces(plan).
constexpr std::uint32_t held_pieces(const OrderedMapPlan& plan) {
    std::uint32_t most = plan.threads > 1 ? 2 * plan.threads : 1;
    return std::max<std::uint32_t>(1, std::min<std::uint32_t>(plan.pieces, most));
}

// make(piece, slot) makes a piece into its slot, on any thread.
using MakePieceFn = std::function<void(std::uint32_t piece, std::uint32_t slot)>;
// consume(first, count) takes pieces [first, first + count), all made, in
// order, on one thread at a time: the calling thread, or for fed pieces a
// helper.
using ConsumePiecesFn = std::function<void(std::uint32_t first, std::uint32_t count)>;

// Threads are started as they prove needed: one helper to begin with, and
// twice as many each time the calling thread finds the next piece to consume
// not made yet, before it makes one itself, so that light work (copying
// rows, where writing takes the time) is not spread over threads that cost
// more to start than they save; heavy work gets every thread at once. A
// helper that cannot be started, or that runs out of memory (it gives its
// piece back), leaves the work to the others, down to the calling thread.
//
// Failures: once a piece fails to be made or consumed, no more pieces are
// handed out; the pieces being made are finished, and of all that failed,
// the failure of the piece first in the source's order is thrown.
class OrderedMap {
  public:
    OrderedMap(const OrderedMapPlan& plan, MakePieceFn make, ConsumePiecesFn consume);
    ~OrderedMap();  // stops and joins the helpers
    OrderedMap(const OrderedMap&) = delete;
    OrderedMap& operator=(const OrderedMap&) = delete;

    // Every piece at hand: makes and consumes them all.
    void run();

    // Pieces fed in order by the calling thread, which fills each piece's
    // slot with what making it needs: next_slot() returns the slot of the
    // next piece once it is free, consuming pieces (and making them, when
    // nothing else can be done) meanwhile; fed() hands that piece out.
    std::uint32_t next_slot();
    void fed();
    // After the last piece is fed: consumes the rest.
    void finish();

    struct State;

  private:
    std::unique_ptr<State> s_;
};

}  // namespace mbm
