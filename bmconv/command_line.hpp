// The BMCONV command line, read into a plain record.
//
//   BMCONV [OPTION ...] TARGET.MBM [SWITCH]PICTURE ...
//   BMCONV [OPTION ...] /u [OPTION ...] SOURCE.MBM [SWITCH]TARGET.BMP ...
//   BMCONV --list SOURCE.MBM ...
//
// Options are long ones in lower case (--compress) and come before the MBM
// file, where no path can be mistaken for them; "--" ends them. They are one
// table in command_line.cpp: spelling, what each sets, the actions it goes
// with and its help.
//
// Names may arrive split into words (a name with blanks handed unquoted to the
// shell), so words are joined back where that gives a name with the expected
// extension. Which reading of a word is meant can depend on which files exist;
// the caller passes that question in, so that parsing stays a pure function.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files/png.hpp"
#include "pixels/pixels.hpp"

namespace bmconv {

using mbm::ColourKind;
using mbm::Depth;

// A command line that BMCONV cannot use; the message is one line. With
// show_usage the usage text follows it (an option BMCONV does not know).
struct UsageError : std::runtime_error {
    explicit UsageError(const std::string& message, bool show_usage = false)
        : std::runtime_error(message), show_usage(show_usage) {}
    bool show_usage;
};

// A BMP file named on the command line, with the depth its switch asks for.
struct BitmapName {
    std::string name;
    std::optional<Depth> depth;
    friend bool operator==(const BitmapName&, const BitmapName&) = default;
};

enum class Action { help, version, list, pack, unpack };

// --mask: none, a 1-bit mask after each picture, or an 8-bit one (--mask=8).
// When unpacking, any of the two reads the bitmaps as pairs.
enum class Mask { none, one_bit, eight_bit };

struct CommandLine {
    Action action = Action::help;
    std::string mbm;                  // the MBM file: target of pack, source of unpack
    std::vector<std::string> listed;  // the MBM files of --list, in order
    std::vector<BitmapName> bitmaps;  // sources of pack, targets of unpack, in order
    bool compress = false;            // --compress: run-length compressed bitmaps
    Mask mask = Mask::none;
    bool dither = false;                     // --dither: colour errors spread to the neighbours
    int png_level = mbm::png_default_level;  // zlib's level for PNG targets (--smallest)
    std::string header;    // --header=FILE.h: a C header of the bitmaps' numbers, when packing
    bool each = false;     // --each: every bitmap of the MBM file, numbered after the one target
    bool quiet = false;    // --quiet: no progress line at a terminal
    std::string arg_file;  // --arg-file=FILE: the words after the options, one a line of FILE
    friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// Whether a file or folder of this name exists (in any case).
using ExistsFn = std::function<bool(const std::string&)>;

// The words of the argument file of --arg-file=FILE; throws UsageError when
// it cannot be read or holds no text (see arg_file.hpp).
using ArgFileFn = std::function<std::vector<std::string>(const std::string& name)>;

// Reads the arguments (without the program's name). Throws UsageError for a
// command line that cannot be used, including an empty one. Without
// read_arg_file, --arg-file is refused.
CommandLine parse_command_line(std::span<const std::string> args, const ExistsFn& exists,
                               const ArgFileFn& read_arg_file = nullptr);

// The depth a switch stands for ("/c4", "/8", ...), letters in either case;
// nullopt when the text is not exactly a switch.
std::optional<Depth> depth_switch(std::string_view text);

// Whether a target's name ends in ".png" in any case: it is written as a PNG
// file, any other as a BMP file.
bool is_png_name(std::string_view name);

// The usage text, several lines, each ending in a newline.
std::string usage_text();

// What --version prints: one line, ending in a newline.
std::string version_text();

}  // namespace bmconv
