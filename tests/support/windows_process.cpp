/*
 * Starts a program through CreateProcessW inside a job object, waits for it under a time limit and
 * returns its exit code; two helpers make and remove scratch folders. The program is created
 * suspended, put into the job and only then resumed. Text arrives as UTF-8 and is widened for the
 * system calls.
 */
#include "windows_process.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <random>

namespace windows_test {
namespace {

HANDLE open_for_child(const std::string& path, bool for_writing) {
    // The TRUE makes the handle inheritable; without it the child could not use it as a standard
    // stream.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(wide(path).c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A duplicate is needed because the test's own handle may not be inheritable, and because
// run_process closes all three handles after the start, which must not close the test's own
// streams.
HANDLE inheritable_copy(DWORD which) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &copy, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
}

}  // namespace

int run_process(const Launch& launch) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput =
        open_for_child(launch.input_file.empty() ? "NUL" : launch.input_file, false);
    startup.hStdOutput = launch.output_file.empty() ? inheritable_copy(STD_OUTPUT_HANDLE)
                                                    : open_for_child(launch.output_file, true);
    startup.hStdError = launch.error_file.empty() ? inheritable_copy(STD_ERROR_HANDLE)
                                                  : open_for_child(launch.error_file, true);

    // Each entry ends in a null and one more null ends the block: "A=1" and "B=2" become A=1,
    // null, B=2, null, null.
    std::wstring block;
    for (const std::string& entry : launch.environment) (block += wide(entry)) += L'\0';
    block += L'\0';

    // CreateProcessW may write into the command line, so it gets a buffer of its own that can be
    // changed.
    std::wstring line = wide(launch.command_line);
    std::wstring folder = wide(launch.folder);
    PROCESS_INFORMATION child{};
    // A job holds the program and what it starts, so that all of them can be
    // ended when the time is up.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    BOOL started = CreateProcessW(wide(launch.program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                                  launch.environment.empty() ? nullptr : block.data(),
                                  folder.empty() ? nullptr : folder.c_str(), &startup, &child);
    // The child holds inherited copies by now, so the test's handles are closed whether or not the
    // start succeeded.
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        CloseHandle(handle);
    if (!started) {
        ADD_FAILURE() << "cannot start " << launch.program << ": error " << GetLastError();
        CloseHandle(job);
        return -1;
    }
    // This happens while the program is still suspended, so it cannot start a process before it
    // belongs to the job.
    AssignProcessToJobObject(job, child.hProcess);
    ResumeThread(child.hThread);
    CloseHandle(child.hThread);
    if (WaitForSingleObject(child.hProcess, 20000) != WAIT_OBJECT_0) {
        TerminateJobObject(job, 1);
        // Reaches the program even if it could not be put into the job; otherwise the endless wait
        // below might not return.
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, INFINITE);
        ADD_FAILURE() << launch.program << " did not end within twenty seconds";
    }
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hProcess);
    CloseHandle(job);
    return static_cast<int>(code);
}

std::string make_temporary_folder(std::string_view prefix) {
    static std::mt19937 random{std::random_device{}()};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
        std::filesystem::path folder = base / wide(std::string(prefix) + std::to_string(random()));
        // create_directory returns false when the name is taken, and the loop then draws another
        // number. Other errors throw, so a missing base folder does not make it loop forever.
        if (std::filesystem::create_directory(folder)) return utf8(folder.wstring());
    }
}

void remove_folder(const std::string& path) {
    // With an error code passed in, remove_all reports a file it cannot delete here instead of
    // throwing, and the remains are left in place.
    std::error_code ignored;
    std::filesystem::remove_all(wide(path), ignored);
}

}  // namespace windows_test
