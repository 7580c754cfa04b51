// What BMCONV needs of the operating system: looking at names and folders,
// files open for positioned reads and writes, temporaries that are renamed
// over their targets, the signals that end a run, and the processors it may
// use. Each platform implements this in a source file of its own
// (system_posix.cpp, system_windows.cpp), and the build picks the
// one for the target. Names are UTF-8 on Windows.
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
#include <string_view>
#include <vector>

namespace bmconv::system {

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
    // What a file that replaces it keeps: the POSIX mode bits (07777: set-ID
    // and sticky too), or on Windows the attributes (read-only, hidden,
    // system, archive).
    std::uint32_t permissions = 0;
    std::uint32_t owner = 0, group = 0;  // POSIX only
};

// The program's arguments after its name. On Windows they come from the
// system's own command line: the C runtime's narrow argv loses what the ANSI
// code page cannot hold (日本 becomes "??").
std::vector<std::string> command_arguments(int argc, char** argv);

// The characters that end a folder's name in a path: '/', and on Windows '\'.
std::string_view path_separators();

// A name within a folder as the file system compares it: as it is on POSIX,
// upper-cased on Windows, where n.bmp and N.BMP are one file.
std::string name_as_compared(std::string_view entry);

// Whether the name leads to an entry, taken as written: a symbolic link
// counts even when what it points to is missing.
bool entry_exists(const std::string& path);

// What the path leads to, following symbolic links; exists is false when
// nothing is there. Throws SystemError for any other failure.
FileStatus file_status(const std::string& path);

// Where a symbolic link leads, as a path without links; any other path as it
// is, except that on Windows, where names are blind to case, an existing
// file's name is taken as its folder spells it. Throws SystemError for a link
// that leads nowhere (a dangling link is not written through, as cp does not).
std::string link_destination(const std::string& path);

// Throws SystemError ("Permission denied", "Read-only file system") when the
// caller could not open the existing file for writing; on Windows, when it
// has the read-only attribute.
void check_writable(const std::string& path);

// Throws SystemError ("Permission denied", "Read-only file system") when the
// caller could not make and rename files in the folder ("" for the current
// one). On Windows that is left for the temporary to find.
void check_folder_writable(const std::string& folder);

// Why the file `target` in `folder` could not be replaced by renaming another
// over it even though the folder is writable, or "" when nothing that can be
// known beforehand stands in the way: in a folder with the sticky bit, a file
// of another user than the caller and the folder's owner; a file that
// something is mounted on; a folder that is append-only.
std::string replace_refusal(const std::string& target, const std::string& folder,
                            const FileStatus& replaced);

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

// Fills the pieces, laid end to end, from the bytes at offset on, in as few
// calls as the system allows. Throws SystemError, also when the file ends
// sooner.
void read_pieces_at(FileHandle file, std::uint64_t offset,
                    std::span<const std::span<std::uint8_t>> pieces);
inline void read_at(FileHandle file, std::uint64_t offset, std::span<std::uint8_t> into) {
    read_pieces_at(file, offset, {&into, 1});
}

// Writes all the bytes of the pieces, laid end to end, at offset, in as few
// calls as the system allows. Throws SystemError ("No space left on device",
// "File too large").
void write_pieces_at(FileHandle file, std::uint64_t offset,
                     std::span<const std::span<const std::uint8_t>> pieces);
inline void write_at(FileHandle file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    write_pieces_at(file, offset, {&bytes, 1});
}
// Makes a new file `bytes` long at once, where the system can, so that the
// writes that fill it need not grow it piece by piece. A failure here is
// left for those writes to report.
void set_aside(FileHandle file, std::uint64_t bytes);
// Makes the file `bytes` long, dropping what lies past that. Throws
// SystemError.
void set_size(FileHandle file, std::uint64_t bytes);

// A new file that becomes the target only when it is complete. Where the file
// system allows, it has no name until then (O_TMPFILE on Linux), so that not
// even a kill can leave it behind; elsewhere it has a hidden name of its own
// in the target's folder, which a signal that ends the process removes.
struct Temporary {
    std::string folder;
    std::string path;  // its name while it has one; empty once committed or discarded
    FileHandle file = -1;
    std::size_t slot = 0;   // its place in the list that the signal handlers remove
    bool replaces = false;  // whether it is to replace an existing file
};

