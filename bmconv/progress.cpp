#include "progress.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

namespace bmconv {
namespace {

// What prints on standard error while a line may be shown, and whether one is.
std::mutex print_lock;
bool line_shown = false;

constexpr const char* cleared = "\r                 \r";

int delay_ms() {
    const char* set = std::getenv("BMCONV_PROGRESS_DELAY_MS");
    if (!set || !*set) return progress_delay_ms;
    int ms = 0;
    for (const char* c = set; *c; ++c) {
        if (*c < '0' || *c > '9' || ms > 100000) return progress_delay_ms;
        ms = ms * 10 + (*c - '0');
    }
    return ms;
}

}  // namespace

Progress::Progress(bool show) {
    if (!show) return;
    try {
        join_ = mbm::start_helper_thread([this] { show_until_stopped(); });
    } catch (const std::system_error&) {
        // Without a thread there is no line; the work goes on all the same.
    }
}

Progress::~Progress() {
    if (!join_) return;
    {
        std::lock_guard<std::mutex> held(print_lock);
        stopped_ = true;
    }
    stopping_.notify_all();
    join_();
}

void Progress::reached(std::atomic<std::uint64_t>& furthest, std::uint64_t end) {
    std::uint64_t before = furthest.load(std::memory_order_relaxed);
    while (end > before && !furthest.compare_exchange_weak(before, end)) {
    }
    if (end > before) done_ += end - before;
}

void Progress::show_until_stopped() {
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> held(print_lock);
    int last = -1;
    auto wait = std::chrono::milliseconds(delay_ms());
    while (!stopping_.wait_for(held, wait, [this] { return stopped_; })) {
        wait = 200ms;
        std::uint64_t total = total_, done = done_;
        int percent = total == 0 ? 0 : static_cast<int>(std::min(done, total) * 100 / total);
        if (percent == last && line_shown) continue;
        last = percent;
        std::fprintf(stderr, "\rBMCONV: %d%% done", percent);
        std::fflush(stderr);
        line_shown = true;
    }
    if (line_shown) {
        std::fputs(cleared, stderr);
        std::fflush(stderr);
        line_shown = false;
    }
}

void print_message(const std::string& text) {
    std::lock_guard<std::mutex> held(print_lock);
    if (line_shown) std::fputs(cleared, stderr);
    line_shown = false;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace bmconv
