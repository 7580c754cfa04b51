#include "replace_file.hpp"

#include "file_failure.hpp"
#include "file_names.hpp"

namespace bmconv {

TargetFile examine_target(const std::string& name) {
    TargetFile target;
    target.name = name;
    target.path = target_path(name);
    try {
        // Write where a link points, so that the link itself stays.
        target.path = platform::link_destination(target.path);
        platform::FileStatus status = platform::file_status(target.path);
        if (status.exists) {
            if (!status.regular) throw FileFailure(name, "not a regular file");
            target.exists = true;
        } else {
            std::string folder = folder_of(target.path);
            status = platform::file_status(folder.empty() ? "." : folder);
            if (!status.exists) throw FileFailure(name, "No such file or directory");
        }
        target.identity = status.identity;
        target.permissions = status.permissions;
    } catch (const platform::SystemError& e) {
        throw FileFailure(name, e.what());
    }
    return target;
}

PendingFile create_pending(const TargetFile& target) {
    PendingFile file;
    file.name = target.name;
    file.path = target.path;
    std::optional<std::uint32_t> permissions;
    if (target.exists) permissions = target.permissions;
    try {
        file.temporary = platform::create_temporary(folder_of(target.path), permissions);
    } catch (const platform::SystemError& e) {
        throw FileFailure(target.name, e.what());
    }
    return file;
}

void finish_pending(PendingFile& file) {
    try {
        platform::finish_temporary(file.temporary);
    } catch (const platform::SystemError& e) {
        throw FileFailure(file.name, e.what());
    }
}

void commit_pending(PendingFile& file) {
    try {
        platform::commit_temporary(file.temporary, file.path);
    } catch (const platform::SystemError& e) {
        throw FileFailure(file.name, e.what());
    }
}

void discard_pending(PendingFile& file) { platform::discard_temporary(file.temporary); }

}  // namespace bmconv
