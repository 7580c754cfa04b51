// BMCONV's operating-system layer for Windows.
//
// Names are UTF-8 inside and go to the wide-character calls as UTF-16, with
// the \\?\ prefix so that long paths work. The C runtime is not used for
// files: its off_t has 32 bits, its st_ino is always 0 (so two names of one
// file would look like two files), and its narrow names lose what the ANSI
// code page cannot hold.
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "system.hpp"
#include "temporary_name.hpp"
#include "utf16.hpp"

namespace bmconv::system {
namespace {

// The reasons that the POSIX layer gives, in the same words; others in the
// system's own.
std::string reason_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
            return "Permission denied";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return "the file is in use by another program";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "Cannot allocate memory";
        default:
            break;
    }
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = n > 0 ? utf8(std::wstring_view(text, n)) : "";
    if (text) LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "system error " + std::to_string(error) : reason;
}

[[noreturn]] void throw_error(DWORD error) { throw SystemError(reason_of(error)); }

[[noreturn]] void throw_last_error() { throw_error(GetLastError()); }

HANDLE handle_of(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// The path as the wide calls take it: absolute, with \\?\ in front, so that
// it may be longer than MAX_PATH. "" is the current folder.
std::wstring system_path(const std::string& path) {
    std::wstring name = wide(path.empty() ? "." : path);
    if (name.starts_with(L"\\\\?\\")) return name;
    DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0) return name;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
    full.resize(n);
    if (full.starts_with(L"\\\\.\\")) return full;  // a device
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            std::uint64_t{info.nFileIndexHigh} << 32 | std::uint64_t{info.nFileIndexLow}};
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The attributes that a file keeps when a new version replaces it.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A temporary that is not committed yet, with the attributes it is to have.
struct Pending {
    std::wstring path;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
};

// The temporaries that the console control handler removes. The handler runs
// on a thread of its own, so every change holds the lock, and so does the
// whole of a commit; a finished entry is cleared rather than erased, so that
// slots stay put.
std::mutex pending_lock;
std::vector<Pending> pending_temporaries;

// Set while the temporaries are put in place, and when Ctrl-C or Ctrl-Break
// came meanwhile.
std::atomic<bool> committing{false};
std::atomic<bool> interrupted_while_committing{false};

// With the lock held.
void remove_pending_temporaries() {
    for (const Pending& pending : pending_temporaries)
        if (!pending.path.empty()) DeleteFileW(pending.path.c_str());
}

BOOL WINAPI remove_temporaries(DWORD event) {
    // During the commit an interrupt is held, as the POSIX layer blocks the
    // signals: the commit goes on, and the caller ends once every target is new.
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && committing) {
        interrupted_while_committing = true;
        return TRUE;
    }
    // Waits for a commit under way (the console's closing cannot be held),
    // and is held until the process ends: nothing is committed after this.
    pending_lock.lock();
    remove_pending_temporaries();
    // Not handled: the system then ends the process as Ctrl-C would.
    return FALSE;
}

// FileRenameInfoEx and its flags, from Windows 10 1709 on; the headers
// offer them only to programs that require that version.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

// Renames with POSIX semantics where the system has them: the old target
// goes at once even when someone has it open.
bool rename_over(HANDLE file, const std::wstring& target) {
    struct RenameInformation {  // FILE_RENAME_INFO with the Flags of Windows 10
        DWORD flags;
        HANDLE root;
        DWORD name_bytes;
        WCHAR name[1];
    };
    std::vector<std::byte> buffer(offsetof(RenameInformation, name) +
                                  (target.size() + 1) * sizeof(WCHAR));
    auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
    info->flags = rename_replace_if_exists | rename_posix_semantics;
    info->root = nullptr;
    info->name_bytes = static_cast<DWORD>(target.size() * sizeof(WCHAR));
    std::copy(target.begin(), target.end(), info->name);
    info->name[target.size()] = L'\0';
    return SetFileInformationByHandle(file, file_rename_info_ex, info,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

std::vector<std::string> command_arguments(int, char**) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; words && i < count; ++i) arguments.push_back(utf8(words[i]));
    if (words) LocalFree(words);
    return arguments;
}

std::string_view path_separators() { return "\\/"; }

std::string name_as_compared(std::string_view entry) {
    std::wstring name = wide(entry);
    if (name.empty()) return "";
    // The invariant upper case, as the file system's own table has it.
    std::wstring upper(name.size(), L'\0');
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                          static_cast<int>(name.size()), upper.data(),
                          static_cast<int>(upper.size()), nullptr, nullptr, 0);
    return n > 0 ? utf8(std::wstring_view(upper.data(), static_cast<std::size_t>(n)))
                 : std::string(entry);
}

