// The BMCONV test helpers that start programs and make folders, for Windows.
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "helpers.hpp"
#include "support/windows_process.hpp"

namespace tool_test {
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
std::string text_of(std::string bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
    return text;
}

std::string name_part(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

bool same_name(const std::string& a, const std::string& b) {
    return CompareStringOrdinal(windows_test::wide(a).c_str(), -1, windows_test::wide(b).c_str(),
                                -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

const bool can_limit_file_size = false;

std::filesystem::path file_path(const std::string& name) { return windows_test::wide(name); }

std::string name_of(const std::filesystem::path& path) {
    return windows_test::utf8(path.wstring());
}

ScratchFolder::ScratchFolder() : path(windows_test::make_temporary_folder("bmconv-test-")) {}

ScratchFolder::~ScratchFolder() { windows_test::remove_folder(path); }

bool file_exists(const std::string& path) {
    return GetFileAttributesW(windows_test::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> program_environment(const std::string& bmconv_folder) {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    std::string system = windows_test::utf8(std::wstring_view(folder, n));
    return {"PATH=" + windows_test::native_path(bmconv_folder) + ";" + system,
            "COMSPEC=" + system + "\\cmd.exe"};
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    ScratchFolder output;
    windows_test::Launch launch;
    launch.program = windows_test::native_path(argv.at(0));
    launch.command_line = as_c_runtime_argument(launch.program);
    for (std::size_t i = 1; i < argv.size(); ++i)
        launch.command_line += " " + as_c_runtime_argument(argv[i]);
    launch.folder = options.folder;
    launch.output_file = output / "out";
    launch.error_file = output / "err";

    // The extra variables replace those of the same name, in any case.
    launch.environment = options.environment_extra;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
            std::string own = windows_test::utf8(entry);
            bool replaced =
                std::any_of(options.environment_extra.begin(), options.environment_extra.end(),
                            [&](const std::string& extra) {
                                return same_name(name_part(extra), name_part(own));
                            });
            if (!replaced) launch.environment.push_back(own);
        }
        FreeEnvironmentStringsW(block);
    }
    int status = windows_test::run_process(launch);
    return {status, read_file(launch.output_file), text_of(read_file(launch.error_file))};
}

}  // namespace tool_test
