// Running a built program as a test does: in a process group of its own, with
// standard input from /dev/null and its output caught, for ten seconds at
// most.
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
    std::optional<long> file_size_limit;  // RLIMIT_FSIZE in bytes
};

struct RunResult {
    int status;       // the exit status, or 128 plus the signal that ended it
    int signal;       // the signal that ended it, or 0
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv (the program's path first) and waits for it.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// How a process ended.
struct Ending {
    int status;  // the exit status, or 128 plus the signal
    int signal;  // or 0
};

// Waits at most ten seconds for a process that leads a process group of its
// own; a group still running then is killed and the test fails.
Ending wait_for_end(pid_t pid);

// The whole contents of a file; "" when there is none.
std::string file_contents(const std::string& path);

}  // namespace test_support
