// A failure of BMCONV's work on one file: which file, and what failed.
#pragma once

#include <stdexcept>
#include <string>

namespace bmconv {

// Reported as "NAME: reason"; what() is the reason alone.
struct FileFailure : std::runtime_error {
    FileFailure(std::string file, const std::string& reason)
        : std::runtime_error(reason), name(std::move(file)) {}
    std::string name;  // as the user wrote it
};

}  // namespace bmconv
