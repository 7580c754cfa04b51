#include "bmconv/replace_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bmconv/convert.hpp"
#include "bmconv/file_names.hpp"

namespace bmconv {
namespace {

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporaries that the signal handler removes. Changed only while the
// cleanup signals are blocked, so the handler never sees it half-changed; a
// finished entry is cleared (which frees nothing) rather than erased.
std::vector<std::string> pending_temporaries;

extern "C" void remove_temporaries_and_die(int signal_number) {
    for (const std::string& temporary : pending_temporaries)
        if (!temporary.empty()) unlink(temporary.c_str());
    // The handler was installed with SA_RESETHAND: the signal, blocked until
    // the handler returns, then ends the process as it would have at first.
    raise(signal_number);
}

// Blocks the cleanup signals for as long as it lives.
struct SignalsBlocked {
    sigset_t old;
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : cleanup_signals) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
};

[[noreturn]] void throw_errno(const std::string& name) {
    throw Error(name + ": " + std::strerror(errno));
}

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A fresh name beside the target, hidden from plain listings.
std::string temporary_name(const std::string& path) {
    static std::mt19937 random{std::random_device{}()};
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string folder = folder_of(path);
    std::string name = (folder == "/" ? "" : folder) + "/.bmconv-";
    for (int i = 0; i < 8; ++i) name += letters[random() % (sizeof letters - 1)];
    return name;
}

}  // namespace

TargetFile examine_target(const std::string& name) {
    TargetFile target;
    target.name = name;
    target.path = target_path(name);
    struct stat st;
    if (lstat(target.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Write where the link points, so that the link itself stays.
        if (char* real = realpath(target.path.c_str(), nullptr)) {
            target.path = real;
            std::free(real);
        }
    }
    if (stat(target.path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) throw Error(name + ": not a regular file");
        target.exists = true;
    } else if (errno != ENOENT) {
        throw_errno(name);
    } else if (stat(folder_of(target.path).c_str(), &st) != 0) {
        throw_errno(name);
    }
    target.device = st.st_dev;
    target.inode = st.st_ino;
    target.mode = st.st_mode & 0777;
    return target;
}

void prepare_signals() {
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_die;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : cleanup_signals) sigaddset(&action.sa_mask, s);
    for (int s : cleanup_signals) {
        struct sigaction old;
        // A signal that was ignored when BMCONV started (nohup, a background
        // job) stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
}

PendingFile create_pending(const TargetFile& target) {
    PendingFile file;
    file.name = target.name;
    file.path = target.path;
    SignalsBlocked blocked;
    for (int attempt = 0; file.fd < 0; ++attempt) {
        file.temporary = temporary_name(target.path);
        mode_t mode = target.exists ? 0600 : 0666;
        file.fd = open(file.temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (file.fd < 0 && (errno != EEXIST || attempt == 100)) throw_errno(target.name);
    }
    pending_temporaries.push_back(file.temporary);
    file.slot = pending_temporaries.size() - 1;
    if (target.exists && fchmod(file.fd, target.mode) != 0) {
        int error = errno;
        discard_pending(file);
        errno = error;
        throw_errno(target.name);
    }
    return file;
}

void finish_pending(PendingFile& file) {
    int fd = file.fd;
    file.fd = -1;
    if (close(fd) != 0) throw_errno(file.name);
}

void commit_pending(PendingFile& file) {
    SignalsBlocked blocked;
    if (rename(file.temporary.c_str(), file.path.c_str()) != 0) throw_errno(file.name);
    pending_temporaries[file.slot].clear();
    file.temporary.clear();
}

void discard_pending(PendingFile& file) {
    SignalsBlocked blocked;
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    if (!file.temporary.empty()) {
        unlink(file.temporary.c_str());
        pending_temporaries[file.slot].clear();
        file.temporary.clear();
    }
}

}  // namespace bmconv
