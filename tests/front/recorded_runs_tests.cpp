// The five programs on POSIX systems, run as built with standard input and
// output redirected: the tables that shared_tests.cpp runs here, and what
// only this system has: words as the real /bin/sh splits them, signals.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared_cases.hpp"

// The program starts its interpreter with the whole command as one argument after -c, so blanks
// inside the command do not split it here.
Call interpreter_call(const std::string& command) { return {"-c", command}; }

// Each row: the tail as typed, the exact bytes printed and the commands run.
const Conversion posix_conversions[] = {
    {tintlo,
     {" pic.bmp  "},
     lines({"Converting PIC.BMP", "to 16 colour image", "PIC.MBM"}),
     {"BMCONV PIC.MBM /c4PIC.BMP"}},
    {tintlo,
     {"Pic.Mbm"},
     lines({"Converting PIC.MBM", "to", "PIC.BMP"}),
     {"BMCONV /u PIC.MBM PIC.BMP"}},
    {tintmid,
     {"pic.mbm"},
     lines({"Converting PIC.MBM", "to", "PIC.BMP"}),
     {"BMCONV /u PIC.MBM /c8PIC.BMP"}},
    {plaincv,
     {"pic.bmp"},
     lines({"Converting PIC.BMP", "to", "PIC.MBM"}),
     {"BMCONV PIC.MBM PIC.BMP"}},
    {tintlo,
     {".bmp"},
     lines({"Converting .BMP", "to 16 colour image", ".MBM"}),
     {"BMCONV .MBM /c4.BMP"}},
    {tintlo,
     {"my", "pic.bmp"},
     lines({"Converting MY PIC.BMP", "to 16 colour image", "MY PIC.MBM"}),
     {"BMCONV MY PIC.MBM /c4MY PIC.BMP"}},
    {tintlo,
     {"x.bmp.mbm"},
     lines({"Converting X.BMP.MBM", "to", "X.BMP.BMP"}),
     {"BMCONV /u X.BMP.MBM X.BMP.BMP"}},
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
    // High bytes pass unchanged, only a to z become capitals.
    {tintlo,
     {"caf\xe9\xff.bmp"},
     lines({"Converting CAF\xe9\xff.BMP", "to 16 colour image", "CAF\xe9\xff.MBM"}),
     {"BMCONV CAF\xe9\xff.MBM /c4CAF\xe9\xff.BMP"}},
    // The tail ends at a carriage return.
    {tintlo,
     {"pic.bmp\rjunk"},
     lines({"Converting PIC.BMP", "to 16 colour image", "PIC.MBM"}),
     {"BMCONV PIC.MBM /c4PIC.BMP"}},
    {tintlo, {}, "", {}},
    {tintlo, {"   "}, "", {}},
    {tintlo, {"pic.gif"}, "", {}},
    {tintlo, {"pic"}, "", {}},
    {tintlo, {"bmp"}, "", {}},
    {tintlo, {"/?"}, "", {}},
    {tintlo, {"pic.bmp", "x"}, "", {}},
};

const std::span<const Conversion> conversions = posix_conversions;

const std::string_view interpreter_characters = "<>|&;()$`\\\"'*?[]{}~#!^\n";

const std::string child_line = "converted\n";

const FailingStatus posix_failing_statuses[] = {
    {"pic.bmp", "0", 0},     {"pic.bmp", "3", 3},     {"pic.mbm", "255", 255},
    {"x.mbm.bmp", "0,4", 4}, {"x.mbm.bmp", "3,4", 3}, {"x.mbm.bmp", "3,0", 3},
};
const std::span<const FailingStatus> failing_statuses = posix_failing_statuses;

std::vector<std::string> interpreters_that_cannot_start(const std::string& scratch) {
    std::string directory = scratch + "/folder";
    std::filesystem::create_directory(directory);
    std::string not_executable = scratch + "/plain-file";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    chmod(not_executable.c_str(), 0644);
    return {scratch + "/missing", directory, not_executable, std::string()};
}

