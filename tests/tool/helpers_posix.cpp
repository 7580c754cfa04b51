// The BMCONV test helpers that start programs and make folders, for POSIX
// systems.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "helpers.hpp"

extern char** environ;

namespace tool_test {

const bool can_limit_file_size = true;

std::filesystem::path file_path(const std::string& name) { return name; }

std::string name_of(const std::filesystem::path& path) { return path.string(); }

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bmconv-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    path = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> program_environment(const std::string& bmconv_folder) {
    const char* path = std::getenv("PATH");
    return {"PATH=" + bmconv_folder + ":" + (path ? path : ""), "COMSPEC=/bin/sh"};
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    ScratchFolder output;
    std::string out_path = output / "out";
    std::string err_path = output / "err";

    // The extra variables replace those of the same name.
    std::vector<std::string> environment = options.environment_extra;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool replaced =
            std::any_of(environment.begin(), environment.end(),
                        [&](const std::string& extra) { return extra.starts_with(name); });
        if (!replaced) environment.push_back(*e);
    }
    std::vector<char*> env_pointers;
    for (std::string& e : environment) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(options.folder.c_str()) != 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (options.file_size_limit) {
            rlimit limit{static_cast<rlim_t>(*options.file_size_limit),
                         static_cast<rlim_t>(*options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    int status = WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
    return {status, read_file(out_path), read_file(err_path)};
}

}  // namespace tool_test
