// The run-time services' platform layer for POSIX systems.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

// Whether a signal that arrives with its default action ends the process;
// KILL and STOP, which cannot be caught, count as not.
bool ends_the_process_by_default(int signal_number) {
    switch (signal_number) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return false;
        default:
            return true;
    }
}

// The actions that the key prompt replaced, by signal number.
struct sigaction actions_before_prompt[NSIG];
bool replaced_at_prompt[NSIG];

// Has every signal that would end the program (and is not ignored) put the
// terminal back first.
void restore_terminal_on_ending_signals() {
    struct sigaction restore = {};
    restore.sa_handler = restore_terminal_and_die;
    sigfillset(&restore.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        replaced_at_prompt[s] = false;
        struct sigaction& old = actions_before_prompt[s];
        if (!ends_the_process_by_default(s) || sigaction(s, nullptr, &old) != 0 ||
            old.sa_handler != SIG_DFL) {
            continue;
        }
        replaced_at_prompt[s] = sigaction(s, &restore, nullptr) == 0;
    }
}

void put_back_actions_before_prompt() {
    for (int s = 1; s < NSIG; ++s)
        if (replaced_at_prompt[s]) sigaction(s, &actions_before_prompt[s], nullptr);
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

CommandLength command_length_unit() { return CommandLength::bytes; }

bool removes_quotes_around_name() { return false; }

const char* const* environment() { return environ; }

bool environment_ignores_case() { return false; }

std::string default_interpreter() { return "/bin/sh"; }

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
        bool signalled = WIFSIGNALED(wait_status);
        outcome.status = signalled ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
        outcome.interrupted =
            signalled && (WTERMSIG(wait_status) == SIGINT || WTERMSIG(wait_status) == SIGQUIT);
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
    restore_terminal_on_ending_signals();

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
    put_back_actions_before_prompt();
}

void exit_process(int status) { std::exit(status); }

void exit_as_interrupted(const ChildOutcome& outcome) {
    // The shell's way: die of the same signal, so that a calling shell stops
    // its script too. No core image of the program: it was not what failed.
    int signal_number = outcome.status - 128;
    rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &core);
    }
    ::signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    std::exit(outcome.status);
}

}  // namespace platform