bool entry_exists(const std::string& path) {
    return GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

FileStatus file_status(const std::string& path) {
    HANDLE file = CreateFileW(system_path(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        throw_error(error);
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(file, &info) != 0;
    DWORD error = GetLastError();
    bool disk = GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    // A device such as NUL or CON exists, but is no file.
    if (!known && !disk) return {true, false, {}, 0};
    if (!known) throw_error(error);
    bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return {true, disk && !folder, identity_from(info), info.dwFileAttributes & kept_attributes};
}

std::string link_destination(const std::string& path) {
    std::wstring name = system_path(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return path;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Write where the link points, so that the link itself stays.
        HANDLE file =
            CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            // A dangling link is not written through, as on POSIX.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                throw SystemError("not writing through a dangling symbolic link");
            throw_error(error);
        }
        std::wstring final_path(32768, L'\0');
        DWORD n = GetFinalPathNameByHandleW(file, final_path.data(),
                                            static_cast<DWORD>(final_path.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        CloseHandle(file);
        if (n == 0 || n >= final_path.size()) return path;
        final_path.resize(n);
        return utf8(final_path);
    }
    // Names are blind to case: take the name as the folder spells it, so that
    // a target is replaced under its own name. A name with wildcards would
    // find some other file; no file has one.
    std::string_view base = std::string_view(path).substr(path.find_last_of("\\/:") + 1);
    if (base.find_first_of("*?") != std::string_view::npos) return path;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(name.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return path;
    FindClose(search);
    return path.substr(0, path.size() - base.size()) + utf8(found.cFileName);
}

void check_writable(const std::string& path) {
    std::wstring name = system_path(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw_last_error();
    // The read-only attribute is Windows' write protection.
    if (attributes & FILE_ATTRIBUTE_READONLY) throw SystemError("Permission denied");
    // The file's access list; a program that has the file open without
    // sharing it is waited for when the target is replaced.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return;
    }
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) throw_error(error);
}

void check_folder_writable(const std::string&) {}

std::string replace_refusal(const std::string&, const std::string&, const FileStatus&) {
    return "";
}

void list_folder(const std::string& folder, const std::function<bool(const std::string&)>& visit) {
    std::wstring pattern = system_path(folder);
    if (!is_separator(pattern.back())) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (!visit(utf8(found.cFileName))) break;
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

FileHandle open_for_reading(const std::string& path) {
    std::wstring name = system_path(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw SystemError("Is a directory");
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw_last_error();
    // Reading CON would wait for the keyboard.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        throw SystemError("not a regular file");
    }
    return reinterpret_cast<FileHandle>(file);
}

void close_file(FileHandle file) { CloseHandle(handle_of(file)); }

FileIdentity identity_of(FileHandle file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(file), &info)) throw_last_error();
    return identity_from(info);
}

std::uint64_t size_of(FileHandle file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(file), &size)) throw_last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

// Windows has no positioned read into several buffers for ordinary files, so
// each piece is read in turn.
void read_pieces_at(FileHandle file, std::uint64_t offset,
                    std::span<const std::span<std::uint8_t>> pieces) {
    for (std::span<std::uint8_t> into : pieces) {
        while (!into.empty()) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
            DWORD got = 0;
            if (!ReadFile(handle_of(file), into.data(), want, &got, &at) &&
                GetLastError() != ERROR_HANDLE_EOF)
                throw_last_error();
            if (got == 0) throw SystemError("truncated: the file ends too early");
            offset += got;
            into = into.subspan(got);
        }
    }
}

// Windows files grow as they are written.
void set_aside(FileHandle, std::uint64_t) {}

void set_size(FileHandle file, std::uint64_t bytes) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes);
    if (!SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end))
        throw_last_error();
}

// As for reading, each piece is written in turn.
void write_pieces_at(FileHandle file, std::uint64_t offset,
                     std::span<const std::span<const std::uint8_t>> pieces) {
    for (std::span<const std::uint8_t> bytes : pieces) {
        while (!bytes.empty()) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD put = 0;
            if (!WriteFile(handle_of(file), bytes.data(), want, &put, &at)) throw_last_error();
            if (put == 0) throw SystemError("the write did not go through");
            offset += put;
            bytes = bytes.subspan(put);
        }
    }
}

Temporary create_temporary(const std::string& folder, const std::optional<FileStatus>& replaced) {
    Temporary temporary;
    temporary.folder = folder;
    temporary.replaces = replaced.has_value();
    std::lock_guard<std::mutex> locked(pending_lock);
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring name;
    temporary.path = make_under_temporary_name(folder, [&](const std::string& path) {
        name = system_path(path);
        // Hidden until it is committed; deletable while open, so that the
        // control handler can remove it.
        file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file != INVALID_HANDLE_VALUE) return true;
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS) return false;
        throw_error(error);
    });
    temporary.file = reinterpret_cast<FileHandle>(file);
    // A new file is marked for the next backup, as any new file is; one that
    // replaces another keeps that file's attributes, and has changed.
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (replaced) attributes |= static_cast<DWORD>(replaced->permissions) & kept_attributes;
    pending_temporaries.push_back({name, attributes});
    temporary.slot = pending_temporaries.size() - 1;
    return temporary;
}

