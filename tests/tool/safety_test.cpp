// What BMCONV leaves when things go wrong at the worst moment, and how it
// treats files that are not the caller's: runs of the built command, with a
// fault injected at one exact moment, or as an ordinary user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "helpers.hpp"

namespace {

using tool_test::list_folder;
using tool_test::make_bmp24;
using tool_test::read_file;
using tool_test::Rgba;
using tool_test::RunOptions;
using tool_test::RunResult;
using tool_test::ScratchFolder;
using tool_test::write_file;

using Names = std::vector<std::string>;

#if defined(__SANITIZE_THREAD__)
constexpr bool built_with_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool built_with_thread_sanitizer = true;
#else
constexpr bool built_with_thread_sanitizer = false;
#endif
#else
constexpr bool built_with_thread_sanitizer = false;
#endif

std::string picture(int width, int height) {
    return make_bmp24(width, height, [](int x, int y) {
        return Rgba{static_cast<std::uint8_t>(x * 41), static_cast<std::uint8_t>(y * 13), 99, 255};
    });
}

RunResult bmconv(const ScratchFolder& folder, std::vector<std::string> args,
                 RunOptions options = {}, const char* program = BMCONV_PATH) {
    args.insert(args.begin(), program);
    options.folder = folder.path;
    return tool_test::run(args, options);
}

// BMCONV with the fault-injection library loaded.
RunResult bmconv_with_fault(const ScratchFolder& folder, std::vector<std::string> args,
                            const std::string& fault) {
    RunOptions options;
    options.environment_extra = {"LD_PRELOAD=" FAULT_INJECTION_PATH, "FAULT_INJECTION=" + fault,
                                 "ASAN_OPTIONS=verify_asan_link_order=0"};
    return bmconv(folder, args, options, DYNAMIC_BMCONV_PATH);
}

// An MBM file X.MBM of two bitmaps, and the names in the folder then.
void make_two_bitmaps(const ScratchFolder& folder) {
    write_file(folder / "one.bmp", picture(40, 30));
    write_file(folder / "two.bmp", picture(20, 50));
    ASSERT_EQ(bmconv(folder, {"X.MBM", "ONE.BMP", "TWO.BMP"}).status, 0);
}

bool unnamed_temporaries_work(const std::string& folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

struct stat status_of(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

// The user the tests run BMCONV as when they need one without privileges:
// nobody when the tests run as root, else the user running them.
struct OrdinaryUser {
    uid_t uid;
    gid_t gid;
};

std::optional<OrdinaryUser> ordinary_user() {
    if (geteuid() != 0) return OrdinaryUser{geteuid(), getegid()};
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) return std::nullopt;
    return OrdinaryUser{nobody->pw_uid, nobody->pw_gid};
}

// Runs BMCONV as the ordinary user; nullopt when that cannot be done here.
std::optional<RunResult> bmconv_as_ordinary_user(const ScratchFolder& folder,
                                                 std::vector<std::string> args) {
    if (geteuid() != 0) return bmconv(folder, args);
    std::optional<OrdinaryUser> user = ordinary_user();
    if (!user || access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
    std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid),
                                     "--regid=" + std::to_string(user->gid), "--clear-groups",
                                     BMCONV_PATH};
    // Whether that user may run the build's BMCONV at all.
    RunOptions options;
    options.folder = folder.path;
    std::vector<std::string> help = line;
    help.push_back("-h");
    if (tool_test::run(help, options).status != 0) return std::nullopt;
    line.insert(line.end(), args.begin(), args.end());
    return tool_test::run(line, options);
}

// A scratch folder that the ordinary user may write in, as /tmp is.
void open_to_everyone(const ScratchFolder& folder) { chmod(folder.path.c_str(), 0777); }

void give_to(const std::string& path, const OrdinaryUser& user) {
    ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0) << path;
}

TEST(BmconvSafety, ASignalDuringTheCommitTakesEffectOnceEveryTargetIsNew) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        ScratchFolder folder;
        make_two_bitmaps(folder);
        write_file(folder / "A.BMP", "old a");
        write_file(folder / "B.BMP", "old b");
        RunResult run = bmconv_with_fault(folder, {"/u", "X.MBM", "A.BMP", "B.BMP"},
                                          "signal-after-rename:" + std::to_string(signal_number));
        // Ended by the signal, as an interrupted program ends, so that a
        // shell loop or the five programs stop.
        EXPECT_EQ(run.status, 128 + signal_number) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(folder / "A.BMP").substr(0, 2), "BM");
        EXPECT_EQ(read_file(folder / "B.BMP").substr(0, 2), "BM");
        EXPECT_EQ(list_folder(folder.path),
                  (Names{"A.BMP", "B.BMP", "X.MBM", "one.bmp", "two.bmp"}));
    }
}

