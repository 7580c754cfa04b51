// Running a built program as a test does: in a process group of its own, with
// standard input from /dev/null and its output caught, for ten seconds at
// most. On Windows (run_program_windows.cpp) in a job object of its own, with
// standard input from NUL, for twenty seconds at most.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct RunOptions {
    std::string folder = ".";  // the working folder
    // The whole environment, "NAME=value" each; nullopt: the test's own.
    std::optional<std::vector<std::string>> environment;
    // Entries that replace those of the same name in the environment.
    std::vector<std::string> environment_extra;
    std::optional<long> file_size_limit;  // RLIMIT_FSIZE in bytes, where can_limit_file_size
};

// Whether a run can limit the size of the files that the program writes;
// Windows has no such limit.
extern const bool can_limit_file_size;

struct RunResult {
    int status;       // the exit status, or 128 plus the signal that ended it
    int signal;       // the signal that ended it, or 0
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv (the program's path first) and waits for it. On Windows the
// arguments are quoted into a command line that the C runtime splits into the
// same words, names are UTF-8, and standard error, which the C runtime writes
// with CR LF line ends, reads with LF.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// How a process ended.
struct Ending {
    int status;  // the exit status, or 128 plus the signal
    int signal;  // or 0
};

#ifndef _WIN32
// Waits at most ten seconds for a process that leads a process group of its
// own; a group still running then is killed and the test fails.
Ending wait_for_end(pid_t pid);
#endif

// The whole contents of a file; "" when there is none.
std::string file_contents(const std::string& path);

}  // namespace test_support
