// BMCONV's operating-system layer for POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif
#include <sys/uio.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "system.hpp"
#include "temporary_name.hpp"

namespace bmconv::system {
namespace {

constexpr int cleanup_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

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

[[noreturn]] void throw_error(int error) { throw SystemError(std::strerror(error)); }

[[noreturn]] void throw_errno() { throw_error(errno); }

int descriptor(FileHandle file) { return static_cast<int>(file); }

FileStatus status_of(const struct stat& st) {
    return {true,
            S_ISREG(st.st_mode),
            {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
            static_cast<std::uint32_t>(st.st_mode & 07777),
            st.st_uid,
            st.st_gid};
}

// Gives a temporary a fresh name made by `make(name)` (true when made, false
// with errno set), and enters it in the list that the signal handlers remove.
template <typename Make>
void name_temporary(Temporary& temporary, Make make) {
    SignalsBlocked blocked;
    temporary.path = make_under_temporary_name(temporary.folder, [&](const std::string& name) {
        if (make(name)) return true;
        if (errno == EEXIST) return false;
        throw_errno();
    });
    pending_temporaries.push_back(temporary.path);
    temporary.slot = pending_temporaries.size() - 1;
}

// How a file without a name is reached to give it one.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A file without a name in the folder, or -1 where the file system or the
// system refuses one (or offers no way to name it later); the named
// temporary then reports what is wrong with the folder.
int open_unnamed(const std::string& folder, mode_t mode) {
#ifdef O_TMPFILE
    int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0 && access(descriptor_path(fd).c_str(), F_OK) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
#else
    return -1;
#endif
}

// The replaced file's owner, group and mode for the new one, as far as the
// caller may give them; set-ID bits are never handed to another owner.
void take_on(int fd, const FileStatus& replaced) {
    mode_t mode = replaced.permissions;
    if (fchown(fd, replaced.owner, static_cast<gid_t>(-1)) != 0) mode &= ~(S_ISUID | S_ISGID);
    if (fchown(fd, static_cast<uid_t>(-1), replaced.group) != 0) mode &= ~S_ISGID;
    // After the owner: a change of owner clears the set-ID bits.
    if (fchmod(fd, mode) != 0) throw_errno();
}

void forget_pending(Temporary& temporary) {
    pending_temporaries[temporary.slot].clear();
    temporary.path.clear();
}

}  // namespace

std::vector<std::string> command_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::string_view path_separators() { return "/"; }

std::string name_as_compared(std::string_view entry) { return std::string(entry); }

bool entry_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

FileStatus file_status(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return status_of(st);
    if (errno == ENOENT) return {};
    throw_errno();
}

std::string link_destination(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (!real && errno == ENOENT) throw SystemError("not writing through a dangling symbolic link");
    if (!real) throw_errno();
    std::string destination = real;
    std::free(real);
    return destination;
}

void check_writable(const std::string& path) {
    // With the effective user and groups, as open would judge it.
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) throw_errno();
}

void check_folder_writable(const std::string& folder) {
    const char* path = folder.empty() ? "." : folder.c_str();
    if (faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) != 0) throw_errno();
}

std::string replace_refusal(const std::string& target, const std::string& folder,
                            const FileStatus& replaced) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx;
    if (statx(AT_FDCWD, target.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return "something is mounted on it";
#else
    (void)target;
#endif
    const char* path = folder.empty() ? "." : folder.c_str();
    struct stat st;
    if (stat(path, &st) != 0) return "";  // the temporary then reports it
    // Root has the right to replace anyone's file (CAP_FOWNER).
    uid_t caller = geteuid();
    if ((st.st_mode & S_ISVTX) && caller != 0 && caller != st.st_uid && caller != replaced.owner)
        return "its folder has the sticky bit and it belongs to another user";
#if defined(__linux__)
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool append_only = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
    if (fd >= 0) close(fd);
    if (append_only) return "its folder is append-only";
#endif
    return "";
}

void list_folder(const std::string& folder, const std::function<bool(const std::string&)>& visit) {
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir))
        if (!visit(entry->d_name)) break;
    closedir(dir);
}

FileHandle open_for_reading(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    struct stat st;
    int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error != 0) {
        close(fd);
        throw_error(error);
    }
    return fd;
}

void close_file(FileHandle file) { close(descriptor(file)); }

FileIdentity identity_of(FileHandle file) {
    struct stat st;
    if (fstat(descriptor(file), &st) != 0) throw_errno();
    return status_of(st).identity;
}

