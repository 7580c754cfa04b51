// The recording stand-in on Windows.
#include <windows.h>

#include "recorder.hpp"
#include "support/windows_process.hpp"

std::vector<std::string> received_arguments(int, char**) {
    // The program's name ends as the C runtime ends it; so do the blanks
    // after it.
    std::wstring_view line = GetCommandLineW();
    std::size_t end = line.starts_with(L'"') ? line.find(L'"', 1) + 1 : line.find_first_of(L" \t");
    std::size_t start = line.find_first_not_of(L" \t", end == 0 ? line.size() : end);
    if (start == std::wstring_view::npos) return {};
    return {utf8(line.substr(start))};
}

bool say(const std::string& text) {
    DWORD written = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                     &written, nullptr) != 0;
}

void signal_own_group(int) {}
