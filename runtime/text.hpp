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

bool holds_any_of(std::string_view text, std::string_view characters);

// "Illegal function call in module TINTLO   at address 1A2B:3C4D": the module
// name as a field of 8 characters, padded with spaces.
std::string report_line(const RuntimeError& error, std::string_view module_name,
                        std::string_view location);

// Four capital hexadecimal digits, a colon and four more, derived from the
// file name and line of the place, so the same place gives the same code in
// every run of a build.
std::string location_code(const CodePlace& where);

// The interpreter's path: the rest of the first environment entry that starts
// with "COMSPEC=" (capitals only), else the fallback.
std::string find_interpreter(const char* const* environment, std::string_view fallback);
