// Runs the built programs for the black-box tests: redirected, or on a
// pseudo-terminal, with an environment of the test's making and the recording
// stand-ins for the interpreter and BMCONV. One file runs them on POSIX
// systems, one on Windows, where there is no pseudo-terminal.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"

struct Program {
    std::string_view module_name;
    const char* path;
};

inline const Program tintlo{"TINTLO", TINTLO_PATH};
inline const Program tintmid{"TINTMID", TINTMID_PATH};
inline const Program greylvl{"GREYLVL", GREYLVL_PATH};
inline const Program tinthi{"TINTHI", TINTHI_PATH};
inline const Program plaincv{"PLAINCV", PLAINCV_PATH};

// How a run ended: the exit status, or minus the signal that killed it.
struct Outcome {
    std::string output;
    int exit_code;
};

// The arguments that one call of a stand-in received.
using Call = std::vector<std::string>;

using test_support::file_contents;

// Waits at most ten seconds for the program, which leads a process group of
// its own (see test_support::wait_for_end); the exit status, or minus the
// signal that ended it.
int wait_for_exit(pid_t pid);

// Checks that the text ends in the run-time error report of the given module
// and error, in redirected form, and returns the text before the report and
// the location code in it.
struct Report {
    std::string before;
    std::string location;
};
Report split_report(const std::string& output, std::string_view report_head);

// A scratch folder per test, the environment the program gets, and where the
// stand-ins record their calls. By default COMSPEC names the recording
// interpreter and PATH starts with the folder of the stand-in BMCONV.
class ProgramTest : public testing::Test {
  protected:
    ProgramTest();
    ~ProgramTest() override;

    // Adds the "NAME=value" entry, replacing one of the same name.
    void set_environment(const std::string& entry);
    void remove_environment(std::string_view name);

    // Runs with standard input from /dev/null (NUL) and standard output to a
    // file. On Windows the arguments are joined with blanks into the command
    // line, as typed, quotes and all.
    Outcome run(const Program& program, const std::vector<std::string>& arguments);

    std::vector<Call> interpreter_calls() const;
    std::vector<Call> bmconv_calls() const;

    std::string scratch;
    std::vector<std::string> environment;
};

// A program running on a pseudo-terminal: standard input and output are the
// terminal unless a test redirects one of them.
struct TerminalOptions {
    std::string typed_before_start;  // written to the terminal before the program starts
    bool input_from_null = false;    // standard input from /dev/null
    std::string output_file;         // standard output to this file, when not empty
};

class TerminalRun {
  public:
    TerminalRun(const Program& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, const TerminalOptions& options);
    ~TerminalRun();

    // Reads what the terminal shows until the text appears; false after a
    // timeout of ten seconds.
    bool read_until(std::string_view text);
    // Watches for the given time; true when the program is still running.
    bool still_running_after(int milliseconds);
    void type(std::string_view keys);
    // Sends the signal to the program alone.
    void send_signal(int signal_number);
    // The terminal's local modes (ECHO, ICANON, ISIG...) as they stand now.
    unsigned local_modes() const;
    // Waits at most ten seconds for the program to switch echo off.
    bool wait_for_echo_off();
    // Reads the rest of the output and waits for the end; returns exit_code.
    int finish();

    std::string shown;  // everything the terminal showed so far

  private:
    // 1 after reading, 0 after the timeout, -1 once the terminal is closed.
    int read_some(int timeout_milliseconds);
    pid_t pid = -1;
    int master = -1;
};
