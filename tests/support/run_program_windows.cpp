// Running a built program for the tests on Windows, through CreateProcessW.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "run_program.hpp"
#include "support/windows_process.hpp"

namespace test_support {
namespace {

// The argument as the C runtime reads it back from a command line: in quotes
// when it holds blanks or quotes, with backslashes before a quote doubled.
std::string as_c_runtime_argument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, '\\');
    return text + "\"";
}

// The messages on standard error, text output of the C runtime, have CR LF
// line ends; the tests expect LF.
std::string text_of(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
    return text;
}

std::string name_part(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

// Environment names are blind to case on Windows.
bool same_name(const std::string& a, const std::string& b) {
    return CompareStringOrdinal(wide(a).c_str(), -1, wide(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::vector<std::string> own_environment() {
    std::vector<std::string> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1)
            entries.push_back(utf8(entry));
        FreeEnvironmentStringsW(block);
    }
    return entries;
}

}  // namespace

const bool can_limit_file_size = false;

std::string file_contents(const std::string& path) {
    std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    std::string scratch = windows_test::make_temporary_folder("run-");
    windows_test::Launch launch;
    launch.program = windows_test::native_path(argv.at(0));
    launch.command_line = as_c_runtime_argument(launch.program);
    for (std::size_t i = 1; i < argv.size(); ++i) {
        launch.command_line += ' ';
        launch.command_line += as_c_runtime_argument(argv[i]);
    }
    launch.folder = options.folder;
    launch.output_file = scratch + "\\out";
    launch.error_file = scratch + "\\err";

    // The extra variables replace those of the same name, in any case.
    launch.environment = options.environment_extra;
    for (const std::string& entry :
         options.environment ? *options.environment : own_environment()) {
        bool replaced = std::any_of(options.environment_extra.begin(),
                                    options.environment_extra.end(), [&](const std::string& extra) {
                                        return same_name(name_part(extra), name_part(entry));
                                    });
        if (!replaced) launch.environment.push_back(entry);
    }
    int status = windows_test::run_process(launch);
    RunResult result{status, 0, file_contents(launch.output_file),
                     text_of(file_contents(launch.error_file))};
    windows_test::remove_folder(scratch);
    return result;
}

}  // namespace test_support