std::uint64_t size_of(FileHandle file) {
    struct stat st;
    if (fstat(descriptor(file), &st) != 0) throw_errno();
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Moves the pieces laid end to end from `offset` on with `call` (preadv or
// pwritev), which may move fewer bytes than asked; `none_moved` says what a
// call that moves none means.
template <typename Byte, typename Call>
void move_pieces_at(std::uint64_t offset, std::span<const std::span<Byte>> pieces, Call call,
                    const char* none_moved) {
    // At most this many pieces a call: the least IOV_MAX that POSIX allows
    // is 16, Linux allows 1024.
    constexpr std::size_t most = 1024;
    iovec vectors[most];
    std::size_t next = 0;  // the first piece not in `vectors` yet
    while (next < pieces.size()) {
        std::size_t count = std::min(most, pieces.size() - next);
        for (std::size_t i = 0; i < count; ++i)
            vectors[i] = {const_cast<std::uint8_t*>(pieces[next + i].data()),
                          pieces[next + i].size()};
        next += count;
        iovec* left = vectors;
        for (;;) {
            // Empty pieces move nothing: a call with only those would seem
            // to meet the end of the file.
            while (count > 0 && left->iov_len == 0) ++left, --count;
            if (count == 0) break;
            ssize_t moved = call(left, static_cast<int>(count), static_cast<off_t>(offset));
            if (moved < 0 && errno == EINTR) continue;
            if (moved < 0) throw_errno();
            if (moved == 0) throw SystemError(none_moved);
            offset += static_cast<std::uint64_t>(moved);
            // Past the pieces done, and into the one done in part.
            auto n = static_cast<std::size_t>(moved);
            while (count > 0 && n >= left->iov_len) {
                n -= left->iov_len;
                ++left;
                --count;
            }
            if (count > 0) {
                left->iov_base = static_cast<std::uint8_t*>(left->iov_base) + n;
                left->iov_len -= n;
            }
        }
    }
}

}  // namespace

void read_pieces_at(FileHandle file, std::uint64_t offset,
                    std::span<const std::span<std::uint8_t>> pieces) {
    move_pieces_at(
        offset, pieces,
        [&](const iovec* v, int n, off_t at) { return preadv(descriptor(file), v, n, at); },
        "truncated: the file ends too early");
}

void write_pieces_at(FileHandle file, std::uint64_t offset,
                     std::span<const std::span<const std::uint8_t>> pieces) {
    move_pieces_at(
        offset, pieces,
        [&](const iovec* v, int n, off_t at) { return pwritev(descriptor(file), v, n, at); },
        "the write did not go through");
}

void set_aside(FileHandle file, [[maybe_unused]] std::uint64_t bytes) {
#if defined(__linux__)
    // On ext4, writes into room set aside skip reserving blocks page by page:
    // 10 to 20 % of the time of writing a picture. On tmpfs the room is
    // zeroed memory, which costs more than it saves. Unlike posix_fallocate,
    // fallocate never falls back to writing zeros.
    struct statfs fs;
    if (fstatfs(descriptor(file), &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC)
        (void)fallocate(descriptor(file), 0, 0, static_cast<off_t>(bytes));
#else
    (void)file;
#endif
}

void set_size(FileHandle file, std::uint64_t bytes) {
    while (ftruncate(descriptor(file), static_cast<off_t>(bytes)) != 0)
        if (errno != EINTR) throw_errno();
}

Temporary create_temporary(const std::string& folder, const std::optional<FileStatus>& replaced) {
    Temporary temporary;
    temporary.folder = folder;
    temporary.replaces = replaced.has_value();
    // A file that replaces another is private until it has that file's mode.
    mode_t mode = replaced ? 0600 : 0666;
    int fd = open_unnamed(folder, mode);
    if (fd < 0) {
        name_temporary(temporary, [&](const std::string& name) {
            fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            return fd >= 0;
        });
    }
    temporary.file = fd;
    if (replaced) {
        try {
            take_on(fd, *replaced);
        } catch (const SystemError&) {
            discard_temporary(temporary);
            throw;
        }
    }
    return temporary;
}

void start_write_through([[maybe_unused]] const Temporary& temporary,
                         [[maybe_unused]] std::uint64_t offset,
                         [[maybe_unused]] std::uint64_t bytes) {
#if defined(__linux__)
    // Writing back as the bytes come overlaps the disk with the conversion:
    // replacing the 48 MiB bitmap of a 4096 x 4096 JPEG photo took about a
    // tenth less time on ext4.
    if (temporary.replaces && bytes > 0)
        sync_file_range(descriptor(temporary.file), static_cast<off_t>(offset),
                        static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
#endif
}

void finish_temporary(Temporary& temporary) {
    int fd = descriptor(temporary.file);
    // The data of a file that replaces another reaches the disk before the
    // file takes the other's name. Without it a crash soon after the rename
    // can leave the name over blocks never written (ext4 with the room set
    // aside, xfs): the old content and the new both lost. A new target
    // loses nothing that was there, and goes without.
    if (temporary.replaces && fdatasync(fd) != 0) throw_errno();
    // An unnamed temporary stays open until it gets its name.
    if (temporary.path.empty()) return;
    temporary.file = -1;
    if (close(fd) != 0) throw_errno();
}

namespace {

void close_committed(Temporary& temporary) {
    int fd = descriptor(temporary.file);
    temporary.file = -1;
    if (close(fd) != 0) throw_errno();
}

// Gives an unnamed temporary a hidden name beside its target.
void name_unnamed(Temporary& temporary) {
    std::string reached = descriptor_path(descriptor(temporary.file));
    name_temporary(temporary, [&](const std::string& name) {
        return linkat(AT_FDCWD, reached.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
    close_committed(temporary);
}

// Links an unnamed temporary straight to a new target's name: no hidden name
// that a kill could leave behind. False when the name appeared meanwhile.
bool link_to_target(Temporary& temporary, const std::string& target) {
    std::string reached = descriptor_path(descriptor(temporary.file));
    if (linkat(AT_FDCWD, reached.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) return false;
        throw_errno();
    }
    close_committed(temporary);
    return true;
}

void put_in_place(Temporary& temporary, const std::string& target) {
    if (temporary.path.empty()) {
        if (link_to_target(temporary, target)) return;
        // It replaces what appeared there, and is written through first.
        temporary.replaces = true;
        if (fdatasync(descriptor(temporary.file)) != 0) throw_errno();
        name_unnamed(temporary);
    }
    if (rename(temporary.path.c_str(), target.c_str()) != 0) throw_errno();
    forget_pending(temporary);
}

// Writes a folder's entries through to the disk. A file system that cannot
// (EINVAL) has nothing to write.
void sync_folder(const std::string& folder) {
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    int error = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    close(fd);
    if (error != 0) throw_error(error);
}

}  // namespace

bool commit_temporaries(std::span<Temporary* const> temporaries,
                        std::span<const std::string> targets) {
    SignalsBlocked blocked;
    for (std::size_t i = 0; i < temporaries.size(); ++i) {
        Temporary& temporary = *temporaries[i];
        if (!temporary.replaces || !temporary.path.empty()) continue;
        try {
            name_unnamed(temporary);
        } catch (const SystemError& e) {
            throw CommitError(i, e.what());
        }
    }
    for (std::size_t i = 0; i < temporaries.size(); ++i) {
        try {
            put_in_place(*temporaries[i], targets[i]);
        } catch (const SystemError& e) {
            throw CommitError(i, e.what());
        }
    }
    std::vector<std::string> synced;
    for (std::size_t i = 0; i < temporaries.size(); ++i) {
        const std::string& folder = temporaries[i]->folder;
        if (!temporaries[i]->replaces ||
            std::find(synced.begin(), synced.end(), folder) != synced.end())
            continue;
        try {
            sync_folder(folder);
        } catch (const SystemError& e) {
            throw CommitError(i, e.what());
        }
        synced.push_back(folder);
    }
    // A signal held meanwhile ends the process once every target is new, by
    // its default action, as an interrupted program ends: a shell loop or
    // the five programs see that and stop.
    sigset_t pending;
    sigpending(&pending);
    for (int s : cleanup_signals) {
        // One that the caller had blocked before is left to the caller.
        if (sigismember(&pending, s) == 1 && sigismember(&blocked.old, s) == 0) {
            signal(s, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, s);
            sigprocmask(SIG_UNBLOCK, &only, nullptr);
        }
    }
    return false;
}

void discard_temporary(Temporary& temporary) {
    SignalsBlocked blocked;
    if (temporary.file >= 0) close(descriptor(temporary.file));
    temporary.file = -1;
    if (!temporary.path.empty()) {
        unlink(temporary.path.c_str());
        forget_pending(temporary);
    }
}

void install_signal_handlers() {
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

void prepare_threads() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
#endif
}

unsigned usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string read_whole(const std::string& path, std::size_t limit) {
    int fd = path.empty() ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    std::string bytes;
    int error = 0;
    struct stat st;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    char chunk[65536];
    while (error == 0 && bytes.size() <= limit) {
        ssize_t got = read(fd, chunk, std::min(sizeof chunk, limit + 1 - bytes.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    if (fd != 0) close(fd);
    if (error != 0) throw_error(error);
    return bytes;
}

void allow_many_open_files() {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

bool standard_error_is_terminal() { return isatty(2) == 1; }

}  // namespace bmconv::system
