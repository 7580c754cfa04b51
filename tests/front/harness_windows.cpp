// Running the programs for the tests on Windows: CreateProcessW with the
// command line as a user would type it.
#include <windows.h>

#include "harness.hpp"
#include "support/windows_process.hpp"

namespace {

// Gives the test fixture its Windows set-up, clean-up and way of running a program. The
// constructor makes the scratch folder and an environment whose record paths lie in it, run starts
// a program with that environment and reads its output back from a file in the same folder, and
// the destructor removes the folder.
std::string system_folder() {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return utf8(std::wstring_view(folder, n));
}

std::string windows_folder() {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH);
    return utf8(std::wstring_view(folder, n));
}

}  // namespace

ProgramTest::ProgramTest() {
    scratch = windows_test::make_temporary_folder("front-test-");
    environment = {
        "SystemRoot=" + windows_folder(),
        "PATH=" + windows_test::native_path(STANDIN_DIR) + ";" + system_folder(),
        "COMSPEC=" + windows_test::native_path(RECORDER_PATH),
        "INTERPRETER_RECORD=" + scratch + "\\interpreter-calls",
        "BMCONV_RECORD=" + scratch + "\\bmconv-calls",
    };
}

ProgramTest::~ProgramTest() { windows_test::remove_folder(scratch); }

Outcome ProgramTest::run(const Program& program, const std::vector<std::string>& arguments) {
    windows_test::Launch launch;
    launch.program = windows_test::native_path(program.path);
    // Only the program's path is quoted, so blanks in it do no harm. The arguments {"my",
    // "pic.bmp"} follow as: my pic.bmp
    launch.command_line = "\"" + launch.program + "\"";
    for (const std::string& argument : arguments) launch.command_line += " " + argument;
    launch.environment = environment;
    launch.output_file = scratch + "\\output";
    int exit_code = windows_test::run_process(launch);
    return {file_contents(launch.output_file), exit_code};
}