// PLAINCV X.MBM.BMP runs two conversions; an interrupt that ends the first
// while its target is put in place stops the second from starting.
TEST(BmconvSafety, AnInterruptDuringTheCommitStopsTheProgramThatRanIt) {
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
    // The fault injection is preloaded into the shell too, which the thread
    // sanitizer's run-time cannot be.
    if (built_with_thread_sanitizer)
        GTEST_SKIP()
            << "a library built with the thread sanitizer cannot be preloaded into /bin/bash";
    ScratchFolder folder;
    make_two_bitmaps(folder);
    write_file(folder / "x.mbm.bmp", picture(8, 4));
    std::string dynamic = DYNAMIC_BMCONV_PATH;
    const char* path = std::getenv("PATH");
    RunOptions options;
    options.folder = folder.path;
    // bash runs a lone command in its own process, as the system's
    // interpreter does, so the program sees how BMCONV ended.
    options.environment_extra = {
        "PATH=" + dynamic.substr(0, dynamic.rfind('/')) + ":" + (path ? path : ""),
        "COMSPEC=/bin/bash", "LD_PRELOAD=" FAULT_INJECTION_PATH,
        "FAULT_INJECTION=signal-after-rename:" + std::to_string(SIGINT),
        "ASAN_OPTIONS=verify_asan_link_order=0"};
    RunResult run = tool_test::run({PLAINCV_PATH, "X.MBM.BMP"}, options);
    EXPECT_EQ(read_file(folder / "X.MBM.MBM").substr(0, 1), "\x37");
    EXPECT_FALSE(tool_test::file_exists(folder / "X.BMP")) << run.out << run.err;
}

TEST(BmconvSafety, AKillDuringTheWriteLeavesNoTemporaryBehind) {
    ScratchFolder folder;
    if (!unnamed_temporaries_work(folder.path))
        GTEST_SKIP() << "the file system here has no unnamed temporary files";
    make_two_bitmaps(folder);
    write_file(folder / "OLD.MBM", "old bytes");
    const Names before = list_folder(folder.path);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"OLD.MBM", "ONE.BMP"},
                                                 {"NEW.MBM", "ONE.BMP", "TWO.BMP"},
                                                 {"/u", "X.MBM", "A.BMP", "B.BMP"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        RunResult run = bmconv_with_fault(folder, args, "kill-at-write");
        EXPECT_EQ(run.status, 128 + SIGKILL);
        EXPECT_EQ(list_folder(folder.path), before);
        EXPECT_EQ(read_file(folder / "OLD.MBM"), "old bytes");
    }
}

// The calls that put targets in place, as the fault library traces them.
Names traced_calls(const ScratchFolder& folder, const std::vector<std::string>& args,
                   const std::string& fault = "") {
    std::string log = folder / "trace.log";
    std::remove(log.c_str());
    RunOptions options;
    options.environment_extra = {"LD_PRELOAD=" FAULT_INJECTION_PATH, "FAULT_INJECTION=" + fault,
                                 "FAULT_TRACE=" + log, "ASAN_OPTIONS=verify_asan_link_order=0"};
    RunResult run = bmconv(folder, args, options, DYNAMIC_BMCONV_PATH);
    EXPECT_EQ(run.status, 0) << run.err;
    Names calls;
    std::string text = read_file(log), line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        calls.push_back(line);
        line.clear();
    }
    std::remove(log.c_str());
    return calls;
}

// A target that replaces a file is on the disk before its rename, and the
// rename is on the disk before BMCONV ends: a crash then finds the old file
// or the new one. A new target replaces nothing, and goes without a sync.
TEST(BmconvSafety, AReplacedTargetIsWrittenThroughBeforeItsRename) {
    ScratchFolder folder;
    make_two_bitmaps(folder);
    write_file(folder / "A.BMP", "old a");
    for (const char* fault : {"", "no-tmpfile"}) {
        SCOPED_TRACE(fault);
        std::remove((folder / "B.BMP").c_str());
        bool unnamed = *fault == '\0' && unnamed_temporaries_work(folder.path);
        Names calls = traced_calls(folder, {"/u", "X.MBM", "A.BMP", "B.BMP"}, fault);
        Names expected = {"fdatasync"};
        if (unnamed) expected.push_back("link .bmconv-");
        expected.push_back("rename A.BMP");
        expected.push_back(unnamed ? "link B.BMP" : "rename B.BMP");
        expected.push_back("fsync folder");
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(read_file(folder / "B.BMP").substr(0, 2), "BM");
    }
    std::remove((folder / "NEW.MBM").c_str());
    Names calls = traced_calls(folder, {"NEW.MBM", "ONE.BMP"});
    EXPECT_EQ(calls, unnamed_temporaries_work(folder.path) ? Names{"link NEW.MBM"}
                                                           : Names{"rename NEW.MBM"});
}