// Creates an empty temporary in the folder, as a new file would be (0666 less
// the umask), or, to replace an existing file, with that file's owner, group
// and mode where the caller may give them; where the owner cannot be kept
// the set-user-ID and set-group-ID bits are dropped, and where the group
// cannot be kept the set-group-ID bit. On Windows the temporary is hidden
// until it is committed, and then gets the replaced file's attributes.
// Throws SystemError.
Temporary create_temporary(const std::string& folder, const std::optional<FileStatus>& replaced);

// Checks that everything written reached the file. One that replaces a file
// is also written through to the disk here (fdatasync, FlushFileBuffers), so
// that a crash after the rename finds the old file or the new one, never a
// new name over data that was not written yet. Throws SystemError.
void finish_temporary(Temporary& temporary);
// Starts writing bytes [offset, offset + bytes) of a temporary that replaces
// a file through to the disk, without waiting for them, so that the write
// through in finish_temporary, after the last byte, finds less left to do.
// It does nothing for a new target, which is not written through, nor where
// the system has no such call (only Linux has one); a failure shows in
// finish_temporary.
void start_write_through(const Temporary& temporary, std::uint64_t offset, std::uint64_t bytes);

// A failure while the temporaries are put in place: which one, and why.
struct CommitError : SystemError {
    CommitError(std::size_t at, const std::string& reason) : SystemError(reason), index(at) {}
    std::size_t index;
};

// Puts every finished temporary in place over its target (targets[i] for
// *temporaries[i]), all of them or none as far as signals go: SIGINT,
// SIGQUIT, SIGTERM and SIGHUP are held from the start to the end, so that
// one that arrives meanwhile finds every target new; the process then ends
// by that signal, with its default action. On Windows the console control
// handler holds Ctrl-C, Ctrl-Break and the console's closing in the same
// way, and since the interrupt cannot be raised again there, this returns
// whether one came, for the caller to end with its own status.
// First each unnamed temporary that replaces a file is given a hidden name
// beside its target; a failure there throws CommitError with no target
// changed yet. Then each is renamed over its target, or, for a new target
// of an unnamed temporary, linked straight to the target's name (a name
// that appeared meanwhile is replaced as a rename replaces it); a failure
// there (which a rename within one folder gives only on a failing file
// system) throws CommitError with the targets before it new. Last, the
// folders of replaced targets are written through to the disk, so that the
// renames outlast a crash. Discard the temporaries after a CommitError.
bool commit_temporaries(std::span<Temporary* const> temporaries,
                        std::span<const std::string> targets);

// Closes and removes the temporary, if there is one still; never fails.
void discard_temporary(Temporary& temporary);

// Makes SIGINT, SIGQUIT, SIGTERM and SIGHUP remove the named temporaries
// before they end the process (those that were ignored at the start stay
// ignored), and makes a write beyond the file-size limit fail with "File too
// large" rather than end the process. On Windows a console control handler
// removes them on Ctrl-C, Ctrl-Break and the console's closing. Call once,
// from main.
void install_signal_handlers();

// The processors this process may run on, at least 1: fewer than the
// machine has under taskset or a container's limit.
unsigned usable_processors();

// Readies the process to convert on several threads. With glibc they then
// share one memory arena: a thread's first allocation would otherwise map
// and trim an arena of its own, which holds up the page faults of the
// others. Call once, from main, before they start.
void prepare_threads();

// Reads a whole file, which may also be a pipe, or standard input when
// `path` is empty, until it ends or holds more than `limit` bytes: at most
// limit + 1 bytes come back, so that the caller can tell a file that is too
// large. A folder is refused. Throws SystemError.
std::string read_whole(const std::string& path, std::size_t limit);

// Raises the number of files this process may hold open to the most it is
// allowed (the hard limit), so that thousands of sources can be open at
// once; Windows has no such small limit. Call once, from main.
void allow_many_open_files();

// Whether standard error goes to a terminal (a console on Windows).
bool standard_error_is_terminal();

}  // namespace bmconv::system
