// The line that shows a long run's progress at a terminal.
//
// It counts the bytes of the sources read so far against their sizes: every
// conversion reads its sources from start to end, so that needs nothing of
// the format library but the reads it makes anyway. Each file counts up to
// the furthest byte read, so that a source read twice (--compress learns a
// bitmap's compressed size first) is not counted twice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "pipeline/convert.hpp"

namespace bmconv {

// Shown only once the run has taken longer than this, so that the short runs
// of the five programs and of most builds print nothing. The environment
// variable BMCONV_PROGRESS_DELAY_MS sets another delay (the tests show the
// line of a short run so).
inline constexpr int progress_delay_ms = 1000;

// One of these lives for a run. While it is shown, a thread of its own
// prints "BMCONV: N% done" over itself on standard error a few times a
// second, from progress_delay_ms on, and clears it when the object goes, so
// that messages after it start on a clean line.
class Progress {
  public:
    explicit Progress(bool show);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Counts `bytes` more to read; before the work starts.
    void add_total(std::uint64_t bytes) { total_ += bytes; }
    // Records that bytes up to `end` of a file have been read; `furthest` is
    // that file's own count. Safe on any thread.
    void reached(std::atomic<std::uint64_t>& furthest, std::uint64_t end);

  private:
    void show_until_stopped();

    std::atomic<std::uint64_t> total_{0}, done_{0};
    std::condition_variable stopping_;
    bool stopped_ = false;
    mbm::JoinFn join_;
};

// Prints a message on standard error, on a line of its own: a progress
// line that is shown is cleared first (and comes back at its next turn).
void print_message(const std::string& text);

}  // namespace bmconv