// A kill while the targets are put in place: new targets are linked from
// unnamed temporaries straight to their names, so nothing hidden is left.
// Of replaced targets, the hidden temporary of each one not yet renamed is
// left: a complete new file beside its old target.
TEST(BmconvSafety, AKillWhileTargetsArePutInPlaceLeavesNoTemporaryOfANewTarget) {
    ScratchFolder folder;
    if (!unnamed_temporaries_work(folder.path))
        GTEST_SKIP() << "the file system here has no unnamed temporary files";
    make_two_bitmaps(folder);
    RunResult run =
        bmconv_with_fault(folder, {"/u", "X.MBM", "A.BMP", "B.BMP"}, "kill-after-rename");
    EXPECT_EQ(run.status, 128 + SIGKILL);
    EXPECT_EQ(list_folder(folder.path), (Names{"A.BMP", "X.MBM", "one.bmp", "two.bmp"}));

    std::remove((folder / "A.BMP").c_str());
    ASSERT_EQ(bmconv(folder, {"/u", "X.MBM", "A2.BMP", "B2.BMP"}).status, 0);
    write_file(folder / "A.BMP", "old a");
    write_file(folder / "B.BMP", "old b");
    run = bmconv_with_fault(folder, {"/u", "X.MBM", "A.BMP", "B.BMP"}, "kill-after-rename");
    EXPECT_EQ(run.status, 128 + SIGKILL);
    Names left = list_folder(folder.path);
    ASSERT_EQ(left.size(), 8u);
    EXPECT_TRUE(left[0].starts_with(".bmconv-")) << left[0];
    EXPECT_EQ(read_file(folder / left[0]), read_file(folder / "B2.BMP"));
    EXPECT_EQ(read_file(folder / "A.BMP"), read_file(folder / "A2.BMP"));
    EXPECT_EQ(read_file(folder / "B.BMP"), "old b");
}

TEST(BmconvSafety, WithoutUnnamedTemporariesANamedOneIsUsed) {
    ScratchFolder folder;
    make_two_bitmaps(folder);
    write_file(folder / "A.BMP", "old a");
    RunResult run = bmconv_with_fault(folder, {"/u", "X.MBM", "A.BMP", "B.BMP"}, "no-tmpfile");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(folder / "A.BMP").substr(0, 2), "BM");
    EXPECT_EQ(list_folder(folder.path), (Names{"A.BMP", "B.BMP", "X.MBM", "one.bmp", "two.bmp"}));
}

TEST(BmconvSafety, AReplacedTargetKeepsItsOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    std::optional<OrdinaryUser> user = ordinary_user();
    if (!user) GTEST_SKIP() << "no user nobody";
    ScratchFolder folder;
    make_two_bitmaps(folder);
    write_file(folder / "OUT.MBM", "old");
    give_to(folder / "OUT.MBM", *user);
    chmod((folder / "OUT.MBM").c_str(), 02640);
    ASSERT_EQ(bmconv(folder, {"OUT.MBM", "ONE.BMP"}).status, 0);
    struct stat st = status_of(folder / "OUT.MBM");
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(st.st_gid, user->gid);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(read_file(folder / "OUT.MBM").substr(0, 1), "\x37");
}

