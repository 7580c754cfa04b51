// The five programs on Windows, run as built with standard input and output
// redirected: the tables that shared_tests.cpp runs here (the command line
// as typed, quotes and all), and what only this system has: ComSpec, and
// what reaches BMCONV through cmd.exe.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared_cases.hpp"
#include "support/windows_process.hpp"

// The recording interpreter keeps its command line after its own name.
Call interpreter_call(const std::string& command) { return {"/C " + command}; }

// Non-ASCII names in UTF-8: only a to z become capitals.
const Conversion windows_conversions[] = {
    {tintlo,
     {" pic.bmp  "},
     lines({"Converting PIC.BMP", "to 16 colour image", "PIC.MBM"}),
     {"BMCONV PIC.MBM /c4PIC.BMP"}},
    {tintlo,
     {"\"my pic.bmp\""},
     lines({"Converting MY PIC.BMP", "to 16 colour image", "MY PIC.MBM"}),
     {"BMCONV MY PIC.MBM /c4MY PIC.BMP"}},
    {tintlo,
     {"  \"pic.mbm\"  "},
     lines({"Converting PIC.MBM", "to", "PIC.BMP"}),
     {"BMCONV /u PIC.MBM PIC.BMP"}},
    {tintlo,
     {"my pic.bmp"},
     lines({"Converting MY PIC.BMP", "to 16 colour image", "MY PIC.MBM"}),
     {"BMCONV MY PIC.MBM /c4MY PIC.BMP"}},
    {tintlo,
     {"caf\u00e9.bmp"},
     lines({"Converting CAF\u00e9.BMP", "to 16 colour image", "CAF\u00e9.MBM"}),
     {"BMCONV CAF\u00e9.MBM /c4CAF\u00e9.BMP"}},
    {tintlo,
     {"\u65e5\u672c\u8a9e.mbm"},
     lines({"Converting \u65e5\u672c\u8a9e.MBM", "to", "\u65e5\u672c\u8a9e.BMP"}),
     {"BMCONV /u \u65e5\u672c\u8a9e.MBM \u65e5\u672c\u8a9e.BMP"}},
    // The full-width quote is a character of the name, not a quote.
    {tintlo,
     {"a\uff02b.bmp"},
     lines({"Converting A\uff02B.BMP", "to 16 colour image", "A\uff02B.MBM"}),
     {"BMCONV A\uff02B.MBM /c4A\uff02B.BMP"}},
    {tintlo,
     {"c:\\art\\pic.bmp"},
     lines({"Converting C:\\ART\\PIC.BMP", "to 16 colour image", "C:\\ART\\PIC.MBM"}),
     {"BMCONV C:\\ART\\PIC.MBM /c4C:\\ART\\PIC.BMP"}},
    {tintlo,
     {"x.mbm.bmp"},
     lines({"Converting X.MBM.BMP", "to 16 colour image", "X.MBM.MBM", "Converting X.MBM", "to",
            "X.BMP"}),
     {"BMCONV X.MBM.MBM /c4X.MBM.BMP", "BMCONV /u X.MBM X.BMP"}},
    {tintmid,
     {"x.mbm.bmp"},
     lines({"Converting X.MBM.BMP", "to 256 colour image", "X.MBM.MBM", "Converting X.MBM", "to",
            "X.BMP"}),
     {"BMCONV X.MBM.MBM /c8X.MBM.BMP", "BMCONV /u X.MBM /c8X.BMP"}},
    {greylvl,
     {"x.mbm.bmp"},
     lines({"Converting X.MBM.BMP", "to 16 Greyscale image", "X.MBM.MBM", "Converting X.MBM", "to",
            "X.BMP"}),
     {"BMCONV X.MBM.MBM /4X.MBM.BMP", "BMCONV /u X.MBM X.BMP"}},
    {tinthi,
     {"x.mbm.bmp"},
     lines({"Converting X.MBM.BMP", "to 64K colour image", "X.MBM.MBM", "Converting X.MBM", "to",
            "X.BMP"}),
     {"BMCONV X.MBM.MBM /c16X.MBM.BMP", "BMCONV /u X.MBM X.BMP"}},
    {plaincv,
     {"x.mbm.bmp"},
     lines({"Converting X.MBM.BMP", "to", "X.MBM.MBM", "Converting X.MBM", "to", "X.BMP"}),
     {"BMCONV X.MBM.MBM X.MBM.BMP", "BMCONV /u X.MBM X.BMP"}},
    // The tail ends at a carriage return.
    {tintlo,
     {"pic.bmp\rjunk"},
     lines({"Converting PIC.BMP", "to 16 colour image", "PIC.MBM"}),
     {"BMCONV PIC.MBM /c4PIC.BMP"}},
    {tintlo, {""}, "", {}},
    {tintlo, {"   "}, "", {}},
    {tintlo, {"pic.gif"}, "", {}},
    {tintlo, {"/?"}, "", {}},
    {tintlo, {"\"pic.bmp\" x"}, "", {}},
    // Only one pair goes: "PIC.BMP" with its quotes ends in neither extension.
    {tintlo, {"\"\"pic.bmp\"\""}, "", {}},
};

