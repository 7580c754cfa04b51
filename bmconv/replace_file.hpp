// Writing a target without ever leaving it half-written.
//
// Each target is written to a temporary file in its own folder and renamed
// over the target only once it is complete, so the old target stays as it
// was until then. Temporaries that are still pending are removed on every
// failure path, and also when a signal ends the process (see
// platform::install_signal_handlers).
#pragma once

#include <string>

#include "file_system.hpp"

namespace bmconv {

// What is known of a target before anything is written.
struct TargetFile {
    std::string name;  // as the user wrote it, for messages
    std::string path;  // where it is written: its name on disk, through any symbolic link
    bool exists = false;
    // The file itself when it exists, otherwise the folder that will hold it.
    platform::FileIdentity identity;
    std::uint32_t permissions = 0;
};

// Finds where a target goes (without regard to case) and what is there now.
// Throws FileFailure when the name is ambiguous or names something other
// than a regular file.
TargetFile examine_target(const std::string& name);

// A temporary being written for a target.
struct PendingFile {
    std::string name;  // the target's name, for messages
    std::string path;  // the target's path
    platform::Temporary temporary;
};

// Creates an empty temporary in the target's folder, with the permissions of
// the target it replaces, or 0666 less the umask for a new one. Throws
// FileFailure.
PendingFile create_pending(const TargetFile& target);

// Closes the temporary, checking for a failed write. Throws FileFailure.
void finish_pending(PendingFile& file);

// Renames the complete temporary over the target. Throws FileFailure.
void commit_pending(PendingFile& file);

// Closes and removes the temporary, if any; never fails.
void discard_pending(PendingFile& file);

}  // namespace bmconv
