#include "pipeline/chunks.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "files/mbm_runs.hpp"
#include "pipeline/convert.hpp"

namespace mbm {

Chunks chunks_of(const ChunkPlan& plan) {
    std::uint64_t widest = std::max({plan.in_row_bytes, plan.out_row_bytes, std::uint64_t{1}});
    std::uint64_t each = plan.most_bytes / widest;
    each = std::max<std::uint64_t>(each - each % plan.rows_multiple, plan.rows_multiple);
    auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(each, std::max(plan.rows, 1u)));
    return {rows, (plan.rows + rows - 1) / rows};
}

namespace {

// Chunks ready one after another are written in one call of up to this many
// bytes: the kernel takes one large write for less than the same bytes in
// several.
constexpr std::uint64_t most_write_bytes = std::uint64_t{1} << 20;

// After a failure: which chunk failed first in the order the source holds
// them, as a conversion on one thread would have found. Rethrows that
// failure, or `failure` when none comes back (a failure of the sink).
[[noreturn]] void rethrow_first_in_source_order(const ChunkPlan& plan, const FillFn& fill,
                                                std::exception_ptr failure) {
    Chunks chunks = chunks_of(plan);
    std::vector<std::uint8_t> scratch(chunks.rows_each * plan.out_row_bytes);
    for (std::uint32_t i = 0; i < chunks.count; ++i) {
        std::uint32_t k = plan.source_descending ? chunks.count - 1 - i : i;
        fill(chunks.band(k, plan.rows), scratch.data());
    }
    std::rethrow_exception(failure);
}

// How helper threads are started: std::thread unless the caller gives a way.
JoinFn start_std_thread(std::function<void()> work) {
    auto thread = std::make_shared<std::thread>(std::move(work));
    return [thread] { thread->join(); };
}
StartThreadFn start_thread = start_std_thread;

// Converts all the rows of a picture with `fill` on up to plan.threads
// threads, the calling one among them, and writes them to the sink in the
// order of the file from the calling thread, which writes each chunk as soon
// as it is ready and converts one itself while it waits. Threads are started
// as they prove needed: one to begin with, and twice as many each time the
// writer comes to a chunk that is not converted yet, before it converts one
// itself, so that light work (copying rows, where writing takes the time) is
// not spread over threads that cost more to start than they save, and heavy
// work gets every thread allowed. At most two chunks a converting thread are
// converted ahead of the writer. The writer writes the chunk it waited for
// together with those after it that are ready.
//
// The members are what the writer and the helpers share; `lock_` guards
// those that change.
class ChunkConverter {
  public:
    ChunkConverter(const ChunkPlan& plan, const FillFn& fill, ByteSink& sink);
    // Converts and writes every chunk; rethrows the first failure. Returns
    // the bytes the chunks' runs take where they are counted (no_runs when
    // the rows have no exact runs), otherwise the bytes written.
    std::uint64_t run();

  private:
    std::uint64_t rows_bytes_of(std::uint32_t k) const {
        return chunks_.band(k, plan_.rows).count * plan_.out_row_bytes;
    }
    std::uint64_t bytes_of(std::uint32_t k) const {
        return plan_.output == ChunkOutput::runs ? sizes_[k] : rows_bytes_of(k);
    }
    void fill_chunk(std::uint32_t k, std::uint8_t* buffer);
    bool can_claim() const {
        return !returned_.empty() || (next_ < chunks_.count && next_ < written_ + 2 * converters_);
    }
    bool all_claimed() const { return next_ == chunks_.count && returned_.empty(); }
    bool convert_next(std::unique_lock<std::mutex>& held, bool helper);
    void help();
    void start_helpers(std::unique_lock<std::mutex>& held);
    std::uint32_t write_from(std::uint32_t k, std::unique_lock<std::mutex>& held);
    void fail(std::exception_ptr failed);

    const ChunkPlan& plan_;
    const FillFn& fill_;
    ByteSink& sink_;
    const Chunks chunks_;
    std::uint32_t threads_;  // the most that convert at once
    std::size_t buffer_bytes_;
    std::uint32_t run_chunks_;  // the most chunks written in one call

