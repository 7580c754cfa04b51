/*
 * Holds the state of one program run in file-level variables and hands the real work to the text
 * functions and the platform layer. start_runtime fills the module name and the two console flags,
 * which print_line, raise_runtime_error and end_program rely on, so it has to run first.
 * run_command either records a status or ends the program; its run-time errors go through
 * raise_runtime_error into end_program, which picks the exit status.
 */
#include "services.hpp"

#include "platform.hpp"
#include "text.hpp"

namespace {

std::string module_name;
bool input_is_console = false;
bool output_is_console = false;
// 0 means that no error was reported; another value takes precedence over first_failed_status in
// end_program.
int error_number = 0;
int first_failed_status = 0;

}  // namespace

void start_runtime(std::string_view name, int argc, char** argv) {
    module_name = name;
    platform::start(argc, argv);
    input_is_console = platform::input_is_console();
    output_is_console = platform::output_is_console();
}

std::string read_command_tail() { return normalise_tail(platform::raw_command_tail()); }

std::string unquote_name(std::string_view name) {
    return platform::removes_quotes_around_name() ? without_enclosing_quotes(name)
                                                  : std::string(name);
}

void print_line(std::string_view text) {
    // Both branches add the line end after the conversion: console_text would turn the LF into
    // '?', and redirected_text would put a second CR before it.
    if (output_is_console) {
        platform::write_output(console_text(text) + "\n");
    } else {
        platform::write_output(redirected_text(text) + "\r\n");
    }
}

void run_command(std::string_view command, CodePlace where) {
    if (command_is_refused(command, platform::interpreter_special_characters(),
                           platform::command_length_unit())) {
        raise_runtime_error(illegal_function_call, where);
    }
    std::string interpreter =
        find_interpreter(platform::environment(), platform::default_interpreter(),
                         platform::environment_ignores_case());
    platform::ChildOutcome outcome = platform::run_interpreter(interpreter, std::string(command));
    if (outcome.failure == platform::StartFailure::out_of_memory) {
        raise_runtime_error(out_of_memory, where);
    }
    if (outcome.failure == platform::StartFailure::other) {
        raise_runtime_error(illegal_function_call, where);
    }
    // The user stopped the command: nothing more is run.
    if (outcome.interrupted) platform::exit_as_interrupted(outcome);
    // Commands ending with 0, 2 and 3 leave 2 here, as a later failure does not replace the first.
    if (first_failed_status == 0) first_failed_status = outcome.status;
}

void raise_runtime_error(const RuntimeError& error, CodePlace where) {
    error_number = error.number;
    print_line("");
    print_line(report_line(error, module_name, location_code(where)));
    end_program();
}

void end_program() {
    if (error_number != 0) {
        // With either stream redirected there is no prompt and no wait, so the program ends
        // without a key press.
        if (input_is_console && output_is_console) {
            platform::write_output("\nHit any key to return to system");
            platform::wait_for_key();
            platform::write_output("\n");
        }
        platform::exit_process(error_number);
    }
    platform::exit_process(first_failed_status);
}
