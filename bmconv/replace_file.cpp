#include "replace_file.hpp"

#include "file_failure.hpp"
#include "file_names.hpp"

namespace bmconv {
namespace {

// A failure of the folder that holds the target: "cannot write in the folder
// v: Permission denied", so that the message does not blame the file.
FileFailure folder_failure(const std::string& name, const std::string& folder,
                           const std::string& reason) {
    std::string where = folder.empty() ? "the current folder" : "the folder " + folder;
    return FileFailure(name, "cannot write in " + where + ": " + reason);
}

}  // namespace

TargetFile examine_target(const std::string& name) {
    TargetFile target;
    target.name = name;
    target.path = target_path(name);
    target.folder = folder_of(name);
    try {
        // Write where a link points, so that the link itself stays.
        std::string found = target.path;
        target.path = system::link_destination(found);
        if (folder_of(target.path) != folder_of(found)) target.folder = folder_of(target.path);
        system::FileStatus status = system::file_status(target.path);
        if (status.exists) {
            if (!status.regular) throw FileFailure(name, "not a regular file");
            // As cp does: no replacing a file that could not be opened for writing.
            system::check_writable(target.path);
            target.exists = true;
        } else {
            std::string folder = folder_of(target.path);
            status = system::file_status(folder.empty() ? "." : folder);
            if (!status.exists) throw FileFailure(name, "No such file or directory");
        }
        target.status = status;
    } catch (const system::SystemError& e) {
        throw FileFailure(name, e.what());
    }
    // What would stop the rename, known before anything is written, so that
    // no target of a run is put in place while another cannot be.
    std::string folder = folder_of(target.path);
    try {
        system::check_folder_writable(folder);
    } catch (const system::SystemError& e) {
        throw folder_failure(name, target.folder, e.what());
    }
    if (target.exists) {
        std::string refusal = system::replace_refusal(target.path, folder, target.status);
        if (!refusal.empty()) throw FileFailure(name, "cannot be replaced: " + refusal);
    }
    return target;
}

PendingFile create_pending(const TargetFile& target) {
    PendingFile file;
    file.name = target.name;
    file.path = target.path;
    file.folder = target.folder;
    std::optional<system::FileStatus> replaced;
    if (target.exists) replaced = target.status;
    try {
        file.temporary = system::create_temporary(folder_of(target.path), replaced);
    } catch (const system::SystemError& e) {
        throw folder_failure(target.name, target.folder, e.what());
    }
    return file;
}

void finish_pending(PendingFile& file) {
    try {
        system::finish_temporary(file.temporary);
    } catch (const system::SystemError& e) {
        throw FileFailure(file.name, e.what());
    }
}

bool commit_all(std::vector<PendingFile>& files) {
    std::vector<system::Temporary*> temporaries;
    std::vector<std::string> targets;
    for (PendingFile& file : files) {
        temporaries.push_back(&file.temporary);
        targets.push_back(file.path);
    }
    try {
        return system::commit_temporaries(temporaries, targets);
    } catch (const system::CommitError& e) {
        throw folder_failure(files[e.index].name, files[e.index].folder, e.what());
    }
}

void discard_pending(PendingFile& file) { system::discard_temporary(file.temporary); }

}  // namespace bmconv