    std::mutex lock_;
    std::condition_variable work_free_, chunk_ready_;
    // No more than 2 chunks a converting thread are held at once, from being
    // claimed until written: their buffers are slices of one block, whose
    // pages are touched only as far as buffers are used, and which is given
    // back in one go.
    std::unique_ptr<std::uint8_t[]> pool_;
    std::uint32_t buffers_made_ = 0;
    std::vector<std::uint8_t*> free_buffers_;  // those holding no chunk
    std::vector<std::uint8_t*> buffer_of_;     // of each chunk claimed, until written
    std::vector<char> converted_;
    std::uint32_t next_ = 0, written_ = 0;  // chunks handed out, and written
    std::vector<std::uint32_t> returned_;   // handed out, but given back unconverted
    std::uint32_t converters_ = 1;          // the writer and the helpers started
    std::uint32_t idle_helpers_ = 0;
    bool writer_waiting_ = false, stop_ = false;
    bool can_start_;  // more helpers may be started
    std::exception_ptr failure_;
    std::vector<JoinFn> helpers_;
    std::vector<std::span<const std::uint8_t>> pieces_;  // the writer's, of one write
    std::vector<std::uint64_t> sizes_;                   // of each chunk's runs, once converted
    std::uint64_t written_bytes_ = 0;                    // of the chunks written
};

ChunkConverter::ChunkConverter(const ChunkPlan& plan, const FillFn& fill, ByteSink& sink)
    : plan_(plan), fill_(fill), sink_(sink), chunks_(chunks_of(plan)) {
    std::uint64_t total = plan.rows * std::max(plan.in_row_bytes, plan.out_row_bytes);
    threads_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({std::max(plan.threads, 1u), chunks_.count,
                                 std::max<std::uint64_t>(total / min_thread_bytes, 1)}));
    buffer_bytes_ = chunks_.rows_each * plan.out_row_bytes;
    if (plan.output == ChunkOutput::runs) buffer_bytes_ = most_run_bytes(buffer_bytes_);
    if (plan.output != ChunkOutput::rows) sizes_.resize(chunks_.count);
    run_chunks_ = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(most_write_bytes / std::max<std::size_t>(buffer_bytes_, 1), 1));
    // Without room for the helpers' buffers the writer converts alone.
    try {
        pool_ = std::make_unique_for_overwrite<std::uint8_t[]>(2 * threads_ * buffer_bytes_);
    } catch (const std::bad_alloc&) {
        if (threads_ == 1) throw;
        threads_ = 1;
        pool_ = std::make_unique_for_overwrite<std::uint8_t[]>(2 * buffer_bytes_);
    }
    buffer_of_.resize(chunks_.count);
    converted_.resize(chunks_.count);
    can_start_ = threads_ > 1;
}

// Converts the first chunk given back, or else chunk `next_`, and hands it
// out; `held` is locked before and after. A helper that runs out of memory
// gives its chunk back for the others and returns false: it is to end, and
// no more are started, as memory is short.
bool ChunkConverter::convert_next(std::unique_lock<std::mutex>& held, bool helper) {
    std::uint32_t k = next_;
    if (returned_.empty()) {
        ++next_;
    } else {
        auto first = std::min_element(returned_.begin(), returned_.end());
        k = *first;
        returned_.erase(first);
    }
    if (free_buffers_.empty()) free_buffers_.push_back(&pool_[buffers_made_++ * buffer_bytes_]);
    std::uint8_t* buffer = buffer_of_[k] = free_buffers_.back();
    free_buffers_.pop_back();
    held.unlock();
    std::exception_ptr failed;
    bool out_of_memory = false;
    try {
        fill_chunk(k, buffer);
    } catch (const std::bad_alloc&) {
        out_of_memory = helper;
        failed = std::current_exception();
    } catch (...) {
        failed = std::current_exception();
    }
    held.lock();
    if (out_of_memory) {
        returned_.push_back(k);
        free_buffers_.push_back(buffer);
        --converters_;
        can_start_ = false;
        if (writer_waiting_) chunk_ready_.notify_one();
        if (idle_helpers_ > 0) work_free_.notify_one();
        return false;
    }
    if (failed) {
        fail(failed);
    } else {
        converted_[k] = 1;
        if (writer_waiting_ && k == written_) chunk_ready_.notify_one();
    }
    return true;
}

// Converts chunk k into `buffer`, as rows or as runs of them.
void ChunkConverter::fill_chunk(std::uint32_t k, std::uint8_t* buffer) {
    RowBand band = chunks_.band(k, plan_.rows);
    if (plan_.output == ChunkOutput::rows) {
        fill_(band, buffer);
        return;
    }
    std::size_t bytes = rows_bytes_of(k);
    std::uint8_t* rows = buffer;  // unless only the runs are written
    thread_local Scratch scratch;
    if (plan_.output == ChunkOutput::runs) rows = scratch.bytes(bytes);
    fill_(band, rows);
    std::optional<std::size_t> size = encode_runs(
        plan_.scheme, {rows, bytes}, plan_.output == ChunkOutput::runs ? buffer : nullptr);
    if (!size && plan_.output == ChunkOutput::runs)
        throw std::logic_error("rows that no runs give back were to be written as runs");
    sizes_[k] = size ? *size : no_runs;
}

