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

void Progress::begin(std::size_t step, std::size_t steps, std::uint64_t bytes) {
    std::lock_guard<std::mutex> held(print_lock);
    step_ = step;
    steps_ = steps;
    read_before_ = read_.load();
    step_bytes_ = std::max<std::uint64_t>(bytes, 1);
}

int Progress::percent() const {
    if (steps_ == 0) return 0;
    std::uint64_t in_step = std::min<std::uint64_t>(read_ - read_before_, step_bytes_);
    double done = (static_cast<double>(step_) +
                   static_cast<double>(in_step) / static_cast<double>(step_bytes_)) /
                  static_cast<double>(steps_);
    return static_cast<int>(std::min(done, 1.0) * 100);
}

void Progress::show_until_stopped() {
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> held(print_lock);
    int last = -1;
    auto wait = std::chrono::milliseconds(delay_ms());
    while (!stopping_.wait_for(held, wait, [this] { return stopped_; })) {
        wait = 200ms;
        int now = percent();
        if (now == last && line_shown) continue;
        last = now;
        std::fprintf(stderr, "\rBMCONV: %d%% done", now);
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
