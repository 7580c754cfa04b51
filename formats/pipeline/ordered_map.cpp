#include "pipeline/ordered_map.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bytes/thread_buffers.hpp"

namespace mbm {
namespace {

// How helper threads are started: std::thread unless the caller gives a way.
JoinFn start_std_thread(std::function<void()> work) {
    auto thread = std::make_shared<std::thread>(std::move(work));
    return [thread] { thread->join(); };
}
StartThreadFn start_thread = start_std_thread;

// A helper with nothing to do watches for work this long before it sleeps:
// pieces fed one after another come tens of microseconds apart, and waking
// a sleeping thread costs the thread that wakes it a system call each time.
constexpr auto watch_time = std::chrono::microseconds(100);

// Waits while `same` holds, at most watch_time; true if it stopped holding.
template <typename Same>
bool watch(Same same) {
    auto end = std::chrono::steady_clock::now() + watch_time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (!same()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

// Takes `lock`, trying for a while before sleeping on it: it is held only
// for a few lines at a time.
std::unique_lock<std::mutex> take(std::mutex& lock) {
    for (int i = 0; i < 256; ++i) {
        if (lock.try_lock()) return std::unique_lock<std::mutex>(lock, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(lock);
}

}  // namespace

void set_thread_starter(StartThreadFn start) { start_thread = start ? start : start_std_thread; }

JoinFn start_helper_thread(std::function<void()> work) { return start_thread(std::move(work)); }

// What the calling thread and the helpers share; `lock` guards what changes.
struct OrderedMap::State {
    OrderedMapPlan plan;
    MakePieceFn make;
    ConsumePiecesFn consume;
    std::uint32_t held;

    std::mutex lock;
    std::condition_variable work_free, piece_made;
    std::vector<char> made;                // of each piece
    std::uint32_t available = 0;           // pieces [0, available) can be made
    std::uint32_t next = 0, consumed = 0;  // pieces handed out, and consumed
    std::vector<std::uint32_t> returned;   // handed out, but given back unmade
    std::uint32_t making = 0;              // pieces being made now
    std::uint32_t converters = 1;          // the calling thread and the helpers started
    std::uint32_t idle_helpers = 0;        // asleep on work_free
    // Counts the changes that can give a helper work, for helpers watching
    // for it without the lock.
    std::atomic<std::uint32_t> changes{0};
    std::uint32_t started_for = 0;  // the piece the helpers were last started for
    bool caller_waiting = false, stop = false, can_start = false;
    bool consuming = false;  // a thread is consuming pieces
    std::vector<std::pair<std::uint32_t, std::exception_ptr>> failures;  // piece, failure
    std::vector<JoinFn> helpers;

    bool can_claim() const {
        return !returned.empty() || (next < available && next < consumed + held);
    }
    bool all_claimed() const { return next == plan.pieces && returned.empty(); }

    // Keeps a failure and stops handing out pieces; `lock` is held.
    void fail(std::uint32_t piece, std::exception_ptr failure) {
        failures.emplace_back(piece, failure);
        stop = true;
        changes.fetch_add(1, std::memory_order_release);
        work_free.notify_all();
        piece_made.notify_all();
    }

    // Makes the first piece given back, or else piece `next`; `held` is
    // locked before and after. A helper that runs out of memory gives its
    // piece back for the others and returns false: it is to end, and no more
    // are started, as memory is short.
    bool make_next(std::unique_lock<std::mutex>& held_lock, bool helper) {
        std::uint32_t k = next;
        if (returned.empty()) {
            ++next;
        } else {
            auto first = std::min_element(returned.begin(), returned.end());
            k = *first;
            returned.erase(first);
        }
        ++making;
        held_lock.unlock();
        std::exception_ptr failed;
        bool out_of_memory = false;
        try {
            make(k, k % held);
        } catch (const std::bad_alloc&) {
            out_of_memory = helper;
            failed = std::current_exception();
        } catch (...) {
            failed = std::current_exception();
        }
        held_lock.lock();
        --making;
        if (stop && making == 0) piece_made.notify_all();
        if (out_of_memory) {
            returned.push_back(k);
            changes.fetch_add(1, std::memory_order_release);
            --converters;
            can_start = false;
            piece_made.notify_all();
            if (idle_helpers > 0) work_free.notify_one();
            return false;
        }
        if (failed) {
            fail(k, failed);
        } else {
            made[k] = 1;
            // The calling thread waits for the next piece to consume.
            if (caller_waiting && k == consumed) piece_made.notify_one();
            // Fed pieces are consumed by the helpers, so that the calling
            // thread, which feeds them, does nothing else.
            if (helper && plan.fed) consume_ready(held_lock);
        }
        return true;
    }

    // Consumes the pieces that are made and next in order, unless another
    // thread is at it; `held` is locked before and after.
    void consume_ready(std::unique_lock<std::mutex>& held_lock) {
        if (consuming) return;
        consuming = true;
        while (!stop && consumed < plan.pieces && made[consumed]) consume_from(held_lock);
        consuming = false;
        if (caller_waiting) piece_made.notify_one();
    }

    // A helper's work: claims and makes pieces until all are claimed. Out
    // of work, it watches for more for a while, then sleeps until woken.
    // Last, it gives back the buffers its work kept (thread_buffers.hpp).
    void help() {
        work();
        release_thread_buffers();
    }

    void work() {
        std::unique_lock<std::mutex> held_lock = take(lock);
        bool watched = false;
        for (;;) {
            while (!stop && !all_claimed() && !can_claim()) {
                if (!watched) {
                    std::uint32_t seen = changes.load(std::memory_order_acquire);
                    held_lock.unlock();
                    watch([&] { return changes.load(std::memory_order_acquire) == seen; });
                    held_lock = take(lock);
                    watched = true;
                    continue;
                }
                ++idle_helpers;
                work_free.wait(held_lock);
                --idle_helpers;
                watched = false;
            }
            watched = false;
            if (stop || all_claimed() || !make_next(held_lock, true)) {
                piece_made.notify_all();
                return;
            }
        }
    }

    // Starts as many helpers as there are threads making pieces, doubling
    // them up to the most allowed, or for heavy work all of them; `held` is
    // locked before and after.
    void start_helpers(std::unique_lock<std::mutex>& held_lock) {
        std::uint32_t most = std::max(plan.threads, 1u);
        std::uint32_t more =
            plan.heavy ? most - converters : std::min(converters, most - converters);
        std::uint32_t started = 0;
        held_lock.unlock();
        try {
            for (; started < more; ++started) helpers.push_back(start_thread([this] { help(); }));
        } catch (const std::system_error&) {
            can_start = false;  // as many as could be had
        } catch (const std::bad_alloc&) {
            can_start = false;
        }
        held_lock.lock();
        converters += started;
        if (converters >= most) can_start = false;
    }

    // Consumes piece `consumed`, which is made, with the pieces after it
    // that are made, no more than one a thread making pieces: the others
    // still have as many slots to make into while these are consumed.
    void consume_from(std::unique_lock<std::mutex>& held_lock) {
        std::uint32_t k = consumed, end = k + 1;
        std::uint32_t most = std::min(std::max(plan.most_consumed, 1u), converters);
        while (end < plan.pieces && end - k < most && made[end]) ++end;
        held_lock.unlock();
        try {
            consume(k, end - k);
        } catch (...) {
            held_lock.lock();
            fail(k, std::current_exception());
            return;
        }
        held_lock.lock();
        consumed = end;
        changes.fetch_add(1, std::memory_order_release);
        if (idle_helpers > 1 && end - k > 1)
            work_free.notify_all();
        else if (idle_helpers > 0)
            work_free.notify_one();
    }

    // Consumes and makes pieces on the calling thread until `done` holds or
    // a piece fails; `held` is locked before and after.
    template <typename Done>
    void work_until(std::unique_lock<std::mutex>& held_lock, Done done) {
        while (!stop && !done()) {
            if (consumed < plan.pieces && made[consumed] && !consuming) {
                consume_ready(held_lock);
            } else if (can_start && started_for != consumed && consumed < available) {
                started_for = consumed;
                start_helpers(held_lock);
            } else if (can_claim() && (!plan.fed || converters == 1)) {
                // Fed pieces are made by the helpers while there are any.
                make_next(held_lock, false);
            } else {
                caller_waiting = true;
                piece_made.wait(held_lock);
                caller_waiting = false;
            }
        }
        if (stop) rethrow_first(held_lock);
    }
    // After a failure: waits for the pieces being made and consumed, and throws the
    // failure first in the source's order; `held` is locked.
    [[noreturn]] void rethrow_first(std::unique_lock<std::mutex>& held_lock) {
        stop = true;
        changes.fetch_add(1, std::memory_order_release);
        work_free.notify_all();
        caller_waiting = true;
        piece_made.wait(held_lock, [&] { return making == 0 && !consuming; });
        caller_waiting = false;
        auto first = failures.front();
        for (const auto& failure : failures)
            if (plan.source_reversed ? failure.first > first.first : failure.first < first.first)
                first = failure;
        std::rethrow_exception(first.second);
    }
};

OrderedMap::OrderedMap(const OrderedMapPlan& plan, MakePieceFn make, ConsumePiecesFn consume)
    : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.plan = plan;
    s.make = std::move(make);
    s.consume = std::move(consume);
    s.held = held_pieces(plan);
    s.made.resize(plan.pieces);
    s.can_start = plan.threads > 1;
    s.started_for = plan.pieces;  // none yet
}

OrderedMap::~OrderedMap() {
    State& s = *s_;
    {
        std::lock_guard<std::mutex> held(s.lock);
        s.stop = true;
        s.changes.fetch_add(1, std::memory_order_release);
    }
    s.work_free.notify_all();
    for (const JoinFn& join : s.helpers) join();
}

void OrderedMap::run() {
    {
        std::lock_guard<std::mutex> held(s_->lock);
        s_->available = s_->plan.pieces;
        s_->changes.fetch_add(1, std::memory_order_release);
    }
    finish();
}

std::uint32_t OrderedMap::next_slot() {
    State& s = *s_;
    std::unique_lock<std::mutex> held = take(s.lock);
    if (s.available == s.plan.pieces) throw std::logic_error("more pieces fed than planned");
    if (s.consumed < s.available && s.made[s.consumed]) s.consume_ready(held);
    s.work_until(held, [&] { return s.available < s.consumed + s.held; });
    return s.available % s.held;
}

void OrderedMap::fed() {
    State& s = *s_;
    std::unique_lock<std::mutex> held = take(s.lock);
    ++s.available;
    s.changes.fetch_add(1, std::memory_order_release);
    if (s.available == 1 && s.can_start) {
        s.started_for = 0;
        s.start_helpers(held);
    }
    if (s.idle_helpers > 0) s.work_free.notify_one();
}

void OrderedMap::finish() {
    State& s = *s_;
    std::unique_lock<std::mutex> held(s.lock);
    if (s.available != s.plan.pieces) throw std::logic_error("fewer pieces fed than planned");
    if (s.available > 0 && s.can_start && s.started_for == s.plan.pieces) {
        s.started_for = 0;
        s.start_helpers(held);
    }
    s.work_until(held, [&] { return s.consumed == s.plan.pieces; });
}

}  // namespace mbm