// Keeps the first failure and stops everyone; `lock_` is held.
void ChunkConverter::fail(std::exception_ptr failed) {
    if (!failure_) failure_ = failed;
    stop_ = true;
    work_free_.notify_all();
    chunk_ready_.notify_all();
}

void ChunkConverter::help() {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        while (!stop_ && !all_claimed() && !can_claim()) {
            ++idle_helpers_;
            work_free_.wait(held);
            --idle_helpers_;
        }
        if (stop_ || all_claimed() || !convert_next(held, true)) return;
    }
}

// Starts as many helpers as there are converting threads, doubling them up
// to the most allowed, or for heavy work all of them; `held` is locked
// before and after.
void ChunkConverter::start_helpers(std::unique_lock<std::mutex>& held) {
    std::uint32_t more =
        plan_.heavy ? threads_ - converters_ : std::min(converters_, threads_ - converters_);
    std::uint32_t started = 0;
    held.unlock();
    try {
        for (; started < more; ++started) helpers_.push_back(start_thread([this] { help(); }));
    } catch (const std::system_error&) {
        can_start_ = false;  // as many as could be had
    }
    held.lock();
    converters_ += started;
    if (converters_ == threads_) can_start_ = false;
}

// Writes chunk k, which is converted, with the chunks after it that are
// ready, no more than one a converting thread: the others still have as many
// buffers to convert into while these go out. Returns the chunk after the
// last written; `held` is locked before and after.
std::uint32_t ChunkConverter::write_from(std::uint32_t k, std::unique_lock<std::mutex>& held) {
    std::uint32_t end = k + 1;
    while (end < chunks_.count && end - k < std::min(run_chunks_, converters_) && converted_[end])
        ++end;
    pieces_.clear();
    std::uint64_t offset = plan_.first_offset + written_bytes_;
    for (std::uint32_t j = k; j < end; ++j) {
        pieces_.push_back({buffer_of_[j], static_cast<std::size_t>(bytes_of(j))});
        written_bytes_ += bytes_of(j);
    }
    held.unlock();
    if (plan_.output != ChunkOutput::runs_size) {  // otherwise only counted
        if (pieces_.size() == 1)
            sink_.write(offset, pieces_[0]);
        else
            sink_.write_pieces(offset, pieces_);
    }
    held.lock();
    for (std::uint32_t j = k; j < end; ++j) free_buffers_.push_back(buffer_of_[j]);
    written_ = end;
    if (idle_helpers_ > 1 && end - k > 1)
        work_free_.notify_all();
    else if (idle_helpers_ > 0)
        work_free_.notify_one();
    return end;
}

std::uint64_t ChunkConverter::run() {
    try {
        std::unique_lock<std::mutex> held(lock_);
        if (can_start_) start_helpers(held);
        for (std::uint32_t k = 0; k < chunks_.count && !stop_;) {
            bool started = k == 0;  // helpers, for this chunk: chunk 0 had the first
            while (!stop_ && !converted_[k]) {
                if (can_start_ && !started) {
                    start_helpers(held);
                    started = true;
                } else if (next_ == k || can_claim()) {
                    convert_next(held, false);
                } else {
                    writer_waiting_ = true;
                    chunk_ready_.wait(held);
                    writer_waiting_ = false;
                }
            }
            if (stop_) break;
            k = write_from(k, held);
        }
        stop_ = true;
        work_free_.notify_all();
    } catch (...) {
        std::lock_guard<std::mutex> held(lock_);
        fail(std::current_exception());
    }
    for (const JoinFn& join : helpers_) join();
    if (failure_) rethrow_first_in_source_order(plan_, fill_, failure_);
    if (plan_.output == ChunkOutput::rows || plan_.output == ChunkOutput::runs)
        return written_bytes_;
    std::uint64_t runs = 0;
    for (std::uint64_t size : sizes_) {
        if (size == no_runs) return no_runs;
        runs += size;
    }
    return runs;
}

}  // namespace

std::uint64_t convert_in_chunks(const ChunkPlan& plan, const FillFn& fill, ByteSink& sink) {
    return ChunkConverter(plan, fill, sink).run();
}

void set_thread_starter(StartThreadFn start) { start_thread = start ? start : start_std_thread; }

JoinFn start_helper_thread(std::function<void()> work) { return start_thread(std::move(work)); }

}  // namespace mbm
