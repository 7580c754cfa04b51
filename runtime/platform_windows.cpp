// The run-time services' platform layer for Windows.
//
// Texts are UTF-8 inside and UTF-16 at the system's wide-character calls.
// The C runtime's narrow argv and environment are not used: they pass
// through the ANSI code page, which turns 日本 into "??" and maps the
// full-width quote U+FF02 to '"'.
#include <windows.h>

#include <string>
#include <vector>

#include "platform.hpp"
#include "text.hpp"
#include "utf16.hpp"

namespace platform {
namespace {

bool output_console = false;

bool is_console(DWORD which) {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// While the interpreter runs, Ctrl-C and Ctrl-Break are the child's
// business. A handler rather than SetConsoleCtrlHandler(NULL, TRUE), whose
// setting the child would inherit.
BOOL WINAPI leave_interrupts_to_the_child(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// The console input mode in force before the key prompt changed it, put back
// when Ctrl-Break or closing the console ends the program during the wait.
HANDLE prompt_input = INVALID_HANDLE_VALUE;
DWORD saved_input_mode = 0;

BOOL WINAPI restore_input_mode(DWORD) {
    SetConsoleMode(prompt_input, saved_input_mode);
    return FALSE;
}

bool is_modifier(WORD key) {
    switch (key) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
        case VK_LWIN:
        case VK_RWIN:
            return true;
        default:
            return false;
    }
}

void write_all(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written == 0) {
            return;
        }
        bytes.remove_prefix(written);
    }
}

void write_console(HANDLE handle, std::string_view bytes) {
    std::wstring text;
    for (wchar_t c : wide(bytes)) {
        if (c == L'\n') text += L'\r';
        text += c;
    }
    std::wstring_view rest = text;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written,
                           nullptr) ||
            written == 0) {
            return;
        }
        rest.remove_prefix(written);
    }
}

}  // namespace

void start(int, char**) { output_console = is_console(STD_OUTPUT_HANDLE); }

std::string raw_command_tail() {
    // The program's name ends as the C runtime ends it: a quoted name at the
    // next quote, any other at the first blank or tab, which stays in the tail.
    std::wstring_view line = GetCommandLineW();
    std::size_t end = 0;
    if (!line.empty() && line[0] == L'"') {
        end = line.find(L'"', 1);
        end = end == std::wstring_view::npos ? line.size() : end + 1;
    } else {
        end = line.find_first_of(L" \t");
        if (end == std::wstring_view::npos) end = line.size();
    }
    return utf8(line.substr(end));
}

bool input_is_console() { return is_console(STD_INPUT_HANDLE); }

bool output_is_console() { return output_console; }

void write_output(std::string_view bytes) {
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output_console) {
        write_console(handle, bytes);
    } else {
        write_all(handle, bytes);
    }
}

CommandLength command_length_unit() { return CommandLength::characters; }

bool removes_quotes_around_name() { return true; }

const char* const* environment() {
    static std::vector<std::string> entries;
    static std::vector<const char*> pointers;
    if (pointers.empty()) {
        if (wchar_t* block = GetEnvironmentStringsW()) {
            for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1)
                entries.push_back(utf8(entry));
            FreeEnvironmentStringsW(block);
        }
        for (const std::string& entry : entries) pointers.push_back(entry.c_str());
        pointers.push_back(nullptr);
    }
    return pointers.data();
}

bool environment_ignores_case() { return true; }

std::string default_interpreter() {
    wchar_t folder[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"SystemRoot", folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) n = GetSystemWindowsDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32\\cmd.exe";
    return utf8(std::wstring_view(folder, n)) + "\\System32\\cmd.exe";
}

std::string_view interpreter_special_characters() { return "&|<>^%!()\"\r\n*?"; }

ChildOutcome run_interpreter(const std::string& interpreter, const std::string& command) {
    // The interpreter's name goes in quotes at the head of its command line,
    // where a quote of its own would end it early and let the rest of the
    // name pass as switches.
    if (interpreter.empty() || interpreter.find('"') != std::string::npos)
        return {StartFailure::other, 0};
    std::wstring application = wide(interpreter);
    std::wstring line = L"\"" + application + L"\" /C " + wide(command);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    SetConsoleCtrlHandler(leave_interrupts_to_the_child, TRUE);
    PROCESS_INFORMATION child{};
    ChildOutcome outcome{StartFailure::none, 0};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &child)) {
        DWORD error = GetLastError();
        bool memory = error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
                      error == ERROR_COMMITMENT_LIMIT;
        outcome.failure = memory ? StartFailure::out_of_memory : StartFailure::other;
    } else {
        CloseHandle(child.hThread);
        WaitForSingleObject(child.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(child.hProcess, &code);
        CloseHandle(child.hProcess);
        // Passed on as it is: 0xC000013A for a child ended by Ctrl-C.
        outcome.status = static_cast<int>(code);
        outcome.interrupted = code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
    }
    SetConsoleCtrlHandler(leave_interrupts_to_the_child, FALSE);
    return outcome;
}

void wait_for_key() {
    Sleep(200);
    prompt_input = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(prompt_input, &saved_input_mode)) return;
    FlushConsoleInputBuffer(prompt_input);
    // Without processed input, Ctrl-C arrives as a key like any other.
    SetConsoleCtrlHandler(restore_input_mode, TRUE);
    SetConsoleMode(prompt_input,
                   saved_input_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT |
                                                          ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    INPUT_RECORD record;
    DWORD got = 0;
    while (ReadConsoleInputW(prompt_input, &record, 1, &got) && got == 1) {
        // A shift or control key alone is no key, as on DOS.
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        if (record.EventType == KEY_EVENT && key.bKeyDown && !is_modifier(key.wVirtualKeyCode))
            break;
    }
    SetConsoleMode(prompt_input, saved_input_mode);
    SetConsoleCtrlHandler(restore_input_mode, FALSE);
}

void exit_process(int status) { ExitProcess(static_cast<UINT>(status)); }

// A console program ended by Ctrl-C ends with this status, and a batch file
// that sees it asks whether to stop.
void exit_as_interrupted(const ChildOutcome&) { ExitProcess(STATUS_CONTROL_C_EXIT); }

}  // namespace platform