const std::span<const Conversion> conversions = windows_conversions;

const std::string_view interpreter_characters = "&|<>^%!()\"*?\n";

const std::string child_line = "converted\r\n";

const FailingStatus windows_failing_statuses[] = {
    {"pic.bmp", "0", 0},
    {"pic.mbm", "255", 255},
    {"x.mbm.bmp", "0,4", 4},
    {"x.mbm.bmp", "3,0", 3},
    {"pic.bmp", "3221225477", static_cast<int>(0xC0000005)},
};
const std::span<const FailingStatus> failing_statuses = windows_failing_statuses;

std::vector<std::string> interpreters_that_cannot_start(const std::string& scratch) {
    std::string folder = scratch + "\\folder";
    std::filesystem::create_directory(folder);
    std::string plain_file = scratch + "\\plain.exe";
    std::ofstream(plain_file) << "not a program\r\n";
    std::string quoted = "\"" + windows_test::native_path(RECORDER_PATH) + "\"";
    return {scratch + "\\missing.exe", folder, plain_file, quoted, std::string()};
}

namespace {

std::string cmd_exe() {
    wchar_t folder[MAX_PATH];
    // On success the result is the length without the ending NUL, which is what the view below
    // needs.
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return utf8(std::wstring_view(folder, n)) + "\\cmd.exe";
}

}  // namespace

std::optional<std::string> systems_interpreter() { return cmd_exe(); }

