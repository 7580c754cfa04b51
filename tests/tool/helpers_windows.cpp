// The BMCONV test helpers that know the system's names and folders, for
// Windows.
#include <windows.h>

#include "helpers.hpp"
#include "support/windows_process.hpp"

namespace tool_test {
// Supplies the Windows side of the helpers: names are UTF-8 in the tests and become wide strings
// at each system call, and scratch folders are made and removed by the windows_test functions.
std::filesystem::path file_path(const std::string& name) { return wide(name); }

std::string name_of(const std::filesystem::path& path) { return utf8(path.wstring()); }

ScratchFolder::ScratchFolder() : path(windows_test::make_temporary_folder("bmconv-test-")) {}

ScratchFolder::~ScratchFolder() { windows_test::remove_folder(path); }

bool file_exists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> program_environment(const std::string& bmconv_folder) {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    // On success n is the length without the closing null, so it bounds the view exactly.
    std::string system = utf8(std::wstring_view(folder, n));
    // PATH holds just these two folders; the caller's own PATH is not carried over.
    return {"PATH=" + windows_test::native_path(bmconv_folder) + ";" + system,
            "COMSPEC=" + system + "\\cmd.exe"};
}

}  // namespace tool_test
