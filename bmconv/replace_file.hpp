// Writing a target without ever leaving it half-written.
//
// Each target is written to a temporary file in its own folder (without a
// name where the file system allows) and put in place over the target only
// once every target of the run is complete, so the old targets stay as they
// were until then. Temporaries that are still pending are removed on every
// failure path, and also when a signal ends the process (see
// system::install_signal_handlers).
#pragma once

#include <string>
#include <vector>

#include "system.hpp"

namespace bmconv {

// What is known of a target before anything is written.
struct TargetFile {
    std::string name;  // as the user wrote it, for messages
    std::string path;  // where it is written: its name on disk, through any symbolic link
    // The folder that holds `path`, as messages name it: as the user wrote it,
    // or where a symbolic link leads.
    std::string folder;
    bool exists = false;
    // The file itself when it exists, otherwise the folder that will hold it.
    system::FileStatus status;
};

// Finds where a target goes (without regard to case) and what is there now.
// Throws FileFailure when the name is ambiguous, names something other than
// a regular file, a file the caller could not open for writing, or a
// symbolic link that leads nowhere; or when the folder would refuse the
// temporary or the rename over the file (see system::replace_refusal).
TargetFile examine_target(const std::string& name);

// A temporary being written for a target.
struct PendingFile {
    std::string name;    // the target's name, for messages
    std::string path;    // the target's path
    std::string folder;  // as messages name it (see TargetFile)
    system::Temporary temporary;
};

// Creates an empty temporary in the target's folder, with the owner, group
// and mode of the target it replaces (see system::create_temporary), or
// 0666 less the umask for a new one. Throws FileFailure, naming the folder
// that refused.
PendingFile create_pending(const TargetFile& target);

// Checks that everything written reached the temporary. Throws FileFailure.
void finish_pending(PendingFile& file);

// Puts every finished temporary in place over its target, all or none as far
// as signals go (see system::commit_temporaries). Returns whether a signal
// that ends the run arrived meanwhile. Throws FileFailure.
bool commit_all(std::vector<PendingFile>& files);

// Closes and removes the temporary, if any; never fails.
void discard_pending(PendingFile& file);

}  // namespace bmconv
