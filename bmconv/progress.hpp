// The line that shows a long run's progress at a terminal.
//
// A run writes its bitmaps one after another, each a step; within a step it
// counts the bytes of the sources read against what the step reads, so that
// it needs nothing of the format library but the reads it makes anyway.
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

    // Starts step `step` of `steps`, which reads about `bytes` (at least 1).
    void begin(std::size_t step, std::size_t steps, std::uint64_t bytes);
    // Counts bytes read from a source. Safe on any thread.
    void read(std::uint64_t bytes) { read_ += bytes; }

  private:
    void show_until_stopped();
    int percent() const;

    std::atomic<std::uint64_t> read_{0};
    // The step: its number, of how many, where the count of bytes read
    // stood at its start and what it reads.
    std::atomic<std::uint64_t> step_{0}, steps_{0}, read_before_{0}, step_bytes_{1};
    std::condition_variable stopping_;
    bool stopped_ = false;
    mbm::JoinFn join_;
};

// Prints a message on standard error, on a line of its own: a progress
// line that is shown is cleared first (and comes back at its next turn).
void print_message(const std::string& text);

}  // namespace bmconv
