// The programs on a pseudo-terminal: console lines, the report and the key
// prompt, and what changes when standard input or output is redirected.
#include <signal.h>
#include <termios.h>

#include <string>

#include "harness.hpp"

namespace {

constexpr std::string_view report_start =
    "\r\nIllegal function call in module TINTLO   at address ";
constexpr std::string_view prompt = "\r\nHit any key to return to system";

class OnTheTerminal : public ProgramTest {};

TEST_F(OnTheTerminal, LinesEndPlainlyAndControlCharactersShowAsQuestionMarks) {
    TerminalRun program(tintlo,
                        {"p\x1b"
                         "cx\x07.bmp"},
                        environment, {});
    EXPECT_EQ(program.finish(), 0);
    // The terminal turns each plain line end into CR LF.
    EXPECT_EQ(program.shown, "Converting P?CX?.BMP\r\nto 16 colour image\r\nP?CX?.MBM\r\n");
    // The interpreter still gets the bytes as they were.
    EXPECT_EQ(interpreter_calls(), (std::vector<Call>{{"-c",
                                                       "BMCONV P\x1b"
                                                       "CX\x07.MBM /c4P\x1b"
                                                       "CX\x07.BMP"}}));
}

TEST_F(OnTheTerminal, AReportPromptsAndWaitsForAKeyTypedAfterThePrompt) {
    TerminalOptions options;
    options.typed_before_start = "q";
    TerminalRun program(tintlo, {"a|b.bmp"}, environment, options);
    ASSERT_TRUE(program.read_until(prompt)) << program.shown;
    EXPECT_TRUE(program.still_running_after(600)) << "the key typed before the prompt ended it";
    program.type("x");
    EXPECT_EQ(program.finish(), 5);

    // The terminal echoes the key typed before the start, and may hold that
    // echo back until the program's next write; it is the terminal's doing,
    // so it is taken out wherever it landed ("q" is in none of the texts).
    std::string shown = program.shown;
    if (std::size_t echo = shown.find('q'); echo != std::string::npos) shown.erase(echo, 1);

    std::string expected_lines = "Converting A|B.BMP\r\nto 16 colour image\r\nA|B.MBM\r\n";
    std::size_t lines_at = shown.find(expected_lines);
    ASSERT_NE(lines_at, std::string::npos) << shown;
    std::string rest = shown.substr(lines_at + expected_lines.size());
    ASSERT_TRUE(rest.starts_with(report_start)) << rest;
    rest.erase(0, report_start.size() + std::string_view("XXXX:XXXX").size());
    // The key after the prompt is not echoed; a line end follows it.
    EXPECT_EQ(rest, "\r\n" + std::string(prompt) + "\r\n");
    EXPECT_TRUE(interpreter_calls().empty());
}

TEST_F(OnTheTerminal, WithOutputRedirectedTheReportGoesThereWithoutPromptOrWait) {
    TerminalOptions options;
    options.output_file = scratch + "/output";
    TerminalRun program(tintlo, {"a|b.bmp"}, environment, options);
    EXPECT_EQ(program.finish(), 5);
    EXPECT_EQ(program.shown, "");
    EXPECT_EQ(
        split_report(file_contents(options.output_file), "Illegal function call in module TINTLO  ")
            .before,
        "Converting A|B.BMP\r\nto 16 colour image\r\nA|B.MBM\r\n");
}

TEST_F(OnTheTerminal, WithOnlyInputRedirectedTheReportShowsWithoutPrompt) {
    TerminalOptions options;
    options.input_from_null = true;
    TerminalRun program(tintlo, {"a|b.bmp"}, environment, options);
    EXPECT_EQ(program.finish(), 5);
    ASSERT_TRUE(program.shown.starts_with(
        "Converting A|B.BMP\r\nto 16 colour image\r\nA|B.MBM\r\n" + std::string(report_start)))
        << program.shown;
    EXPECT_TRUE(program.shown.ends_with("\r\n")) << program.shown;
    EXPECT_EQ(program.shown.find("Hit any key"), std::string::npos);
}

// A signal from outside that ends the program at the key prompt leaves the
// terminal as the program found it: echo, line editing and Ctrl-C working.
TEST_F(OnTheTerminal, ASignalThatEndsTheProgramAtTheKeyPromptRestoresTheTerminal) {
    for (int signal_number : {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        TerminalRun program(tintlo, {"a|b.bmp"}, environment, {});
        ASSERT_TRUE(program.read_until(prompt)) << program.shown;
        unsigned before = program.local_modes();
        ASSERT_TRUE(program.wait_for_echo_off());
        program.send_signal(signal_number);
        EXPECT_EQ(program.finish(), -signal_number);
        EXPECT_EQ(program.local_modes() & (ECHO | ICANON | ISIG), before & (ECHO | ICANON | ISIG));
    }
}

}  // namespace
