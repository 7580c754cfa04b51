// Loaded into BMCONV with LD_PRELOAD by the tests, to make a fault happen at
// one exact moment. The variable FAULT_INJECTION says which:
//   signal-after-rename:N  signal N arrives right after the first rename
//   kill-at-write          SIGKILL arrives at the first write into a file
//   no-tmpfile             the system refuses unnamed temporary files
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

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

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
    int result = real<int (*)(const char*, const char*)>("rename")(from, to);
    static bool signalled = false;
    if (!signalled && injecting("signal-after-rename:")) {
        signalled = true;
        kill(getpid(), std::atoi(std::getenv("FAULT_INJECTION") + 20));
    }
    return result;
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
    kill_at_first_write();
    return real<WriteFunction>("pwrite")(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
    kill_at_first_write();
    return real<WriteFunction>("pwrite64")(fd, bytes, size, offset);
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