// FlushFileBuffers in finish_temporary writes everything through at once.
void start_write_through(const Temporary&, std::uint64_t, std::uint64_t) {}

void finish_temporary(Temporary& temporary) {
    HANDLE file = handle_of(temporary.file);
    temporary.file = -1;
    // A file that replaces another is on the disk before it takes the
    // other's name, as on POSIX.
    bool flushed = !temporary.replaces || FlushFileBuffers(file);
    DWORD error = GetLastError();
    if (!CloseHandle(file)) throw_last_error();
    if (!flushed) throw_error(error);
}

namespace {

// Renames the temporary over the target. Throws SystemError.
void rename_into_place(const Pending& pending, const std::string& target) {
    std::wstring destination = system_path(target);
    HANDLE file = CreateFileW(pending.path.c_str(), DELETE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    bool renamed = file != INVALID_HANDLE_VALUE && rename_over(file, destination);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // Older systems, and file systems without POSIX semantics: a plain
    // replace, tried again for a while when another program (a virus
    // scanner, an indexer) has the target open. The system reports that as
    // a sharing violation or as access denied; a read-only target, the
    // other cause of the latter, was refused before the temporary was made.
    for (int attempt = 0; !renamed; ++attempt) {
        renamed = MoveFileExW(pending.path.c_str(), destination.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        DWORD error = GetLastError();
        if (renamed) break;
        bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                    error == ERROR_ACCESS_DENIED;
        if (!busy || attempt == 20) throw_error(error);
        Sleep(50);
    }
}

// Clears the committing flag however the commit ends.
struct Committing {
    Committing() { committing = true; }
    ~Committing() { committing = false; }
    Committing(const Committing&) = delete;
    Committing& operator=(const Committing&) = delete;
};

// A commit that fails reports the failure; but an interrupt held meanwhile
// then takes effect, as a signal that the POSIX layer unblocks does: the
// temporaries go and the process ends as Ctrl-C ends it. With the lock held.
[[noreturn]] void fail_commit(std::size_t index, const std::string& reason) {
    if (interrupted_while_committing) {
        remove_pending_temporaries();
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    throw CommitError(index, reason);
}

}  // namespace

bool commit_temporaries(std::span<Temporary* const> temporaries,
                        std::span<const std::string> targets) {
    std::lock_guard<std::mutex> locked(pending_lock);
    Committing held;
    // First the attributes that each is to have, which changes no target.
    for (std::size_t i = 0; i < temporaries.size(); ++i) {
        const Pending& pending = pending_temporaries[temporaries[i]->slot];
        if (!SetFileAttributesW(pending.path.c_str(), pending.attributes))
            fail_commit(i, reason_of(GetLastError()));
    }
    for (std::size_t i = 0; i < temporaries.size(); ++i) {
        Pending& pending = pending_temporaries[temporaries[i]->slot];
        try {
            rename_into_place(pending, targets[i]);
        } catch (const SystemError& e) {
            fail_commit(i, e.what());
        }
        pending.path.clear();
        temporaries[i]->path.clear();
    }
    return interrupted_while_committing.exchange(false);
}

void discard_temporary(Temporary& temporary) {
    std::lock_guard<std::mutex> locked(pending_lock);
    if (temporary.file != -1) CloseHandle(handle_of(temporary.file));
    temporary.file = -1;
    if (!temporary.path.empty()) {
        Pending& pending = pending_temporaries[temporary.slot];
        DeleteFileW(pending.path.c_str());
        pending.path.clear();
        temporary.path.clear();
    }
}

void install_signal_handlers() { SetConsoleCtrlHandler(remove_temporaries, TRUE); }

void prepare_threads() {}

unsigned usable_processors() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string read_whole(const std::string& path, std::size_t limit) {
    HANDLE file = path.empty() ? GetStdHandle(STD_INPUT_HANDLE) : handle_of(open_for_reading(path));
    if (file == INVALID_HANDLE_VALUE || file == nullptr) throw_last_error();
    std::string bytes;
    DWORD error = 0;
    char chunk[65536];
    while (bytes.size() <= limit) {
        DWORD want = static_cast<DWORD>(std::min(sizeof chunk, limit + 1 - bytes.size()));
        DWORD got = 0;
        if (!ReadFile(file, chunk, want, &got, nullptr)) {
            // The writer of a pipe closing it is its end.
            error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) error = 0;
            break;
        }
        if (got == 0) break;
        bytes.append(chunk, got);
    }
    if (!path.empty()) CloseHandle(file);
    if (error != 0) throw SystemError(reason_of(error));
    return bytes;
}

void allow_many_open_files() {}

bool standard_error_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace bmconv::system
