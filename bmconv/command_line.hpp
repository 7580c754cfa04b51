// The BMCONV command line, read into a plain record.
//
//   BMCONV TARGET.MBM [SWITCH]SOURCE.BMP ...
//   BMCONV /u SOURCE.MBM [SWITCH]TARGET.BMP ...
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

#include "pixels.hpp"
#include "png.hpp"

namespace bmconv {

// A command line that BMCONV cannot use; the message is one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A BMP file named on the command line, with the depth its switch asks for.
struct BitmapName {
    std::string name;
    std::optional<Depth> depth;
    friend bool operator==(const BitmapName&, const BitmapName&) = default;
};

enum class Action { help, pack, unpack };

struct CommandLine {
    Action action = Action::help;
    std::string mbm;                    // the MBM file: target of pack, source of unpack
    std::vector<BitmapName> bitmaps;    // sources of pack, targets of unpack, in order
    int png_level = png_default_level;  // zlib's level for PNG targets (--smallest)
};

// Whether a file or folder of this name exists (in any case).
using ExistsFn = std::function<bool(const std::string&)>;

// Reads the arguments (without the program's name). Throws UsageError for a
// command line that cannot be used, including an empty one.
CommandLine parse_command_line(std::span<const std::string> args, const ExistsFn& exists);

// The depth a switch stands for ("/c4", "/8", ...), letters in either case;
// nullopt when the text is not exactly a switch.
std::optional<Depth> depth_switch(std::string_view text);

// Whether a target's name ends in ".png" in any case: it is written as a PNG
// file, any other as a BMP file.
bool is_png_name(std::string_view name);

// The usage text, several lines, each ending in a newline.
std::string usage_text();

}  // namespace bmconv