std::optional<std::string> systems_interpreter() { return std::nullopt; }

namespace {

// What sets one program apart from the others: the label and option used for a bitmap, and the
// command for the way back.
struct ProfileCommands {
    const Program& program;
    std::string forward_label;
    std::string forward_command;
    std::string reverse_command;
};

// TINTMID is the only one with an option in its reverse command; the other four share the same
// one.
const ProfileCommands profile_commands[] = {
    {tintlo, "to 16 colour image", "BMCONV P.MBM /c4P.BMP", "BMCONV /u P.MBM P.BMP"},
    {tintmid, "to 256 colour image", "BMCONV P.MBM /c8P.BMP", "BMCONV /u P.MBM /c8P.BMP"},
    {greylvl, "to 16 Greyscale image", "BMCONV P.MBM /4P.BMP", "BMCONV /u P.MBM P.BMP"},
    {tinthi, "to 64K colour image", "BMCONV P.MBM /c16P.BMP", "BMCONV /u P.MBM P.BMP"},
    {plaincv, "to", "BMCONV P.MBM P.BMP", "BMCONV /u P.MBM P.BMP"},
};

TEST_F(Conversions, EveryProgramHasItsOwnForwardAndReverseCommand) {
    for (const ProfileCommands& row : profile_commands) {
        SCOPED_TRACE(row.program.module_name);
        std::filesystem::remove(scratch + "/interpreter-calls");
        EXPECT_EQ(run(row.program, {"p.bmp"}).output,
                  lines({"Converting P.BMP", row.forward_label, "P.MBM"}));
        EXPECT_EQ(run(row.program, {"p.mbm"}).output, lines({"Converting P.MBM", "to", "P.BMP"}));
        // The record is not removed between the two runs, so it holds the forward call followed by
        // the reverse one.
        EXPECT_EQ(interpreter_calls(), (std::vector<Call>{interpreter_call(row.forward_command),
                                                          interpreter_call(row.reverse_command)}));
    }
}

// The border between a command that runs and one that is refused, for one program and one
// direction.
struct LengthLimit {
    const Program& program;
    std::string extension;
    std::size_t longest_stem;    // the longest stem whose command is still run
    std::size_t longest_length;  // the length of that command
    std::string label;           // the second line printed
};

// The lengths follow from the fixed parts of each command. For TINTLO, "BMCONV ", ".MBM", " /c4"
// and ".BMP" make 19 characters, and two stems of 52 add 104, which gives 123. TINTHI's /c16 is
// one character longer and gives 124. PLAINCV has 16 fixed characters, so two stems of 54 also
// give 124.
const LengthLimit length_limits[] = {
    {tintlo, ".BMP", 52, 123, "to 16 colour image"},
    {tintmid, ".BMP", 52, 123, "to 256 colour image"},
    {greylvl, ".BMP", 53, 124, "to 16 Greyscale image"},
    {tinthi, ".BMP", 52, 124, "to 64K colour image"},
    {plaincv, ".BMP", 54, 124, "to"},
    {tintlo, ".MBM", 52, 123, "to"},
    {tintmid, ".MBM", 51, 124, "to"},
    {greylvl, ".MBM", 52, 123, "to"},
    {tinthi, ".MBM", 52, 123, "to"},
    {plaincv, ".MBM", 52, 123, "to"},
};

// Runs each row twice, with the longest stem that fits and with one more character. A changed
// option or fixed text moves the border, and both numbers of the row must then be worked out
// again.
TEST_F(Conversions, ACommandOfAtMost124CharactersRunsAndALongerOneIsRefused) {
    for (const LengthLimit& row : length_limits) {
        SCOPED_TRACE(std::string(row.program.module_name) + " " + row.extension);
        std::filesystem::remove(scratch + "/interpreter-calls");

        // The stem and extension are capitals already, so the expected lines below can use them as
        // they are.
        Outcome longest = run(row.program, {std::string(row.longest_stem, 'A') + row.extension});
        EXPECT_EQ(longest.exit_code, 0);
        std::vector<Call> calls = interpreter_calls();
        // This has to stop the test on failure, because the next check reads the first call.
        ASSERT_EQ(calls.size(), 1u);
        // The stem is in the command twice, so one more character adds two:
        // 124 is followed by 126 and 123 by 125, as the fixed texts make it.
        EXPECT_EQ(calls[0].at(1).size(), row.longest_length);

        // Clears the accepted call, so that the empty record at the end speaks for the refused run
        // alone.
        std::filesystem::remove(scratch + "/interpreter-calls");
        std::string stem(row.longest_stem + 1, 'A');
        Outcome refused = run(row.program, {stem + row.extension});
        EXPECT_EQ(refused.exit_code, 5);
        std::string other = row.extension == ".BMP" ? ".MBM" : ".BMP";
        // The refusal comes only after all three lines are printed, so they stand complete before
        // the report.
        EXPECT_EQ(split_report(refused.output, report_head(row.program)).before,
                  lines({"Converting " + stem + row.extension, row.label, stem + other}));
        EXPECT_TRUE(interpreter_calls().empty());
    }
}

// The interpreter splits words at tabs and runs of blanks, and BMCONV joins
// them again with single blanks: such a name would reach it as another name.
TEST_F(RefusedNames, TabsAndRunsOfBlanksAreRefusedAfterTheLinesWithNothingStarted) {
    struct Case {
        std::vector<std::string> arguments;
        std::string stem;  // as printed
        std::string_view extension, other, label;
    } cases[] = {
        {{"a\tb.bmp"}, "A\tB", ".BMP", ".MBM", "to 16 colour image"},
        {{"\tpic.bmp"}, "\tPIC", ".BMP", ".MBM", "to 16 colour image"},
        {{"x  y.bmp"}, "X  Y", ".BMP", ".MBM", "to 16 colour image"},
        {{"my   pic.mbm"}, "MY   PIC", ".MBM", ".BMP", "to"},
        {{"a", "\tb.mbm"}, "A \tB", ".MBM", ".BMP", "to"},
        {{"x", "", "y.bmp"}, "X  Y", ".BMP", ".MBM", "to 16 colour image"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.stem);
        std::filesystem::remove(scratch + "/interpreter-calls");
        Outcome outcome = run(tintlo, row.arguments);
        EXPECT_EQ(outcome.exit_code, 5);
        EXPECT_EQ(split_report(outcome.output, report_head(tintlo)).before,
                  lines({"Converting " + row.stem + std::string(row.extension), row.label,
                         row.stem + std::string(row.other)}));
        EXPECT_TRUE(interpreter_calls().empty());
    }
}

TEST_F(RefusedNames, AReportEndsADoubleConversionBeforeItsSecondStep) {
    // The same form of name without the bar goes on to a second "Converting" line, as the
    // x.mbm.bmp rows show. Here the output must stop after the first three lines.
    Outcome outcome = run(tintlo, {"a|b.mbm.bmp"});
    EXPECT_EQ(outcome.exit_code, 5);
    EXPECT_EQ(split_report(outcome.output, report_head(tintlo)).before,
              lines({"Converting A|B.MBM.BMP", "to 16 colour image", "A|B.MBM.MBM"}));
}

TEST_F(RefusedNames, TheReportPadsTheModuleNameAndNamesTheFailingCall) {
    // The heads in this test are written out and not built with report_head, so that the padding
    // is checked against fixed text: two blanks after TINTLO, one after GREYLVL.
    Report forward =
        split_report(run(tintlo, {"a|b.bmp"}).output, "Illegal function call in module TINTLO  ");
    Report reverse =
        split_report(run(tintlo, {"a|b.mbm"}).output, "Illegal function call in module TINTLO  ");
    Report forward_again =
        split_report(run(tintlo, {"a;b.bmp"}).output, "Illegal function call in module TINTLO  ");
    Outcome other_program = run(greylvl, {"a|b.bmp"});
    EXPECT_EQ(other_program.exit_code, 5);
    Report other_forward =
        split_report(other_program.output, "Illegal function call in module GREYLVL ");
    // The location depends on the direction and not on the refused character: "|" and ";" give the
    // same place going forward, while the reverse conversion gives another.
    EXPECT_EQ(forward.location, forward_again.location);
    EXPECT_NE(forward.location, reverse.location);
    // The five programs share the conversion routine, and so its places.
    EXPECT_EQ(other_forward.location, forward.location);
}

class ThroughTheShell : public ProgramTest {
  protected:
    ThroughTheShell() { remove_environment("COMSPEC"); }
};

TEST_F(ThroughTheShell, BmconvGetsTheWordsAsTheShellSplitsThem) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<Call> calls;
    } cases[] = {
        {{"pic.bmp"}, {{"PIC.MBM", "/c4PIC.BMP"}}},
        {{"my pic.bmp"}, {{"MY", "PIC.MBM", "/c4MY", "PIC.BMP"}}},
        {{"caf\xe9", "\x81\xff-_.,+=@%:/x.bmp"},
         {{"CAF\xe9", "\x81\xff-_.,+=@%:/X.MBM", "/c4CAF\xe9", "\x81\xff-_.,+=@%:/X.BMP"}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.arguments.back());
        std::filesystem::remove(scratch + "/bmconv-calls");
        EXPECT_EQ(run(tintlo, row.arguments).exit_code, 0);
        EXPECT_EQ(bmconv_calls(), row.calls);
    }
}

