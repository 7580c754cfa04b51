// The run-time services' platform layer for POSIX systems.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <span>

#include "platform.hpp"
#include "text.hpp"

extern char** environ;

namespace platform {
namespace {

std::span<char* const> program_arguments;

// The terminal settings in force before the key prompt changed them, put
// back by a signal that ends the program during the wait.
struct termios saved_terminal;

void restore_terminal_and_die(int signal_number) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

void start(int argc, char** argv) {
    if (argc > 1) program_arguments = std::span<char* const>(argv + 1, argc - 1);
    // A closed pipe on standard output must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
}

std::string raw_command_tail() { return join_arguments(program_arguments); }

bool input_is_console() { return isatty(STDIN_FILENO) == 1; }

bool output_is_console() { return isatty(STDOUT_FILENO) == 1; }

void write_output(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

const char* const* environment() { return environ; }

std::string_view default_interpreter() { return "/bin/sh"; }

std::string_view interpreter_special_characters() { return "<>|&;()$`\\\"'*?[]{}~#!^\n"; }

ChildOutcome run_interpreter(const std::string& interpreter, const std::string& command) {
    // The child gets the default action for these, as a shell started from
    // the terminal would; the program itself sits out Ctrl-C and Ctrl-\ while
    // the child has the terminal.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return {StartFailure::out_of_memory, 0};
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    struct sigaction ignore = {};
    struct sigaction old_interrupt = {};
    struct sigaction old_quit = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_interrupt);
    sigaction(SIGQUIT, &ignore, &old_quit);

    std::string switch_c = "-c";
    std::string command_copy = command;
    std::string path = interpreter;
    char* arguments[] = {path.data(), switch_c.data(), command_copy.data(), nullptr};
    pid_t child = 0;
    int error = posix_spawn(&child, path.c_str(), nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);

    ChildOutcome outcome{StartFailure::none, 0};
    if (error == ENOMEM) {
        outcome.failure = StartFailure::out_of_memory;
    } else if (error != 0) {
        outcome.failure = StartFailure::other;
    } else {
        int wait_status = 0;
        while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
        }
        outcome.status =
            WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
    }
    sigaction(SIGINT, &old_interrupt, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return outcome;
}

void wait_for_key() {
    timespec pause{0, 200'000'000};
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
    tcflush(STDIN_FILENO, TCIFLUSH);
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;

    // Ctrl-C and the like count as a key here, and a signal from outside
    // still puts the terminal back before it ends the program.
    struct sigaction restore = {};
    struct sigaction old_hangup = {};
    struct sigaction old_terminate = {};
    restore.sa_handler = restore_terminal_and_die;
    sigemptyset(&restore.sa_mask);
    sigaction(SIGHUP, &restore, &old_hangup);
    sigaction(SIGTERM, &restore, &old_terminate);

    struct termios single_key = saved_terminal;
    single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    single_key.c_cc[VMIN] = 1;
    single_key.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &single_key) == 0) {
        char key;
        while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    }
    sigaction(SIGHUP, &old_hangup, nullptr);
    sigaction(SIGTERM, &old_terminate, nullptr);
}

void exit_process(int status) { std::exit(status); }

}  // namespace platform