namespace {

// A row gives the longest stem that still fits. The stem stands twice in the command, so each
// further character adds two to its length.
struct LengthLimit {
    const Program& program;
    std::string extension;
    // For TINTLO, "BMCONV .MBM /c4.BMP" is 19 characters without the stems, so 52 gives 19 + 104 =
    // 123 and 53 gives 125. For PLAINCV the fixed part is 16, and 54 gives exactly 124. The "/C "
    // before the command is not counted.
    std::size_t longest_stem;  // in characters: the longest whose command still runs
    std::string character;     // the stem is made of it
};

// The limit counts characters: two or three bytes of UTF-8 count as one.
const LengthLimit length_limits[] = {
    {tintlo, ".BMP", 52, "\u00e9"},  {greylvl, ".BMP", 53, "\u00e9"},
    {plaincv, ".BMP", 54, "\u65e5"}, {tintmid, ".MBM", 51, "\u65e5"},
    {tinthi, ".MBM", 52, "A"},
};

TEST_F(Conversions, ACommandOfAtMost124CharactersRunsAndALongerOneIsRefused) {
    for (const LengthLimit& row : length_limits) {
        SCOPED_TRACE(std::string(row.program.module_name) + " " + row.extension);
        std::filesystem::remove(scratch + "/interpreter-calls");
        std::string stem;
        for (std::size_t i = 0; i < row.longest_stem; ++i) stem += row.character;

        EXPECT_EQ(run(row.program, {stem + row.extension}).exit_code, 0);
        EXPECT_EQ(interpreter_calls().size(), 1u);

        // The accepted run has just been recorded, so it must go before the check that the refused
        // one started nothing.
        std::filesystem::remove(scratch + "/interpreter-calls");
        // One more character takes the command from 123 to 125 or from 124 to 126, past the limit
        // in either case.
        Outcome refused = run(row.program, {stem + row.character + row.extension});
        EXPECT_EQ(refused.exit_code, 5);
        split_report(refused.output, report_head(row.program));
        EXPECT_TRUE(interpreter_calls().empty());
    }
}

TEST_F(RefusedNames, QuotesThatDoNotEncloseTheWholeNameAreRefused) {
    // All three tails end in .bmp once an enclosing pair is gone, so they are taken as names and
    // then refused for the quotes left: the last becomes A" "B.BMP. By contrast "pic.bmp" x in the
    // table above ends in no known extension and is passed over with status 0.
    for (std::string tail : {"\"pic\".bmp", "\"pic.bmp", "\"a\" \"b.bmp\""}) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(run(tintlo, {tail}).exit_code, 5);
        // No removal between the rounds is needed here, since each must leave the record empty.
        EXPECT_TRUE(interpreter_calls().empty());
    }
}

