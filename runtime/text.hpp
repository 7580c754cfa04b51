// The pure text work of the run-time services, apart from the platform so
// that it can be checked on its own.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "runtime_error.hpp"

// The raw tail made from a list of arguments: joined with single spaces.
std::string join_arguments(std::span<char* const> arguments);

// Skips leading spaces, cuts at the first CR or NUL and upper-cases a to z.
std::string normalise_tail(std::string_view raw);

// The text as it may be shown on a terminal: control bytes (below 0x20 except
// tab, and 0x7F) become '?', so that a name cannot send escape sequences.
std::string console_text(std::string_view text);

// The text as it goes to redirected output: every byte as it is, except that
// a line feed is written as CR LF.
std::string redirected_text(std::string_view text);

// Whether run_command refuses the command rather than hand it over: longer
// than 124 characters, holding one of the interpreter's special characters,
// or holding a tab or two blanks in a row. The interpreter splits a command
// into words there, and BMCONV joins the words of a name again with single
// blanks, so such a name would reach it as another name.
// The limit counts bytes where a command is bytes (POSIX), or characters where
// the system's command lines are wide characters and the command is held as
// UTF-8 (Windows).
enum class CommandLength { bytes, characters };
bool command_is_refused(std::string_view command, std::string_view special_characters,
                        CommandLength counted = CommandLength::bytes);

// "Illegal function call in module TINTLO   at address 1A2B:3C4D": the module
// name as a field of 8 characters, padded with spaces.
std::string report_line(const RuntimeError& error, std::string_view module_name,
                        std::string_view location);

// Four capital hexadecimal digits, a colon and four more, derived from the
// file name and line of the place, so the same place gives the same code in
// every run of a build.
std::string location_code(const CodePlace& where);

// The number of characters in a UTF-8 text: its bytes less the continuation
// bytes (10xxxxxx).
std::size_t utf8_length(std::string_view text);

// The name without one pair of double quotes around the whole of it, if it
// has them; otherwise the name as it is.
std::string without_enclosing_quotes(std::string_view name);

// The interpreter's path: the rest of the first environment entry that starts
// with "COMSPEC=" (capitals only, or in any case when names_ignore_case), else
// the fallback.
std::string find_interpreter(const char* const* environment, std::string_view fallback,
                             bool names_ignore_case);
