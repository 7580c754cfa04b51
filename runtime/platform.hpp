// What the run-time services need of the operating system. Each platform
// implements this in a source file of its own, and the build picks the one
// for the target.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Keeps the program's arguments for raw_command_tail and makes writing to a
// closed output harmless.
void start(int argc, char** argv);

// The command tail as the platform hands it over, before any normalising.
std::string raw_command_tail();

bool input_is_console();
bool output_is_console();

// Writes the bytes to standard output; write errors are ignored.
void write_output(std::string_view bytes);

// The program's environment, as a list of "NAME=value" entries ending in null.
const char* const* environment();

// The interpreter used when the environment names none.
std::string_view default_interpreter();

// The characters that the platform's interpreter takes as redirection, pipe,
// command separator, quoting or expansion.
std::string_view interpreter_special_characters();

enum class StartFailure { none, out_of_memory, other };

struct ChildOutcome {
    StartFailure failure;
    int status;                // the exit status, or 128 plus the signal that ended the child
    bool interrupted = false;  // ended by the user's interrupt (Ctrl-C and the like)
};

// Starts the interpreter with the command, with a copy of the environment and
// the program's own standard handles, and waits for it to end.
ChildOutcome run_interpreter(const std::string& interpreter, const std::string& command);

// After a short pause discards keys already typed, then waits for one key,
// read without echo. End of input ends the wait too.
void wait_for_key();

[[noreturn]] void exit_process(int status);

// Ends the process as the interrupt that ended the command would have ended
// it, had the program not sat it out, so that the caller sees the interrupt.
[[noreturn]] void exit_as_interrupted(const ChildOutcome& outcome);

}  // namespace platform
