// The BMCONV test helpers that know the system's names and folders, for
// POSIX systems.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "helpers.hpp"

namespace tool_test {

// Supplies the POSIX side of the helpers: names pass to the file library unchanged, and a scratch
// folder lives exactly as long as its object.
std::filesystem::path file_path(const std::string& name) { return name; }

std::string name_of(const std::filesystem::path& path) { return path.string(); }

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bmconv-test-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs a writable buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    path = pattern;
}

ScratchFolder::~ScratchFolder() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> program_environment(const std::string& bmconv_folder) {
    const char* path = std::getenv("PATH");
    return {"PATH=" + bmconv_folder + ":" + (path ? path : ""), "COMSPEC=/bin/sh"};
}

}  // namespace tool_test