TEST(BmconvSafety, WhereTheOwnerCannotBeKeptSetIdBitsAreDropped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file the ordinary user cannot own";
    ScratchFolder folder;
    make_two_bitmaps(folder);
    open_to_everyone(folder);
    write_file(folder / "OUT.MBM", "old");
    chmod((folder / "OUT.MBM").c_str(), 06666);
    std::optional<RunResult> run = bmconv_as_ordinary_user(folder, {"OUT.MBM", "ONE.BMP"});
    if (!run) GTEST_SKIP() << "cannot run BMCONV as an ordinary user here";
    EXPECT_EQ(run->status, 0) << run->err;
    struct stat st = status_of(folder / "OUT.MBM");
    EXPECT_EQ(st.st_uid, ordinary_user()->uid);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST(BmconvSafety, ATargetTheCallerCouldNotOpenForWritingIsRefused) {
    ScratchFolder folder;
    make_two_bitmaps(folder);
    open_to_everyone(folder);
    write_file(folder / "T.BMP", "old");
    chmod((folder / "T.BMP").c_str(), 0444);
    const Names before = list_folder(folder.path);
    std::optional<RunResult> run = bmconv_as_ordinary_user(folder, {"/u", "X.MBM", "T.BMP"});
    if (!run) GTEST_SKIP() << "cannot run BMCONV as an ordinary user here";
    EXPECT_EQ(run->status, 1);
    EXPECT_EQ(run->err, "BMCONV: T.BMP: Permission denied\n");
    EXPECT_EQ(read_file(folder / "T.BMP"), "old");
    EXPECT_EQ(status_of(folder / "T.BMP").st_mode & 07777, 0444u);
    EXPECT_EQ(list_folder(folder.path), before);
}

// In a folder with the sticky bit, only the owner of a file (or of the
// folder) may rename another over it. Such a target is refused before any
// target is written, so that a run is not left with one target new and one
// old.
TEST(BmconvSafety, ATargetOnlyItsOwnerMayReplaceIsRefusedBeforeAnythingIsWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    ScratchFolder folder;
    make_two_bitmaps(folder);
    open_to_everyone(folder);
    for (const char* sub : {"mine", "shared"}) mkdir((folder / sub).c_str(), 0777);
    chmod((folder / "mine").c_str(), 0777);
    chmod((folder / "shared").c_str(), 01777);
    write_file(folder / "mine/a.bmp", "old a");
    write_file(folder / "shared/c.bmp", "old c");
    chmod((folder / "mine/a.bmp").c_str(), 0666);
    chmod((folder / "shared/c.bmp").c_str(), 0666);
    std::optional<RunResult> run =
        bmconv_as_ordinary_user(folder, {"/u", "X.MBM", "mine/a.bmp", "shared/c.bmp"});
    if (!run) GTEST_SKIP() << "cannot run BMCONV as an ordinary user here";
    EXPECT_EQ(run->status, 1);
    EXPECT_EQ(run->err,
              "BMCONV: shared/c.bmp: cannot be replaced: its folder has the sticky bit and it "
              "belongs to another user\n");
    EXPECT_EQ(read_file(folder / "mine/a.bmp"), "old a");
    EXPECT_EQ(read_file(folder / "shared/c.bmp"), "old c");
    EXPECT_EQ(list_folder(folder / "mine"), Names{"a.bmp"});
    EXPECT_EQ(list_folder(folder / "shared"), Names{"c.bmp"});
    // A file of its own, or one in a folder of its own, it may replace.
    give_to(folder / "shared/c.bmp", *ordinary_user());
    run = bmconv_as_ordinary_user(folder, {"/u", "X.MBM", "mine/a.bmp", "shared/c.bmp"});
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(read_file(folder / "shared/c.bmp").substr(0, 2), "BM");
}

TEST(BmconvSafety, ADanglingSymbolicLinkIsNotWrittenThrough) {
    ScratchFolder folder;
    make_two_bitmaps(folder);
    ASSERT_EQ(symlink("missing.bmp", (folder / "T.BMP").c_str()), 0);
    const Names before = list_folder(folder.path);
    RunResult run = bmconv(folder, {"/u", "X.MBM", "T.BMP"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "BMCONV: T.BMP: not writing through a dangling symbolic link\n");
    EXPECT_TRUE(S_ISLNK(status_of(folder / "T.BMP").st_mode));
    EXPECT_EQ(list_folder(folder.path), before);
}

TEST(BmconvSafety, AFolderThatRefusesIsNamedInTheMessage) {
    std::optional<OrdinaryUser> user = ordinary_user();
    if (!user) GTEST_SKIP() << "no user nobody";
    ScratchFolder folder;
    make_two_bitmaps(folder);
    open_to_everyone(folder);
    std::string locked = folder / "v";
    mkdir(locked.c_str(), 0755);
    write_file(locked + "/T.BMP", "old");
    give_to(locked + "/T.BMP", *user);
    give_to(locked, *user);
    chmod(locked.c_str(), 0555);
    for (const char* target : {"v/T.BMP", "v/NEW.BMP"}) {
        SCOPED_TRACE(target);
        std::optional<RunResult> run = bmconv_as_ordinary_user(folder, {"/u", "X.MBM", target});
        if (!run) GTEST_SKIP() << "cannot run BMCONV as an ordinary user here";
        EXPECT_EQ(run->status, 1);
        EXPECT_EQ(run->err, std::string("BMCONV: ") + target +
                                ": cannot write in the folder v: Permission denied\n");
        EXPECT_EQ(list_folder(locked), Names{"T.BMP"});
        EXPECT_EQ(read_file(locked + "/T.BMP"), "old");
    }
    // A link in a folder open to all that leads into v: v is what refuses.
    ASSERT_EQ(symlink("v/T.BMP", (folder / "L.BMP").c_str()), 0);
    char* real = realpath(locked.c_str(), nullptr);
    std::string real_locked = real;
    std::free(real);
    std::optional<RunResult> run = bmconv_as_ordinary_user(folder, {"/u", "X.MBM", "L.BMP"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 1);
    EXPECT_EQ(run->err,
              "BMCONV: L.BMP: cannot write in the folder " + real_locked + ": Permission denied\n");
    EXPECT_EQ(read_file(locked + "/T.BMP"), "old");
    chmod(locked.c_str(), 0755);  // so that the scratch folder can go
}

}  // namespace
