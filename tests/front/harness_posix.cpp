// Running the programs for the tests on POSIX systems: redirected, or on a
// pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "harness.hpp"

namespace {

// Pointers into the strings, ending in null, for exec and spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    // The pointers stay good only while the strings live unchanged, so the caller must keep the
    // vector until exec. Two strings give three entries, the last one null.
    std::vector<char*> list;
    for (std::string& s : strings) list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

std::vector<std::string> command_line(const Program& program,
                                      const std::vector<std::string>& arguments) {
    // The path goes first because it serves as the program's argv[0].
    std::vector<std::string> line{program.path};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

}  // namespace

int wait_for_exit(pid_t pid) {
    test_support::Ending ending = test_support::wait_for_end(pid);
    // A program killed by signal 9 gives -9, which cannot be mistaken for an exit status, as those
    // are never negative.
    return ending.signal ? -ending.signal : ending.status;
}

ProgramTest::ProgramTest() {
    // mkdtemp replaces the six X's in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "front-test-XXXXXX").string();
    scratch = mkdtemp(pattern.data());
    // The two record paths must keep the file names that interpreter_calls and bmconv_calls read.
    environment = {
        "PATH=" STANDIN_DIR ":/usr/bin:/bin",
        "COMSPEC=" RECORDER_PATH,
        "INTERPRETER_RECORD=" + scratch + "/interpreter-calls",
        "BMCONV_RECORD=" + scratch + "/bmconv-calls",
    };
}

ProgramTest::~ProgramTest() { std::filesystem::remove_all(scratch); }

Outcome ProgramTest::run(const Program& program, const std::vector<std::string>& arguments) {
    test_support::RunOptions options;
    options.environment = environment;
    test_support::RunResult result =
        test_support::run_program(command_line(program, arguments), options);
    // The same rule as in wait_for_exit: a signal comes back as a negative number.
    return {result.out, result.signal ? -result.signal : result.status};
}

TerminalRun::TerminalRun(const Program& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment,
                         const TerminalOptions& options) {
    // The lists are built before the fork, since allocating memory in the child would not be
    // async-signal-safe. The copies are there because execve wants pointers to non-const
    // characters.
    std::vector<std::string> line = command_line(program, arguments);
    std::vector<std::string> env = environment;
    std::vector<char*> argv = pointers(line);
    std::vector<char*> envp = pointers(env);
    // This pipe holds the child back: it waits for one byte, which the parent sends only after
    // typing the early keys.
    int go[2];
    if (pipe(go) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        close(go[1]);
        if (options.input_from_null) dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
        if (!options.output_file.empty()) {
            dup2(open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                 STDOUT_FILENO);
        }
        // No core files from the programs that tests end by a signal.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        char byte;
        // When the parent gives up without writing, the read returns 0 and the child leaves with
        // 126. That works only because the child has closed its own copy of the writing end.
        if (read(go[0], &byte, 1) != 1) _exit(126);
        execve(program.path, argv.data(), envp.data());
        // Reached only when execve fails, as it does not return otherwise.
        _exit(127);
    }
    close(go[0]);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        close(go[1]);
        return;
    }
    // The keys are in the terminal's input before the program runs at all.
    type(options.typed_before_start);
    if (write(go[1], "g", 1) != 1) ADD_FAILURE() << "cannot start the program";
    close(go[1]);
}

TerminalRun::~TerminalRun() {
    // A result of 0 means that the child still runs. forkpty made it the leader of its own session
    // and group, so the negative pid also reaches children that stayed in that group. After finish
    // the pid is -1 and nothing is killed.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
}

int TerminalRun::read_some(int timeout_milliseconds) {
    pollfd ready{master, POLLIN, 0};
    int events = poll(&ready, 1, timeout_milliseconds);
    if (events == 0) return 0;
    char buffer[512];
    // A failed poll counts as a closed terminal, like a read that brings nothing.
    ssize_t got = events < 0 ? -1 : read(master, buffer, sizeof buffer);
    if (got <= 0) return -1;
    shown.append(buffer, static_cast<std::size_t>(got));
    return 1;
}

bool TerminalRun::read_until(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The search covers everything shown since the start, so text that appeared earlier matches at
    // once without reading.
    while (shown.find(text) == std::string::npos) {
        // Reading in slices of 100 milliseconds lets the deadline be checked even when the
        // terminal stays silent.
        if (std::chrono::steady_clock::now() > deadline || read_some(100) < 0) return false;
    }
    return true;
}

bool TerminalRun::still_running_after(int milliseconds) {
    // The time is spent reading, so that a program with much to print is not held up by a full
    // terminal.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) read_some(20);
    // Looks without reaping, so that finish still gets the status.
    siginfo_t info{};
    // With WNOHANG and no ended child, si_pid keeps the zero it was given above.
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return info.si_pid == 0;
}

void TerminalRun::type(std::string_view keys) {
    if (!keys.empty() && write(master, keys.data(), keys.size()) != ssize_t(keys.size())) {
        ADD_FAILURE() << "cannot type on the terminal";
    }
}

// A positive pid reaches one process, unlike the negative one in the destructor.
void TerminalRun::send_signal(int signal_number) { kill(pid, signal_number); }

unsigned TerminalRun::local_modes() const {
    // The master side reports the settings of the terminal itself.
    termios settings{};
    if (tcgetattr(master, &settings) != 0) ADD_FAILURE() << "cannot read the terminal settings";
    return settings.c_lflag;
}

bool TerminalRun::wait_for_echo_off() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reading between the looks keeps the output moving and collects it in shown.
    while (local_modes() & ECHO) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        read_some(10);
    }
    return true;
}

int TerminalRun::finish() {
    // The terminal reports an error once the program and its children have
    // closed it; until then keep reading.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && read_some(100) >= 0) {
    }
    int exit_code = wait_for_exit(pid);
    // The child is reaped by now, so the destructor must not wait for this pid or signal it again.
    pid = -1;
    return exit_code;
}
