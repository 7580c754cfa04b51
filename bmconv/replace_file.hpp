// Writing a target without ever leaving it half-written.
//
// Each target is written to a temporary file in its own folder and renamed
// over the target only once it is complete, so the old target stays as it
// was until then. Temporaries that are still pending are removed on every
// failure path, and also when SIGINT, SIGTERM or SIGHUP ends the process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace bmconv {

// What is known of a target before anything is written.
struct TargetFile {
    std::string name;  // as the user wrote it, for messages
    std::string path;  // where it is written: its name on disk, through any symbolic link
    bool exists = false;
    // The file itself when it exists, otherwise the folder that will hold it.
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
};

// Finds where a target goes (without regard to case) and what is there now.
// Throws Error when the name is ambiguous or names something other than a
// regular file.
TargetFile examine_target(const std::string& name);

// A temporary being written for a target.
struct PendingFile {
    std::string name;  // the target's name, for messages
    std::string path;  // the target's path
    std::string temporary;
    int fd = -1;
    std::size_t slot = 0;  // its place in the list that the signal handler removes
};

// Removes pending temporaries when SIGINT, SIGTERM or SIGHUP arrives, then
// dies of that signal; ignores SIGXFSZ, so that a write beyond the file-size
// limit fails with "File too large" and is cleaned up like any other failure.
void prepare_signals();

// Creates an empty temporary in the target's folder, with the mode of the
// target it replaces, or 0666 less the umask for a new one. Throws Error.
PendingFile create_pending(const TargetFile& target);

// Closes the temporary, checking for a failed write. Throws Error.
void finish_pending(PendingFile& file);

// Renames the complete temporary over the target. Throws Error.
void commit_pending(PendingFile& file);

// Closes and removes the temporary, if any; never fails.
void discard_pending(PendingFile& file);

}  // namespace bmconv
