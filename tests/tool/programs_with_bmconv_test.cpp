// The five programs driving the real BMCONV through the system's interpreter
// (/bin/sh, cmd.exe), as a user would run them: lower-case files on disk,
// upper-cased names on the command line.
#include <gtest/gtest.h>

#include <cctype>

#include "helpers.hpp"

namespace {

using tool_test::list_folder;
using tool_test::make_bmp24;
using tool_test::read_bmp24;
using tool_test::read_file;
using tool_test::rgba;
using tool_test::RunResult;
using tool_test::ScratchFolder;
using tool_test::write_file;

using Names = std::vector<std::string>;

// Runs one of the five programs in `folder`, with BMCONV's folder first on
// PATH and the system's command interpreter.
RunResult program(const std::string& name, const ScratchFolder& folder, const std::string& tail) {
    tool_test::RunOptions options;
    options.folder = folder.path;
    options.environment_extra = tool_test::program_environment(BMCONV_DIR);
    return tool_test::run({std::string(PROGRAMS_DIR) + "/" + name + EXECUTABLE_SUFFIX, tail},
                          options);
}

std::string picture() {
    return make_bmp24(9, 5, [](int x, int y) {
        return rgba(static_cast<std::uint8_t>(x * 29), static_cast<std::uint8_t>(y * 61),
                    static_cast<std::uint8_t>(x * y * 7));
    });
}

std::uint32_t word_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

struct ProgramCase {
    const char* name;
    std::uint32_t packed_bits;    // bits per pixel of the bitmap in the MBM file
    std::uint32_t packed_colour;  // its colour kind: 0 grey, 1 colour
    int unpacked_bits;            // bits per pixel of the BMP unpacked again
};

TEST(Programs, EachPacksWithItsSwitchAndUnpacksAgain) {
    const ProgramCase cases[] = {
        {"TINTLO", 4, 1, 4},   {"TINTMID", 8, 1, 8},   {"GREYLVL", 4, 0, 4},
        {"TINTHI", 16, 1, 16}, {"PLAINCV", 24, 1, 24},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        write_file(folder / "pic.bmp", picture());

        RunResult forward = program(c.name, folder, "pic.bmp");
        EXPECT_EQ(forward.status, 0);
        EXPECT_EQ(forward.err, "");
        EXPECT_EQ(forward.out.rfind("Converting PIC.BMP", 0), 0u) << forward.out;
        std::string mbm = read_file(folder / "PIC.MBM");
        ASSERT_GE(mbm.size(), 60u) << forward.out << forward.err;
        EXPECT_EQ(word_at(mbm, 0), 0x10000037u);
        EXPECT_EQ(word_at(mbm, 20 + 24), c.packed_bits);
        EXPECT_EQ(word_at(mbm, 20 + 28), c.packed_colour);

        // The reverse run replaces pic.bmp under its own name.
        RunResult reverse = program(c.name, folder, "pic.mbm");
        EXPECT_EQ(reverse.status, 0);
        EXPECT_EQ(reverse.err, "");
        EXPECT_EQ(list_folder(folder.path), (Names{"PIC.MBM", "pic.bmp"}));
        std::string back = read_file(folder / "pic.bmp");
        EXPECT_EQ(tool_test::bmp_bit_count(back), c.unpacked_bits);
        if (c.unpacked_bits == 24) {
            EXPECT_EQ(read_bmp24(back)->pixels, read_bmp24(picture())->pixels);
        }
    }
}

TEST(Programs, NameWithABlankArrivesSplitAndStillConverts) {
    ScratchFolder folder;
    write_file(folder / "my pic.bmp", picture());

    RunResult forward = program("TINTLO", folder, "my pic.bmp");
    EXPECT_EQ(forward.status, 0);
    EXPECT_EQ(forward.out, "Converting MY PIC.BMP\r\nto 16 colour image\r\nMY PIC.MBM\r\n");
    EXPECT_EQ(forward.err, "");
    EXPECT_EQ(list_folder(folder.path), (Names{"MY PIC.MBM", "my pic.bmp"}));

    RunResult reverse = program("TINTMID", folder, "my pic.mbm");
    EXPECT_EQ(reverse.status, 0);
    EXPECT_EQ(reverse.err, "");
    EXPECT_EQ(list_folder(folder.path), (Names{"MY PIC.MBM", "my pic.bmp"}));
    EXPECT_EQ(tool_test::bmp_bit_count(read_file(folder / "my pic.bmp")), 8);
}

// Names that start with dashes reach BMCONV in capitals, as the first words
// of what the programs compose; spelt as options or not, they stay names.
TEST(Programs, NamesThatStartLikeOptionsConvertBothWays) {
    for (std::string stem : {"--compress pic", "-h pic", "--my pic", "--mask"}) {
        SCOPED_TRACE(stem);
        ScratchFolder folder;
        write_file(folder / (stem + ".bmp"), picture());
        RunResult forward = program("TINTLO", folder, stem + ".bmp");
        EXPECT_EQ(forward.status, 0);
        EXPECT_EQ(forward.err, "");
        std::string upper = stem;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(list_folder(folder.path), (Names{upper + ".MBM", stem + ".bmp"}));

        RunResult reverse = program("TINTMID", folder, stem + ".mbm");
        EXPECT_EQ(reverse.status, 0);
        EXPECT_EQ(reverse.err, "");
        EXPECT_EQ(list_folder(folder.path), (Names{upper + ".MBM", stem + ".bmp"}));
        EXPECT_EQ(tool_test::bmp_bit_count(read_file(folder / (stem + ".bmp"))), 8);
    }
}

// Only a to z change case: the rest of a name reaches BMCONV as its bytes
// (UTF-8; on Windows through the wide-character command lines of cmd.exe and
// BMCONV), and the lookup blind to the case of a to z finds the file.
TEST(Programs, NamesBeyondAsciiConvertBothWays) {
    for (std::string stem : {"caf\u00e9", "\u65e5\u672c\u8a9e"}) {
        SCOPED_TRACE(stem);
        std::string upper = stem == "caf\u00e9" ? "CAF\u00e9" : stem;
        ScratchFolder folder;
        write_file(folder / (stem + ".bmp"), picture());

        RunResult forward = program("TINTLO", folder, stem + ".bmp");
        EXPECT_EQ(forward.status, 0);
        EXPECT_EQ(forward.out,
                  "Converting " + upper + ".BMP\r\nto 16 colour image\r\n" + upper + ".MBM\r\n");
        EXPECT_EQ(forward.err, "");

        RunResult reverse = program("PLAINCV", folder, stem + ".mbm");
        EXPECT_EQ(reverse.status, 0);
        EXPECT_EQ(reverse.err, "");
        EXPECT_EQ(list_folder(folder.path), (Names{upper + ".MBM", stem + ".bmp"}));
        // Unpacked at the depth that TINTLO packed.
        EXPECT_EQ(tool_test::bmp_bit_count(read_file(folder / (stem + ".bmp"))), 4);
    }
}

// The shell would split these names into words that BMCONV joins with single
// blanks: "a<TAB>b.bmp" would pack the unrelated "a b.bmp".
TEST(Programs, NameThatTheShellWouldSplitIntoAnotherNameIsRefused) {
    for (const char* tail : {"a\tb.bmp", "a  b.bmp"}) {
        SCOPED_TRACE(tail);
        ScratchFolder folder;
        write_file(folder / "a b.bmp", picture());
        RunResult run = program("TINTLO", folder, tail);
        EXPECT_EQ(run.status, 5);
        EXPECT_NE(run.out.find("Illegal function call in module TINTLO"), std::string::npos)
            << run.out;
        EXPECT_EQ(list_folder(folder.path), Names{"a b.bmp"});
    }
}

TEST(Programs, ConverterFailureIsReportedByBmconvAndLeavesNothing) {
    ScratchFolder folder;
    RunResult run = program("TINTLO", folder, "absent.bmp");
    EXPECT_EQ(run.status, 1);  // the converter's status, passed on by the program
    EXPECT_EQ(run.err, "BMCONV: ABSENT.BMP: No such file or directory\n");
    EXPECT_TRUE(list_folder(folder.path).empty());
}

}  // namespace
