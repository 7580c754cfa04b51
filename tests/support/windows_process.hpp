// Starting a program for the tests on Windows: CreateProcessW with a command
// line of the test's own making, standard handles to files, an environment
// of the test's choice, and a time limit.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "utf16.hpp"

namespace windows_test {

// The path with '/' turned into '\'. Paths that the build hands over start
// with '/', the host's root, which wine shows as drive Z:.
inline std::string native_path(std::string_view path) {
    std::string native = path.starts_with('/') ? "Z:" + std::string(path) : std::string(path);
    std::replace(native.begin(), native.end(), '/', '\\');
    return native;
}

struct Launch {
    std::string program;       // the program file, started without a search
    std::string command_line;  // UTF-8, exactly as the program finds it in GetCommandLineW
    std::vector<std::string> environment;  // "NAME=value" entries; empty: the test's own
    std::string folder;                    // the working folder; empty: the test's own
    std::string input_file;                // standard input from this file; empty: NUL
    std::string output_file;               // standard output to this file; empty: the test's own
    std::string error_file;                // standard error to this file; empty: the test's own
};

// Runs the program and waits at most twenty seconds for it and the processes
// it started; past that they are ended and the test fails. Returns the exit
// code as a signed number (0xC000013A is negative), or -1 when the program
// cannot be started.
int run_process(const Launch& launch);

// Makes a fresh folder under the system's temporary folder, its name
// starting with the prefix; returns its path in UTF-8, with '\' between
// components.
std::string make_temporary_folder(std::string_view prefix);

// Removes the folder with all it holds; never fails.
void remove_folder(const std::string& path);

}  // namespace windows_test
