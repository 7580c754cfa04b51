// The black-box tests that run on both systems (shared_tests.cpp) take what
// differs between them from tables and hooks that each system's test file
// defines (recorded_runs_tests.cpp on POSIX, windows_tests.cpp on Windows):
// how the interpreter is called, which characters it would take for its
// own, what a child prints, and the statuses passed on.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

// The suites, which each system's file adds tests of its own to.
class Conversions : public ProgramTest {};
class RefusedNames : public ProgramTest {};
class Interpreter : public ProgramTest {};
class ExitStatus : public ProgramTest {};

// Lines as redirected output carries them.
std::string lines(std::initializer_list<std::string_view> texts);

// The first line of the run-time error report of a program.
std::string report_head(const Program& program);

// What the recording interpreter records for a command it is handed.
Call interpreter_call(const std::string& command);

struct Conversion {
    const Program& program;
    std::vector<std::string> arguments;  // on Windows, joined with blanks as typed
    std::string output;                  // the exact bytes printed
    std::vector<std::string> commands;   // handed to the interpreter, in turn
};
extern const std::span<const Conversion> conversions;

// The characters of a name that the interpreter would take for its own.
extern const std::string_view interpreter_characters;

// A line that the stand-in prints as the child, as it ends its lines.
extern const std::string child_line;

struct FailingStatus {
    std::string name;
    std::string statuses;  // of the interpreter's calls in turn
    int exit_code;
};
extern const std::span<const FailingStatus> failing_statuses;

// Interpreters that cannot be started, made in `scratch` where they are
// files or folders.
std::vector<std::string> interpreters_that_cannot_start(const std::string& scratch);

// What COMSPEC names for the programs to call the system's own interpreter,
// which starts the stand-in BMCONV: cmd.exe on Windows; nothing on POSIX,
// where without COMSPEC they call /bin/sh.
std::optional<std::string> systems_interpreter();