TEST_F(ThroughTheShell, OnlyAnEntryNamedCOMSPECInCapitalsCounts) {
    // Names are compared with their case, so neither entry replaces the other or brings COMSPEC
    // back. Each points to the recorder, so a program that took one of them would leave a call in
    // the interpreter's record.
    set_environment("comspec=" RECORDER_PATH);
    set_environment("COMSPECX=" RECORDER_PATH);
    EXPECT_EQ(run(tintlo, {"pic.bmp"}).exit_code, 0);
    EXPECT_TRUE(interpreter_calls().empty());
    EXPECT_EQ(bmconv_calls(), (std::vector<Call>{{"PIC.MBM", "/c4PIC.BMP"}}));
}

// The stand-in sends the signal to its whole process group, the program
// included: the child dies of it, the program carries on and reports it.
TEST_F(ExitStatus, IsOneHundredAndTwentyEightPlusTheSignalThatEndedTheChild) {
    for (int signal_number : {SIGPIPE}) {
        SCOPED_TRACE(signal_number);
        std::filesystem::remove(scratch + "/interpreter-calls");
        set_environment("RECORD_GROUP_SIGNAL=" + std::to_string(signal_number));
        Outcome outcome = run(tintlo, {"x.mbm.bmp"});
        EXPECT_EQ(outcome.exit_code, 128 + signal_number);
        EXPECT_EQ(interpreter_calls().size(), 2u);
    }
}

// Ctrl-C or Ctrl-\ on the terminal reaches the whole foreground group: the
// stand-in plays that by signalling its group. The program runs nothing more
// and ends by the same signal, so that a calling shell stops as well.
TEST_F(ExitStatus, AfterAnInterruptedCommandNothingMoreRunsAndTheProgramEndsByTheSignal) {
    for (int signal_number : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        std::filesystem::remove(scratch + "/interpreter-calls");
        set_environment("RECORD_GROUP_SIGNAL=" + std::to_string(signal_number));
        Outcome outcome = run(tintlo, {"x.mbm.bmp"});
        EXPECT_EQ(outcome.exit_code, -signal_number);
        EXPECT_EQ(outcome.output,
                  lines({"Converting X.MBM.BMP", "to 16 colour image", "X.MBM.MBM"}));
        EXPECT_EQ(interpreter_calls(),
                  (std::vector<Call>{interpreter_call("BMCONV X.MBM.MBM /c4X.MBM.BMP")}));
    }
}

}  // namespace
