// The five programs' handling of their command tail: from the raw tail to
// the lines printed and the commands handed to the interpreter, with the
// run-time services replaced by recording ones (nothing is started).
//
// Input: the first byte picks the program, the rest is the raw tail.
// Checks: a conversion prints its three lines before its command; every
// command that would be run reaches BMCONV, through the shell's splitting and
// BMCONV's joining of words, as the names that the lines print; a refused
// command ends the run.
#include <string>
#include <string_view>
#include <vector>

#include "conversion.hpp"
#include "fuzz_target.hpp"
#include "platform.hpp"
#include "services.hpp"
#include "text.hpp"

namespace {

struct Ended {
    int status;
};

std::string raw_tail;
std::vector<std::string> printed;
std::vector<std::string> commands;  // those that passed the checks
std::vector<std::size_t> lines_before_command;

const ConversionProfile* const profiles[] = {&tintlo_profile, &tintmid_profile, &greylvl_profile,
                                             &tinthi_profile, &plaincv_profile};

// What a POSIX shell takes as other than part of a word, written from the
// shell's grammar: operators, quoting, expansion, globbing, comments, tilde.
constexpr std::string_view shell_significant = "|&;<>()$`\\\"'\t\n*?[#~";

std::vector<std::string> shell_words(const std::string& command) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t blank; (blank = command.find(' ', start)) != std::string::npos;
         start = blank + 1) {
        if (blank > start) words.push_back(command.substr(start, blank - start));
    }
    if (start < command.size()) words.push_back(command.substr(start));
    return words;
}

std::string joined_with_blanks(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

}  // namespace

// The recording run-time services.
void start_runtime(std::string_view, int, char**) {}
std::string read_command_tail() { return normalise_tail(raw_tail); }
void print_line(std::string_view text) { printed.emplace_back(text); }
void run_command(std::string_view command, CodePlace where) {
    lines_before_command.push_back(printed.size());
    if (command_is_refused(command, platform::interpreter_special_characters()))
        raise_runtime_error(illegal_function_call, where);
    commands.emplace_back(command);
}
void raise_runtime_error(const RuntimeError& error, CodePlace) { throw Ended{error.number}; }
void end_program() { throw Ended{0}; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ConversionProfile& profile = *profiles[data[0] % 5];
    raw_tail.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    printed.clear();
    commands.clear();
    lines_before_command.clear();
    int status = 0;
    try {
        run_conversion(profile);
    } catch (const Ended& ended) {
        status = ended.status;
    }

    // Three lines before each command, none after the last one.
    FUZZ_CHECK(lines_before_command.size() <= 2);
    FUZZ_CHECK(printed.size() == 3 * lines_before_command.size());
    for (std::size_t i = 0; i < lines_before_command.size(); ++i)
        FUZZ_CHECK(lines_before_command[i] == 3 * (i + 1));
    // A refused command ends the run with status 5 and is the last one.
    FUZZ_CHECK(status == 0 || status == 5);
    FUZZ_CHECK((status == 5) == (commands.size() < lines_before_command.size()));

    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string& command = commands[i];
        FUZZ_CHECK(command.size() <= 124);
        FUZZ_CHECK(command.find_first_of(shell_significant) == std::string::npos);
        // The shell's words, joined with single blanks as BMCONV joins them,
        // give back the command: no name is changed on the way.
        FUZZ_CHECK(joined_with_blanks(shell_words(command)) == command);
        // The command names the files that the lines name.
        const std::string& from = printed[3 * i];
        const std::string& to = printed[3 * i + 2];
        FUZZ_CHECK(from.starts_with("Converting "));
        std::string source = from.substr(std::string_view("Converting ").size());
        FUZZ_CHECK(
            command.starts_with(source.ends_with(".BMP") ? "BMCONV " + to : "BMCONV /u " + source));
        FUZZ_CHECK(command.ends_with(source.ends_with(".BMP") ? source : to));
    }
    return 0;
}

std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    for (char program = 0; program < 5; ++program) {
        for (std::string tail : {" pic.bmp  ", "Pic.Mbm", "x.mbm.bmp", "my pic.bmp", ".bmp",
                                 "c:\\art\\pic.bmp", "/1990/pic.mbm", "a|b.bmp", "pic.gif"}) {
            seeds.push_back(program + tail);
        }
    }
    seeds.push_back(std::string(1, 2) + std::string(53, 'A') + ".BMP");
    return seeds;
}
