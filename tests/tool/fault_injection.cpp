// Loaded into BMCONV with LD_PRELOAD by the tests, to make a fault happen at
// one exact moment. The variable FAULT_INJECTION says which:
//   signal-after-rename:N  signal N arrives right after the first target is
//                          put in place (by a rename, or a link to its name)
//   kill-after-rename      SIGKILL arrives there
//   kill-at-write          SIGKILL arrives at the first write into a file
//   no-tmpfile             the system refuses unnamed temporary files
// and FAULT_TRACE, when set, names a file to which the calls that put files
// in place and write them through are added one a line, in order:
// "fdatasync", "fsync file", "fsync folder", "link NAME", "rename NAME" (the
// destination's last component, a hidden temporary as ".bmconv-").
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool injecting(const char* fault) {
    const char* chosen = std::getenv("FAULT_INJECTION");
    return chosen && std::strncmp(chosen, fault, std::strlen(fault)) == 0;
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool unnamed_refused(int flags) {
    return (flags & O_TMPFILE) == O_TMPFILE && injecting("no-tmpfile");
}

void kill_at_first_write() {
    if (injecting("kill-at-write")) kill(getpid(), SIGKILL);
}

using OpenFunction = int (*)(const char*, int, ...);
using WriteFunction = ssize_t (*)(int, const void*, size_t, off_t);

int open_with(const char* name, const char* path, int flags, mode_t mode) {
    if (unnamed_refused(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real<OpenFunction>(name)(path, flags, mode);
}

mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

bool hidden(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return std::strncmp(slash ? slash + 1 : path, ".bmconv-", 8) == 0;
}

void trace(const char* call, const char* path = nullptr) {
    const char* log = std::getenv("FAULT_TRACE");
    if (!log) return;
    std::string line = call;
    if (path) {
        const char* slash = std::strrchr(path, '/');
        line += std::string(" ") + (hidden(path) ? ".bmconv-" : slash ? slash + 1 : path);
    }
    line += '\n';
    int fd = real<OpenFunction>("open")(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

// After a target has been put in place under its own name.
void target_in_place(const char* to) {
    static bool done = false;
    if (done || hidden(to)) return;
    done = true;
    if (injecting("signal-after-rename:"))
        kill(getpid(), std::atoi(std::getenv("FAULT_INJECTION") + 20));
    if (injecting("kill-after-rename")) kill(getpid(), SIGKILL);
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
    int result = real<int (*)(const char*, const char*)>("rename")(from, to);
    trace("rename", to);
    if (result == 0) target_in_place(to);
    return result;
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    int result = real<int (*)(int, const char*, int, const char*, int)>("linkat")(
        from_folder, from, to_folder, to, flags);
    trace("link", to);
    if (result == 0) target_in_place(to);
    return result;
}

int fdatasync(int fd) {
    trace("fdatasync");
    return real<int (*)(int)>("fdatasync")(fd);
}

int fsync(int fd) {
    struct stat st {};
    fstat(fd, &st);
    trace(S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file");
    return real<int (*)(int)>("fsync")(fd);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
    kill_at_first_write();
    return real<WriteFunction>("pwrite")(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
    kill_at_first_write();
    return real<WriteFunction>("pwrite64")(fd, bytes, size, offset);
}

ssize_t pwritev(int fd, const iovec* pieces, int count, off_t offset) {
    kill_at_first_write();
    return real<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev")(fd, pieces, count, offset);
}

ssize_t pwritev64(int fd, const iovec* pieces, int count, off_t offset) {
    kill_at_first_write();
    return real<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev64")(fd, pieces, count, offset);
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_with("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_with("open64", path, flags, mode);
}

}  // extern "C"
