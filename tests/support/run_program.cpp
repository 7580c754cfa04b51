/*
 * Runs a program in a forked child whose standard streams are set to /dev/null and two files in a
 * fresh scratch folder, and hands back how it ended and what it wrote. The strings and pointer
 * lists for exec are built first, then comes the fork, then the parent polls for the end, and only
 * after that are the files read and the folder removed. A failure in the child before the program
 * starts shows up as exit status 125 or 127, not as an exception.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

// Pointers into the strings, ending in null, for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    // The pointers lead into the strings' own buffers, so the strings must stay alive and
    // unchanged until exec.
    std::vector<char*> list;
    for (std::string& s : strings) list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

std::vector<std::string> environment_of(const RunOptions& options) {
    std::vector<std::string> base;
    if (options.environment) {
        base = *options.environment;
    } else {
        for (char** e = environ; *e; ++e) base.push_back(*e);
    }
    // The extra entries go in first and block base entries of the same name. The search also
    // covers base entries already taken, so the first of two equal names in the base stays.
    std::vector<std::string> environment = options.environment_extra;
    for (const std::string& entry : base) {
        // The name keeps its '=': "PATH=/bin" gives "PATH=", which an extra "PATHS=1" does not
        // start with.
        std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
        bool replaced =
            std::any_of(environment.begin(), environment.end(),
                        [&](const std::string& extra) { return extra.starts_with(name); });
        if (!replaced) environment.push_back(entry);
    }
    return environment;
}

Ending ending_of(int wait_status) {
    // A program killed by SIGKILL (9) gives status 137 and signal 9, while one that exits with 3
    // gives 3 and 0.
    if (WIFSIGNALED(wait_status)) return {128 + WTERMSIG(wait_status), WTERMSIG(wait_status)};
    return {WEXITSTATUS(wait_status), 0};
}

}  // namespace

const bool can_limit_file_size = true;

std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Ending wait_for_end(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The program leads a process group of its own: end its children too.
            kill(-pid, SIGKILL);
            // Blocks until the killed leader is reaped, which also fills in the status returned
            // below.
            waitpid(pid, &wait_status, 0);
            ADD_FAILURE() << "the program did not end within ten seconds";
            return ending_of(wait_status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ending_of(wait_status);
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    std::string pattern = (std::filesystem::temp_directory_path() / "run-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so from here on pattern is the folder's path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    std::string out_path = pattern + "/out", err_path = pattern + "/err";

    std::vector<std::string> environment = environment_of(options);
    std::vector<std::string> args = argv;
    std::vector<char*> env_pointers = pointers(environment);
    std::vector<char*> arg_pointers = pointers(args);

    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // A group of its own, so that a signal sent to the group of the
        // program cannot reach the test.
        setpgid(0, 0);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and buffered output that the child copied from the test.
        if (out < 0 || err < 0 || in < 0 || chdir(options.folder.c_str()) != 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (options.file_size_limit) {
            rlimit limit{static_cast<rlim_t>(*options.file_size_limit),
                         static_cast<rlim_t>(*options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // No PATH search is made, and a relative program path counts from options.folder, since
        // chdir has run. execve returns only when it fails.
        execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
    setpgid(child, child);  // also here, so that it is so before the wait
    Ending ending = wait_for_end(child);
    RunResult result{ending.status, ending.signal, file_contents(out_path),
                     file_contents(err_path)};
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return result;
}

}  // namespace test_support
