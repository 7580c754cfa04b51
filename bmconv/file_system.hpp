// What BMCONV needs of the operating system: looking at names and folders,
// files open for positioned reads and writes, temporaries that are renamed
// over their targets, the signals that end a run, and the processors it may
// use. Each platform implements this in a source file of its own
// (file_system_posix.cpp), and the build picks the one for the target.
//
// Nothing here knows the names the user typed: failures are thrown as
// SystemError with the system's reason alone ("No such file or directory"),
// and the caller adds the name where it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace bmconv::platform {

// A failure reported by the operating system; the message is its reason.
struct SystemError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What tells one file from another, whatever names lead to it.
struct FileIdentity {
    std::uint64_t device = 0, file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
    bool exists = false;
    bool regular = false;  // a plain file, not a folder or a device
    FileIdentity identity;
    std::uint32_t permissions = 0;  // the POSIX permission bits (0777)
};

// Whether the name leads to an entry, taken as written: a symbolic link
// counts even when what it points to is missing.
bool entry_exists(const std::string& path);

// What the path leads to, following symbolic links; exists is false when
// nothing is there. Throws SystemError for any other failure.
FileStatus file_status(const std::string& path);

// Where a symbolic link leads, as a path without links; any other path as it is.
std::string link_destination(const std::string& path);

// Hands the name of each entry of a folder ("" for the current one) to
// `visit` until it returns false. A folder that cannot be read has no entries.
void list_folder(const std::string& folder, const std::function<bool(const std::string&)>& visit);

// A file open for reading or writing: the platform's handle for it (a file
// descriptor on POSIX).
using FileHandle = std::intptr_t;

// Opens an existing file for reading; a folder is refused. Throws SystemError.
FileHandle open_for_reading(const std::string& path);
// Closes a file that was only read; never fails.
void close_file(FileHandle file);

FileIdentity identity_of(FileHandle file);
std::uint64_t size_of(FileHandle file);

// Reads exactly into.size() bytes at offset. Throws SystemError, also when
// the file ends sooner.
void read_at(FileHandle file, std::uint64_t offset, std::span<std::uint8_t> into);

// Writes all the bytes at offset. Throws SystemError ("No space left on
// device", "File too large").
void write_at(FileHandle file, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// A new file written under a name of its own until it is renamed over its
// target. Until then a signal that ends the process removes it.
struct Temporary {
    std::string path;  // empty once committed or discarded
    FileHandle file = -1;
    std::size_t slot = 0;  // its place in the list that the signal handlers remove
};

// Creates an empty temporary with a fresh name in the folder, readable and
// writable as a new file would be (0666 less the umask), or with the given
// permissions (those of the file it is to replace). Throws SystemError.
Temporary create_temporary(const std::string& folder, std::optional<std::uint32_t> permissions);

// Closes the temporary, checking for a failed write. Throws SystemError.
void finish_temporary(Temporary& temporary);

// Renames the closed temporary over the target. Throws SystemError.
void commit_temporary(Temporary& temporary, const std::string& target);

// Closes and removes the temporary, if there is one still; never fails.
void discard_temporary(Temporary& temporary);

// Makes SIGINT, SIGTERM and SIGHUP remove the pending temporaries before
// they end the process (those that were ignored at the start stay ignored),
// and makes a write beyond the file-size limit fail with "File too large"
// rather than end the process. Call once, from main.
void install_signal_handlers();

// The processors this process may run on, at least 1: fewer than the
// machine has under taskset or a container's limit.
unsigned usable_processors();

}  // namespace bmconv::platform
