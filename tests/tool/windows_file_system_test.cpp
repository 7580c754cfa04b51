// BMCONV's files on Windows: names beyond the ANSI code page, long paths,
// the identity of a file under its several names, the attributes a replaced
// target keeps, and a target that another program holds open for a moment.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "helpers.hpp"
#include "support/windows_process.hpp"

namespace {

using tool_test::list_folder;
using tool_test::make_bmp24;
using tool_test::read_file;
using tool_test::rgba;
using tool_test::RunResult;
using tool_test::ScratchFolder;
using tool_test::write_file;

using Names = std::vector<std::string>;

// Takes the arguments by value so that the program's own path can be put in front of them. The
// tests pass bare names and rely on options.folder to have them found in the scratch folder.
RunResult bmconv(const ScratchFolder& folder, std::vector<std::string> args) {
    args.insert(args.begin(), BMCONV_PATH);
    tool_test::RunOptions options;
    options.folder = folder.path;
    return tool_test::run(args, options);
}

// All six pixels differ: the first channel runs 0, 80, 160 across and the second is 0 or 90 by
// row, so a swapped or mirrored pixel shows up in a comparison.
std::string picture() {
    return make_bmp24(3, 2, [](int x, int y) {
        return rgba(static_cast<std::uint8_t>(x * 80), static_cast<std::uint8_t>(y * 90), 7);
    });
}

// A failed lookup gives INVALID_FILE_ATTRIBUTES, which has every bit set, so the masked
// comparisons below fail for a missing file too.
DWORD attributes_of(const std::string& path) { return GetFileAttributesW(wide(path).c_str()); }

TEST(WindowsFiles, NamesOutsideTheCodePageConvertBothWays) {
    ScratchFolder folder;
    // U+FF02 is a fullwidth quotation mark, which a best-fit conversion to an ANSI code page can
    // turn into a plain quote and so split the argument. The last stem has a space, which needs
    // quoting on the command line.
    for (std::string stem : {"caf\u00e9", "\u65e5\u672c\u8a9e", "a\uff02b", "my pic"}) {
        SCOPED_TRACE(stem);
        write_file(folder / (stem + ".bmp"), picture());
        RunResult pack = bmconv(folder, {stem + ".MBM", "/c24" + stem + ".BMP"});
        ASSERT_EQ(pack.status, 0) << pack.err;
        RunResult unpack = bmconv(folder, {"/u", stem + ".MBM", stem + ".BMP"});
        ASSERT_EQ(unpack.status, 0) << unpack.err;
        // The unpack wrote over the source picture. Only the bytes after the 54 bytes of headers
        // (14 + 40) are compared, so header fields may differ.
        EXPECT_EQ(read_file(folder / (stem + ".bmp")).substr(54), picture().substr(54));
    }
    // Four stems with two files each. A mangled name, or a .BMP made beside the .bmp, would raise
    // the count.
    EXPECT_EQ(list_folder(folder.path).size(), 8u);
}

TEST(WindowsFiles, PathsLongerThanMaxPathWork) {
    ScratchFolder folder;
    std::string relative;
    for (int i = 0; i < 6; ++i) {
        relative += std::string(50, static_cast<char>('a' + i)) + "\\";
        ASSERT_TRUE(
            CreateDirectoryW((L"\\\\?\\" + wide(folder.path + "\\" + relative)).c_str(), nullptr));
    }
    ASSERT_GT((folder / relative).size(), std::size_t{MAX_PATH});
    write_file(folder / "pic.bmp", picture());
    RunResult pack = bmconv(folder, {relative + "PIC.MBM", "PIC.BMP"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    RunResult unpack = bmconv(folder, {"/u", relative + "PIC.MBM", relative + "BACK.BMP"});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    std::wstring long_name = L"\\\\?\\" + wide(folder.path + "\\" + relative + "BACK.BMP");
    EXPECT_NE(GetFileAttributesW(long_name.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The C runtime gives every file the inode 0; the identity must not.
TEST(WindowsFiles, TwoFilesAreTwoAndOneFileUnderTwoNamesIsOne) {
    ScratchFolder folder;
    write_file(folder / "a.bmp", picture());
    write_file(folder / "b.bmp", picture());
    EXPECT_EQ(bmconv(folder, {"BOTH.MBM", "A.BMP", "B.BMP"}).status, 0);
    ASSERT_TRUE(CreateHardLinkW(wide(folder / "linked.bmp").c_str(), wide(folder / "a.bmp").c_str(),
                                nullptr));
    const std::string a = read_file(folder / "a.bmp");
    // The same file is reached through a hard link, then through a full path in another case, then
    // as two targets of one unpack. The messages repeat each name as it was typed.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"LINKED.BMP", "A.BMP"}, "BMCONV: LINKED.BMP: is also a source file\n"},
        {{folder / "A.BMP", "a.bmp"}, "BMCONV: " + folder / "A.BMP" + ": is also a source file\n"},
        {{"/u", "BOTH.MBM", "linked.bmp", "A.BMP"},
         "BMCONV: A.BMP: is the same file as linked.bmp\n"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.back());
        RunResult run = bmconv(folder, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, message);
        // The refusal must come before anything is written to the shared file.
        EXPECT_EQ(read_file(folder / "a.bmp"), a);
    }
}

TEST(WindowsFiles, AReplacedTargetKeepsItsNameAndAttributesAndANewOneIsNotHidden) {
    ScratchFolder folder;
    write_file(folder / "a.bmp", picture());
    write_file(folder / "old.mbm", "old bytes");
    DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    SetFileAttributesW(wide(folder / "old.mbm").c_str(), kept);

    ASSERT_EQ(bmconv(folder, {"OLD.MBM", "A.BMP"}).status, 0);
    ASSERT_EQ(bmconv(folder, {"NEW.MBM", "A.BMP"}).status, 0);
    EXPECT_EQ(list_folder(folder.path), (Names{"NEW.MBM", "a.bmp", "old.mbm"}));
    EXPECT_NE(read_file(folder / "old.mbm"), "old bytes");
    // Read-only is in the mask though not in the expected value, so the check also fails if the
    // replacement gained it.
    EXPECT_EQ(attributes_of(folder / "old.mbm") & (kept | FILE_ATTRIBUTE_READONLY), kept);
    EXPECT_EQ(attributes_of(folder / "NEW.MBM") & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST(WindowsFiles, AReadOnlyTargetIsLeftAsItWasWithNoTemporaryBehind) {
    ScratchFolder folder;
    write_file(folder / "a.bmp", picture());
    write_file(folder / "locked.mbm", "old bytes");
    SetFileAttributesW(wide(folder / "locked.mbm").c_str(), FILE_ATTRIBUTE_READONLY);
    RunResult run = bmconv(folder, {"LOCKED.MBM", "A.BMP"});
    EXPECT_EQ(run.status, 1);
    // Only the start of the message is fixed; the reason that follows is left open.
    EXPECT_EQ(run.err.rfind("BMCONV: LOCKED.MBM: ", 0), 0u) << run.err;
    EXPECT_EQ(read_file(folder / "locked.mbm"), "old bytes");
    EXPECT_EQ(list_folder(folder.path), (Names{"a.bmp", "locked.mbm"}));
    // Windows won't delete a file by DeleteFileW while it is read-only, so the attribute is
    // cleared before the folder goes away. The checks above are EXPECTs, so a failure still
    // reaches this line.
    SetFileAttributesW(wide(folder / "locked.mbm").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A virus scanner or an indexer may hold a file for a moment; the replace
// waits for it a little rather than fail at once.
TEST(WindowsFiles, ATargetHeldOpenForAMomentIsReplacedOnceItIsFree) {
    ScratchFolder folder;
    write_file(folder / "a.bmp", picture());
    write_file(folder / "busy.mbm", "old bytes");
    // Share mode 0 denies other programs reading, writing and deleting, so the target can't be
    // replaced until this handle is closed.
    HANDLE held = CreateFileW(wide(folder / "busy.mbm").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle is closed from a second thread because this one is blocked in bmconv. Keep
    // ASSERTs out of the stretch before the join: leaving with a joinable thread ends the whole
    // process.
    std::thread release([held] {
        Sleep(300);
        CloseHandle(held);
    });
    RunResult run = bmconv(folder, {"BUSY.MBM", "A.BMP"});
    // Joined before the target is read, since the open handle would deny that read too if the tool
    // had given up early.
    release.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(read_file(folder / "busy.mbm"), "old bytes");
    EXPECT_EQ(list_folder(folder.path), (Names{"a.bmp", "busy.mbm"}));
}

}  // namespace
