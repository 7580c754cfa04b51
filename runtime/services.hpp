// The run-time services of the conversion programs: the command tail, console
// lines, running a command through the command interpreter, run-time errors
// with their fixed report, and the program's end.
//
// Call start_runtime once, then any of read_command_tail, print_line and
// run_command, then end_program. All from one thread.
#pragma once

#include <string>
#include <string_view>

#include "runtime_error.hpp"

// Records the module name (1 to 8 capital letters and digits) for the error
// report, the program's arguments for read_command_tail, and whether standard
// input and standard output are the console.
void start_runtime(std::string_view module_name, int argc, char** argv);

// The command tail: leading spaces skipped, cut at the first CR or NUL, a to z
// turned into A to Z. Trailing spaces stay.
std::string read_command_tail();

// The file name as the user meant it. Where the system hands over the double
// quotes that users type around a name with blanks (Windows), one pair around
// the whole name is removed; elsewhere the name stays as it is.
std::string unquote_name(std::string_view name);

// Writes one line to the console or, when standard output is redirected,
// byte for byte to standard output with CR LF line ends.
void print_line(std::string_view text);

// Runs the command through the command interpreter and waits for it. A command
// longer than 124 characters (bytes, except on Windows), holding a character that the interpreter
// would not take as part of a file name, or holding a tab or a run of blanks (which would not reach
// BMCONV as written), is refused with run-time error 5 and nothing is started. An interpreter that
// cannot be started gives run-time error 7 when memory is short, else 5. The report names the
// caller's place. A command ended by the user's interrupt (Ctrl-C, Ctrl-\) ends the program at once
// by that interrupt, so that nothing more runs.
void run_command(std::string_view command, CodePlace where = {});

// Writes the report of the error at the given place and ends the program with
// the error's number as its exit status, after a key prompt on the console.
[[noreturn]] void raise_runtime_error(const RuntimeError& error, CodePlace where = {});

// Ends the program. After an error report the status is the error number;
// otherwise 0 when every command run ended with 0, else the status of the
// first that did not (128 plus the signal number for one ended by a signal).
[[noreturn]] void end_program();
