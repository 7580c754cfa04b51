// --arg-file=FILE: the words of a command line after its options, one a
// line, as a build system writes a list of sources that no command line
// could hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bmconv {

// The most an argument file may hold: room for a million long names, and
// little enough to refuse a picture named by mistake before reading it all.
inline constexpr std::size_t arg_file_limit = 64u << 20;

// The words of an argument file's text: each line one word as it stands
// (blanks and all), a CR before the line's end dropped, blank lines skipped,
// a UTF-8 byte-order mark at the start dropped. Throws UsageError naming
// `name` for text that is no list of names: a NUL or another control
// character than a tab (the line is given), or more than arg_file_limit bytes.
std::vector<std::string> arg_file_words(std::string_view text, const std::string& name);

// Reads the argument file `name`, standard input for "-", into its words.
// Throws UsageError naming the file and the system's reason when it cannot
// be read.
std::vector<std::string> read_arg_file(const std::string& name);

}  // namespace bmconv
