// The five programs run as built, with standard input and output redirected,
// on either system: what they print, what they hand to the interpreter, and
// how they end. The tables of each system are in its own test file.
#include <filesystem>
#include <string>
#include <vector>

#include "shared_cases.hpp"

std::string lines(std::initializer_list<std::string_view> texts) {
    std::string bytes;
    for (std::string_view text : texts) (bytes += text) += "\r\n";
    return bytes;
}

std::string report_head(const Program& program) {
    std::string field(program.module_name);
    field.resize(8, ' ');
    return "Illegal function call in module " + field;
}

namespace {

TEST_F(Conversions, PrintTheLinesAndHandTheCommandToTheInterpreter) {
    for (const Conversion& row : conversions) {
        SCOPED_TRACE(std::string(row.program.module_name) + " with " +
                     (row.arguments.empty() ? "no arguments" : row.arguments[0]));
        std::filesystem::remove(scratch + "/interpreter-calls");
        Outcome outcome = run(row.program, row.arguments);
        EXPECT_EQ(outcome.output, row.output);
        std::vector<Call> expected;
        for (const std::string& command : row.commands)
            expected.push_back(interpreter_call(command));
        EXPECT_EQ(interpreter_calls(), expected);
        EXPECT_EQ(outcome.exit_code, 0);
    }
}

TEST_F(Conversions, TheChildWritesToTheSameOutputAfterTheLines) {
    set_environment("RECORD_SAY=" + child_line);
    EXPECT_EQ(run(plaincv, {"pic.bmp"}).output,
              lines({"Converting PIC.BMP", "to", "PIC.MBM"}) + child_line);
}

TEST_F(RefusedNames, TheInterpretersCharactersAreRefusedAfterTheLinesWithNothingStarted) {
    for (char c : interpreter_characters) {
        std::string name = std::string("A") + c + "B";
        SCOPED_TRACE("character " + std::to_string(static_cast<int>(c)));
        Outcome outcome = run(tintlo, {name + ".bmp"});
        EXPECT_EQ(outcome.exit_code, 5);
        // A line feed inside a line goes out as CR LF.
        std::string shown = c == '\n' ? "A\r\nB" : name;
        EXPECT_EQ(split_report(outcome.output, report_head(tintlo)).before,
                  lines({"Converting " + shown + ".BMP", "to 16 colour image", shown + ".MBM"}));
        EXPECT_TRUE(interpreter_calls().empty());
    }
}

TEST_F(Interpreter, OneThatCannotBeStartedIsAnIllegalFunctionCall) {
    for (const std::string& interpreter : interpreters_that_cannot_start(scratch)) {
        SCOPED_TRACE("COMSPEC=" + interpreter);
        set_environment("COMSPEC=" + interpreter);
        Outcome outcome = run(tintlo, {"pic.bmp"});
        EXPECT_EQ(outcome.exit_code, 5);
        EXPECT_EQ(split_report(outcome.output, report_head(tintlo)).before,
                  lines({"Converting PIC.BMP", "to 16 colour image", "PIC.MBM"}));
        EXPECT_TRUE(interpreter_calls().empty());
        EXPECT_TRUE(bmconv_calls().empty());
    }
}

TEST_F(ExitStatus, IsTheFirstFailingCommandsStatusPassedOnAsItIs) {
    for (const FailingStatus& row : failing_statuses) {
        SCOPED_TRACE(row.name + " " + row.statuses);
        std::filesystem::remove(scratch + "/interpreter-calls");
        set_environment("RECORD_EXIT=" + row.statuses);
        EXPECT_EQ(run(tintlo, {row.name}).exit_code, row.exit_code);
    }
}

TEST_F(ExitStatus, IsTheConvertersStatusThroughTheSystemsInterpreter) {
    if (std::optional<std::string> comspec = systems_interpreter())
        set_environment("COMSPEC=" + *comspec);
    else
        remove_environment("COMSPEC");
    set_environment("RECORD_EXIT=2");
    EXPECT_EQ(run(tinthi, {"pic.bmp"}).exit_code, 2);
    EXPECT_EQ(bmconv_calls().size(), 1u);
}

}  // namespace