TEST_F(RefusedNames, WhatCmdExeTakesAsPartOfANamePasses) {
    // The counterpart of the refused characters: each of these must reach the interpreter
    // unchanged in both names of the command.
    for (std::string name :
         {";", "$", "`", "'", "[", "]", "{", "}", "~", "#", "@", "=", ",", "+"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(scratch + "/interpreter-calls");
        EXPECT_EQ(run(tintlo, {"a" + name + "b.bmp"}).exit_code, 0);
        EXPECT_EQ(
            interpreter_calls(),
            std::vector<Call>{interpreter_call("BMCONV A" + name + "B.MBM /c4A" + name + "B.BMP")});
    }
}

TEST_F(Interpreter, ComSpecIsFoundInAnyCase) {
    for (std::string name : {"ComSpec", "comspec", "COMSPEC"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(scratch + "/interpreter-calls");
        // The earlier entry goes first, so that it is the spelling under test that leads to the
        // recorder.
        remove_environment("COMSPEC");
        set_environment(name + "=" + windows_test::native_path(RECORDER_PATH));
        EXPECT_EQ(run(tintlo, {"pic.bmp"}).exit_code, 0);
        EXPECT_EQ(interpreter_calls(),
                  std::vector<Call>{interpreter_call("BMCONV PIC.MBM /c4PIC.BMP")});
    }
}

TEST_F(Interpreter, WithoutComSpecItIsCmdExeOfTheSystemFolder) {
    remove_environment("COMSPEC");
    // A decoy: a search that compared just the first letters of the name would take this entry and
    // start the recorder, which the check on interpreter_calls would show.
    set_environment("COMSPECX=" + windows_test::native_path(RECORDER_PATH));
    // The order matters: SystemRoot is removed in the second round and not put back.
    for (bool with_system_root : {true, false}) {
        SCOPED_TRACE(with_system_root ? "with SystemRoot" : "without SystemRoot");
        if (!with_system_root) remove_environment("SystemRoot");
        std::filesystem::remove(scratch + "/bmconv-calls");
        EXPECT_EQ(run(tintlo, {"pic.bmp"}).exit_code, 0);
        // Nothing recorded as interpreter but one call of BMCONV means that a real command
        // interpreter was found and ran the command.
        EXPECT_TRUE(interpreter_calls().empty());
        EXPECT_EQ(bmconv_calls(), std::vector<Call>{{"PIC.MBM /c4PIC.BMP"}});
    }
}

// Puts the real cmd.exe in the recorder's place as interpreter, so these tests look at what the
// second recorder, BMCONV on PATH, receives. The fixture is built anew for each test, so the
// setting is made before each body runs.
class ThroughCmdExe : public ProgramTest {
  protected:
    ThroughCmdExe() { set_environment("COMSPEC=" + cmd_exe()); }
};

TEST_F(ThroughCmdExe, BmconvGetsTheCommandAsWritten) {
    struct Case {
        std::string tail;
        // What follows the program's name on BMCONV's command line, as one text. That is why
        // blanks inside a name and cmd.exe's own separators, as in A;B,C=D, can be compared
        // exactly.
        std::string bmconv_tail;
    } cases[] = {
        {"pic.bmp", "PIC.MBM /c4PIC.BMP"},
        {"\"my pic.bmp\"", "MY PIC.MBM /c4MY PIC.BMP"},
        {"caf\u00e9.mbm", "/u CAF\u00e9.MBM CAF\u00e9.BMP"},
        {"\u65e5\u672c.bmp", "\u65e5\u672c.MBM /c4\u65e5\u672c.BMP"},
        {"c:\\art\\pic.bmp", "C:\\ART\\PIC.MBM /c4C:\\ART\\PIC.BMP"},
        {"a;b,c=d.bmp", "A;B,C=D.MBM /c4A;B,C=D.BMP"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.tail);
        std::filesystem::remove(scratch + "/bmconv-calls");
        EXPECT_EQ(run(tintlo, {row.tail}).exit_code, 0);
        EXPECT_EQ(bmconv_calls(), std::vector<Call>{{row.bmconv_tail}});
    }
}

// As a user types it at the prompt: cmd.exe starts the program from PATH and
// hands over the quotes around the name.
TEST_F(ThroughCmdExe, ANameQuotedAtThePromptReachesBmconvWithoutTheQuotes) {
    std::string programs = windows_test::native_path(
        std::filesystem::path(TINTLO_PATH).parent_path().generic_string());
    // The folder goes at the end, so those already on PATH, among them the one with the BMCONV
    // recorder, are still searched first.
    for (std::string& entry : environment)
        if (entry.starts_with("PATH=")) entry += ";" + programs;
    // The process is launched by hand, since cmd.exe and not the harness has to start the program
    // here.
    windows_test::Launch launch;
    launch.program = cmd_exe();
    // The text after /C does not begin with a quote, so cmd.exe leaves the quotes around the name
    // in place for TINTLO to remove.
    launch.command_line = "cmd /C TINTLO \"my pic.bmp\"";
    launch.environment = environment;
    launch.output_file = scratch + "\\output";
    EXPECT_EQ(windows_test::run_process(launch), 0);
    EXPECT_EQ(file_contents(launch.output_file),
              lines({"Converting MY PIC.BMP", "to 16 colour image", "MY PIC.MBM"}));
    // Two interpreters lie on the way: the outer cmd.exe starts TINTLO, which starts another one
    // for BMCONV.
    EXPECT_EQ(bmconv_calls(), std::vector<Call>{{"MY PIC.MBM /c4MY PIC.BMP"}});
}

TEST_F(ExitStatus, AChildEndedByCtrlCStopsTheBatchWithItsStatus) {
    // A list of one status is repeated for later calls, so the exit code alone could not tell
    // whether the second command ran.
    set_environment("RECORD_EXIT=" + std::to_string(STATUS_CONTROL_C_EXIT));
    EXPECT_EQ(run(tintlo, {"x.mbm.bmp"}).exit_code, static_cast<int>(STATUS_CONTROL_C_EXIT));
    // The name asks for two commands, as the table above shows, so a single call means the batch
    // stopped after the first.
    EXPECT_EQ(interpreter_calls().size(), 1u);
}

}  // namespace
