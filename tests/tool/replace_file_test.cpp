// Writing targets through temporaries beside them.
#include "replace_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "file_failure.hpp"
#include "helpers.hpp"
#include "system.hpp"

namespace {

using tool_test::list_folder;
using tool_test::read_file;
using tool_test::ScratchFolder;
using tool_test::write_file;

using Names = std::vector<std::string>;

// Follows a target from examine_target through create_pending, writes at offsets and
// finish_pending to commit_all, checking contents, mode and folder listing on the way. Until the
// commit the old file must read unchanged; discard_pending is the other way out. Signal handlers,
// the file size limit and the processor affinity are changed only in a forked child, which the
// parent judges by its wait status. The platform layer's reads and writes are also tested
// directly.
mode_t mode_of(const std::string& path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

void write_all(const bmconv::PendingFile& file, const std::string& bytes) {
    bmconv::system::write_at(file.temporary.file, 0,
                             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int in_child(Body body) {
    // The child works on a copy of the test's memory, so a failed EXPECT there would not reach the
    // parent. A body reports through its exit status or the signal that ends it.
    pid_t child = fork();
    if (child == 0) {
        body();
        // _exit runs no destructors, so the child's copy of a ScratchFolder does not remove the
        // folder that the parent still has to examine.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// Finishes the one temporary and puts it in place.
void commit(bmconv::PendingFile& file) {
    bmconv::finish_pending(file);
    // The file is moved into the list that commit_all takes, so the caller must not write to it
    // afterwards.
    std::vector<bmconv::PendingFile> files{std::move(file)};
    EXPECT_FALSE(bmconv::commit_all(files));
}

TEST(ReplaceFile, TargetChangesOnlyWhenTheCompleteFileIsCommitted) {
    ScratchFolder folder;
    write_file(folder / "PIC.MBM", "old");
    // 0640 differs from the 0644 that a new file gets under the common umask 022, so a mode that
    // was not carried over would show.
    chmod((folder / "PIC.MBM").c_str(), 0640);

    // Asked for in lower case, the target must resolve to the file already there, not to a second
    // one beside it.
    bmconv::TargetFile target = bmconv::examine_target(folder / "pic.mbm");
    EXPECT_TRUE(target.exists);
    EXPECT_EQ(target.path, folder / "PIC.MBM");
    bmconv::PendingFile file = bmconv::create_pending(target);
    write_all(file, "new");
    EXPECT_EQ(read_file(folder / "PIC.MBM"), "old");
    // Beside it at most the hidden temporary, where the file system gives
    // temporaries no name.
    Names pending = list_folder(folder.path);
    // The names are sorted and "." comes before "P", so a hidden temporary is the first of the
    // two.
    EXPECT_TRUE(pending == Names{"PIC.MBM"} ||
                (pending.size() == 2 && pending[0].starts_with(".bmconv-")))
        << pending.size();

    commit(file);
    EXPECT_EQ(read_file(folder / "PIC.MBM"), "new");
    EXPECT_EQ(mode_of(folder / "PIC.MBM"), 0640u);
    EXPECT_EQ(list_folder(folder.path), Names{"PIC.MBM"});
}

TEST(ReplaceFile, DiscardLeavesTheOldTargetAndNoTemporary) {
    ScratchFolder folder;
    write_file(folder / "PIC.MBM", "old");
    bmconv::PendingFile file = bmconv::create_pending(bmconv::examine_target(folder / "PIC.MBM"));
    write_all(file, "half");
    bmconv::discard_pending(file);
    bmconv::discard_pending(file);  // a second time does nothing
    EXPECT_EQ(read_file(folder / "PIC.MBM"), "old");
    EXPECT_EQ(list_folder(folder.path), Names{"PIC.MBM"});
}

TEST(ReplaceFile, NewTargetGetsTheUsualModeUnderTheUmask) {
    ScratchFolder folder;
    // The mask is in force only while the temporary is created, and 0666 without 027 is 0640.
    // Since the commit runs under the old mask, the mode has to be settled at creation.
    mode_t old_mask = umask(027);
    bmconv::PendingFile file = bmconv::create_pending(bmconv::examine_target(folder / "NEW.BMP"));
    umask(old_mask);
    commit(file);
    EXPECT_EQ(mode_of(folder / "NEW.BMP"), 0640u);
}

TEST(ReplaceFile, RefusesWhatIsNoRegularFileAndWritesThroughLinks) {
    ScratchFolder folder;
    mkdir((folder / "Dir.bmp").c_str(), 0777);
    EXPECT_THROW(bmconv::examine_target(folder / "DIR.BMP"), bmconv::FileFailure);
    // A device, not a regular file: a rename over it would put an ordinary file in its place.
    EXPECT_THROW(bmconv::examine_target("/dev/null"), bmconv::FileFailure);
    EXPECT_THROW(bmconv::examine_target(folder / "NOWHERE/NEW.BMP"), bmconv::FileFailure);

    write_file(folder / "real.bmp", "old");
    // The link's text is relative, so it is resolved from the folder that holds the link.
    symlink("real.bmp", (folder / "link.bmp").c_str());
    bmconv::TargetFile target = bmconv::examine_target(folder / "LINK.BMP");
    bmconv::PendingFile file = bmconv::create_pending(target);
    write_all(file, "new");
    commit(file);
    EXPECT_EQ(read_file(folder / "link.bmp"), "new");
    // This tells the two outcomes apart: had the link itself been replaced, link.bmp would read
    // "new" but real.bmp would still hold "old".
    EXPECT_EQ(read_file(folder / "real.bmp"), "new");
}

TEST(ReplaceFile, InterruptRemovesPendingTemporariesAndDiesOfTheSignal) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        ScratchFolder folder;
        write_file(folder / "A.BMP", "old");
        int status = in_child([&] {
            bmconv::system::install_signal_handlers();
            bmconv::create_pending(bmconv::examine_target(folder / "A.BMP"));
            bmconv::create_pending(bmconv::examine_target(folder / "B.BMP"));
            raise(signal_number);
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_EQ(list_folder(folder.path), Names{"A.BMP"});
        EXPECT_EQ(read_file(folder / "A.BMP"), "old");
    }
}

TEST(FileSystem, AFullDiskIsAWriteErrorWithTheSystemsReason) {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    std::vector<std::uint8_t> bytes(100, 'x');
    try {
        bmconv::system::write_at(full, 0, bytes);
        ADD_FAILURE() << "wrote to /dev/full";
    } catch (const bmconv::system::SystemError& e) {
        EXPECT_STREQ(e.what(), std::strerror(ENOSPC));
    }
    close(full);
}

// Reads into pieces: more of them than one call of the system takes, each
// getting the next bytes of the file, empty ones (the last too) getting
// none; a file that ends first is refused, an empty read at its end is not.
TEST(FileSystem, ReadsIntoPiecesTakeTheBytesInTurn) {
    ScratchFolder folder;
    std::string bytes;
    for (int i = 0; i < 3000 * 3; ++i) bytes += static_cast<char>(i * 7 % 251);
    write_file(folder / "f", bytes);
    bmconv::system::FileHandle file = bmconv::system::open_for_reading(folder / "f");
    std::vector<std::uint8_t> into(bytes.size() - 5);
    std::vector<std::span<std::uint8_t>> pieces;
    for (std::size_t at = 0; at < into.size(); at += 3) {
        pieces.push_back(std::span(into).subspan(at, std::min<std::size_t>(3, into.size() - at)));
        if (at % 1000 == 0) pieces.emplace_back();
    }
    pieces.emplace_back();
    bmconv::system::read_pieces_at(file, 5, pieces);
    EXPECT_EQ(std::string(into.begin(), into.end()), bytes.substr(5));
    bmconv::system::read_at(file, bytes.size(), {});
    std::vector<std::uint8_t> more(8);
    std::span<std::uint8_t> past[] = {std::span(more).first(4), std::span(more).last(4)};
    EXPECT_THROW(bmconv::system::read_pieces_at(file, bytes.size() - 6, past),
                 bmconv::system::SystemError);
    bmconv::system::close_file(file);
}

// Writes from pieces: more of them than one call of the system takes, laid
// end to end in the file from the offset given.
TEST(FileSystem, WritesFromPiecesPutTheBytesInTurn) {
    ScratchFolder folder;
    std::string bytes;
    for (int i = 0; i < 3000 * 3; ++i) bytes += static_cast<char>(i * 7 % 251);
    bmconv::PendingFile file = bmconv::create_pending(bmconv::examine_target(folder / "F"));
    write_all(file, "head");
    std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size());
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::size_t at = 0; at < all.size(); at += 3)
        pieces.push_back(all.subspan(at, std::min<std::size_t>(3, all.size() - at)));
    bmconv::system::write_pieces_at(file.temporary.file, 4, pieces);
    commit(file);
    EXPECT_EQ(read_file(folder / "F"), "head" + bytes);
}

// Under an affinity of one processor (as taskset sets it) there is one to use,
// however many the machine has.
TEST(FileSystem, UsableProcessorsFollowTheAffinity) {
    EXPECT_GE(bmconv::system::usable_processors(), 1u);
    int status = in_child([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
        _exit(bmconv::system::usable_processors() == 1 ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ReplaceFile, FileSizeLimitIsAWriteErrorNotADeath) {
    ScratchFolder folder;
    int status = in_child([&] {
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        bmconv::system::install_signal_handlers();
        bmconv::PendingFile file = bmconv::create_pending(bmconv::examine_target(folder / "A.BMP"));
        std::vector<std::uint8_t> bytes(4000, 'x');
        std::string reason;
        try {
            bmconv::system::write_at(file.temporary.file, 0, bytes);
        } catch (const bmconv::system::SystemError& e) {
            reason = e.what();
        }
        bmconv::discard_pending(file);
        _exit(reason == std::strerror(EFBIG) ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(list_folder(folder.path).empty());
}

}  // namespace
