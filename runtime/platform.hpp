// What the run-time services need of the operating system. Each platform
// implements this in a source file of its own, and the build picks the one
// for the target.
#pragma once

#include <string>
#include <string_view>

#include "text.hpp"

namespace platform {

// Keeps the program's arguments for raw_command_tail and makes writing to a
// closed output harmless. On Windows the tail comes from the system's own
// command line and the arguments are not used.
void start(int argc, char** argv);

// The command tail as the platform hands it over, before any normalising.
// UTF-8 on Windows.
std::string raw_command_tail();

bool input_is_console();
bool output_is_console();

// Writes the bytes to standard output; write errors are ignored.
void write_output(std::string_view bytes);

// How the limit of 124 counts a command: bytes, or on Windows, where texts
// are UTF-8 inside, characters.
CommandLength command_length_unit();

// Whether the system hands over the double quotes that a user types around a
// name with blanks, as Windows does; the name is then used without them.
bool removes_quotes_around_name();

// The program's environment, as a list of "NAME=value" entries ending in null.
const char* const* environment();

// Whether environment names are blind to case, as on Windows (ComSpec).
bool environment_ignores_case();

// The interpreter used when the environment names none.
std::string default_interpreter();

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
