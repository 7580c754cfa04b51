#include "command_line.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "file_names.hpp"
#include "files/picture_source.hpp"

namespace bmconv {
namespace {

struct Switch {
    std::string_view text;  // in lower case
    Depth depth;
};

// No switch is the start of another, so at most one can start an argument.
constexpr Switch switches[] = {
    {"/1", {1, ColourKind::grey}},      {"/2", {2, ColourKind::grey}},
    {"/4", {4, ColourKind::grey}},      {"/8", {8, ColourKind::grey}},
    {"/c4", {4, ColourKind::colour}},   {"/c8", {8, ColourKind::colour}},
    {"/c12", {12, ColourKind::colour}}, {"/c16", {16, ColourKind::colour}},
    {"/c24", {24, ColourKind::colour}}, {"/c32", {32, ColourKind::colour_alpha}},
};

// The endings that close a name split into words: of the MBM file, and of
// the pictures unpacked. Those of the pictures packed come from the source
// table of the format library.
using Extensions = std::span<const std::string_view>;
constexpr std::string_view mbm_extensions[] = {".MBM"};
constexpr std::string_view bmp_extension = ".BMP";
constexpr std::string_view png_extension = ".PNG";
constexpr std::string_view target_extensions[] = {bmp_extension, png_extension};

Extensions source_extensions() {
    static const std::vector<std::string_view> endings = [] {
        std::vector<std::string_view> all;
        for (const mbm::PictureFormat& format : mbm::picture_formats())
            all.insert(all.end(), format.endings.begin(), format.endings.end());
        return all;
    }();
    return endings;
}

bool ends_with_ignoring_case(std::string_view name, std::string_view ending) {
    return name.size() >= ending.size() &&
           same_ignoring_case(name.substr(name.size() - ending.size()), ending);
}

bool ends_with_any(std::string_view name, Extensions endings) {
    for (std::string_view ending : endings)
        if (ends_with_ignoring_case(name, ending)) return true;
    return false;
}

const Switch* leading_switch(std::string_view arg) {
    for (const Switch& s : switches)
        if (same_ignoring_case(arg.substr(0, s.text.size()), s.text)) return &s;
    return nullptr;
}

// "/c5", "/3", "/c10": the start of an argument that looks like a depth switch
// but is none; empty when the argument does not look like one.
std::string_view switch_lookalike(std::string_view arg) {
    std::size_t i = 1;
    if (arg.size() > 1 && (arg[1] == 'c' || arg[1] == 'C')) i = 2;
    std::size_t digits = i;
    while (digits < arg.size() && arg[digits] >= '0' && arg[digits] <= '9') ++digits;
    if (arg.empty() || arg[0] != '/' || digits == i) return {};
    return arg.substr(0, digits);
}

std::string first_component(const std::string& path) { return path.substr(0, path.find('/', 1)); }

struct Words {
    std::span<const std::string> args;
    const ExistsFn& exists;
    // Words of a command line are joined back into names that the shell
    // split; those of an argument file are names as they stand.
    bool join = true;
};

// A name read from one or more words, and how many words it took.
struct Joined {
    std::string name;
    std::size_t words;
};

// Joins `first` (the first word, less any switch) with the words from `next`
// on, one space between them, while the name so far neither ends in one of the
// extensions nor exists, and keeps the join only if it ends in one.
// A later word that starts like a switch is joined too: the shell splits
// "MY /C4X.BMP" into "MY" and "/C4X.BMP".
Joined join_words(const Words& in, std::string first, std::size_t next, Extensions ext) {
    if (!in.join || ends_with_any(first, ext) || in.exists(first)) return {first, 1};
    std::string name = first;
    for (std::size_t k = next; k < in.args.size(); ++k) {
        name += ' ';
        name += in.args[k];
        if (ends_with_any(name, ext)) return {name, k - next + 2};
        if (in.exists(name)) break;
    }
    return {first, 1};
}

struct Reading {
    BitmapName bitmap;
    std::size_t words;
};

// Where a name stands, which decides how a word that starts like a switch is
// read.
enum class Place { mbm, source, target };

Reading read_name(const Words& in, std::size_t at, Extensions ext, Place place);

// Refuses a word that looks like a switch but is none ("/c5x.bmp"), unless it
// is the start of a path that exists.
void check_no_lookalike(const Words& in, const std::string& arg, const std::string& whole_name) {
    std::string_view lookalike = switch_lookalike(arg);
    if (!lookalike.empty() && !in.exists(whole_name) && !in.exists(first_component(whole_name)))
        throw UsageError("unknown switch " + std::string(lookalike));
}

// How strongly the files on disk speak for reading a word as this name: 2
// when the file exists; for a target, which need not exist yet, 1 when the
// folder that would hold it does.
int evidence_for(const Words& in, const std::string& name, Place place) {
    if (in.exists(name)) return 2;
    if (place != Place::target) return 0;
    std::size_t slash = name.rfind('/');
    return slash == std::string::npos || slash == 0 || in.exists(name.substr(0, slash)) ? 1 : 0;
}

// Reads a switch standing alone at word `at` as that switch for the name that
// follows it, which may not bring a switch of its own.
Reading read_after_switch(const Words& in, std::size_t at, Extensions ext, const Switch& s,
                          Place place) {
    const std::string& arg = in.args[at];
    if (at + 1 == in.args.size()) throw UsageError(arg + ": a switch with no file name after it");
    Reading next = read_name(in, at + 1, ext, place);
    if (next.bitmap.depth) throw UsageError(arg + ": two switches for one file");
    return {{next.bitmap.name, s.depth}, next.words + 1};
}

// Reads the name that starts at word `at`. Before the MBM file no switch may
// stand, so a word there that starts like one is a path. Elsewhere a word
// that starts with a switch is read as switch plus name, unless the files on
// disk speak more strongly for the whole word (see evidence_for); a switch
// standing alone applies to the name that follows it.
Reading read_name(const Words& in, std::size_t at, Extensions ext, Place place) {
    const std::string& arg = in.args[at];
    Joined whole = join_words(in, arg, at + 1, ext);
    Reading as_path{{whole.name, std::nullopt}, whole.words};

    const Switch* s = leading_switch(arg);
    bool stands_alone = s && arg.size() == s->text.size();
    if (place == Place::mbm) {
        if (stands_alone && !in.exists(whole.name))
            throw UsageError(arg + ": a switch cannot stand before the MBM file");
        return as_path;
    }
    if (!s) {
        check_no_lookalike(in, arg, whole.name);
        return as_path;
    }
    if (stands_alone)
        return in.exists(whole.name) ? as_path : read_after_switch(in, at, ext, *s, place);

    // The switch reading is weighed first, so that the whole word, a path
    // from the root, is looked up only when the name after the switch is
    // missing.
    Joined rest = join_words(in, arg.substr(s->text.size()), at + 1, ext);
    int for_switch = evidence_for(in, rest.name, place);
    if (for_switch < 2 && evidence_for(in, whole.name, place) > for_switch) return as_path;
    return {{rest.name, s->depth}, rest.words};
}

// What an option sets in the command line.
enum class Field { action, compress, mask, dither, png_level, each, quiet, header, arg_file };

// The actions an option goes with, one bit each.
constexpr unsigned for_pack = 1, for_unpack = 2, for_list = 4;
constexpr unsigned for_all = for_pack | for_unpack | for_list;

// An option: how it is spelt, what it sets, what it goes with and its lines
// of the usage text. Two options that set one field to different values
// cannot go together. An option that takes a file name is spelt up to its
// "=", the name glued after it, and is given once.
struct Option {
    std::string_view spelling;  // in lower case, as it must be given
    std::string_view alias;     // another spelling, or empty
    Field field;
    int value;                         // what it sets the field to
    unsigned goes_with;                // the actions it goes with
    std::string_view purpose;          // what it is for, when it goes with too few actions
    std::string_view help;             // its lines of the usage text ('\n' between them), or none
    std::string_view value_name = {};  // what the usage text calls its file name, if it takes one
};

constexpr Option options[] = {
    {"/u", "/U", Field::action, static_cast<int>(Action::unpack), for_unpack, "", ""},
    {"--compress", "", Field::compress, 1, for_pack, "packing",
     "run-length compress each bitmap that gets smaller so"},
    {"--mask", "", Field::mask, static_cast<int>(Mask::one_bit), for_pack | for_unpack,
     "packing and /u",
     "follow each picture by a 1-bit mask of its alpha;\n"
     "with /u, read bitmaps as picture and mask pairs and\n"
     "write each pair as one picture with alpha"},
    {"--mask=8", "", Field::mask, static_cast<int>(Mask::eight_bit), for_pack | for_unpack,
     "packing and /u", "the same with 256-level masks"},
    {"--dither", "", Field::dither, 1, for_pack, "packing",
     "spread each pixel's error over its neighbours under\n"
     "/1 /2 /4 /c4 /c8 /c12 /c16, so that photos keep shades"},
    {"--list", "", Field::action, static_cast<int>(Action::list), for_list, "",
     "print one line for each bitmap of each MBM file named"},
    {"--smallest", "", Field::png_level, mbm::png_smallest_level, for_unpack,
     "the PNG targets of /u", "with /u, the smallest PNG files, at much more time"},
    {"--each", "", Field::each, 1, for_unpack, "/u",
     "with /u and one target, write every bitmap, numbered:\n"
     "ICON.PNG gives ICON-1.PNG, ICON-2.PNG, ..."},
    {"--header=", "", Field::header, 1, for_pack, "packing",
     "write a C header that names each bitmap's number", "FILE.h"},
    {"--arg-file=", "", Field::arg_file, 1, for_all, "",
     "read the words after the options from FILE, one a\n"
     "line (- for standard input)",
     "FILE"},
    {"--quiet", "", Field::quiet, 1, for_all, "", "show no progress at a terminal"},
    {"--help", "-h", Field::action, static_cast<int>(Action::help), for_all, "", "print this text"},
    {"--version", "", Field::action, static_cast<int>(Action::version), for_all, "",
     "print the version"},
};

unsigned bit_of(Action action) {
    switch (action) {
        case Action::pack:
            return for_pack;
        case Action::unpack:
            return for_unpack;
        case Action::list:
            return for_list;
        default:
            return for_all;
    }
}

// How an action is named in a message.
std::string_view action_word(Action action) {
    return action == Action::unpack ? "/u" : action == Action::list ? "--list" : "packing";
}

void set(CommandLine& line, const Option& option, std::string_view value) {
    switch (option.field) {
        case Field::action:
            line.action = static_cast<Action>(option.value);
            return;
        case Field::compress:
            line.compress = option.value != 0;
            return;
        case Field::mask:
            line.mask = static_cast<Mask>(option.value);
            return;
        case Field::dither:
            line.dither = option.value != 0;
            return;
        case Field::png_level:
            line.png_level = option.value;
            return;
        case Field::each:
            line.each = true;
            return;
        case Field::quiet:
            line.quiet = true;
            return;
        case Field::header:
            line.header = value;
            return;
        case Field::arg_file:
            line.arg_file = value;
            return;
    }
}

bool takes_name(const Option& option) { return !option.value_name.empty(); }

const Option* option_spelt(std::string_view word) {
    for (const Option& option : options)
        if (word == option.spelling || (!option.alias.empty() && word == option.alias) ||
            (takes_name(option) && word.starts_with(option.spelling)))
            return &option;
    return nullptr;
}

// The right spelling of an option that `word` spells in another case, or
// empty when it spells none.
std::string_view option_in_other_case(std::string_view word) {
    for (const Option& option : options) {
        if (same_ignoring_case(word, option.spelling)) return option.spelling;
        if (!option.alias.empty() && same_ignoring_case(word, option.alias)) return option.alias;
    }
    return {};
}

// Whether a word is read as an option where options stand: one in the table,
// or "--", which ends them.
bool is_option_word(std::string_view word) { return word == "--" || option_spelt(word); }

// "-v", "-Q": a word of one dash and letters, the form of a short option.
bool looks_like_short_option(std::string_view word) {
    if (word.size() < 2 || word[0] != '-') return false;
    for (char c : word.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

bool is_help(std::string_view arg) { return arg == "/?" || arg == "/h" || arg == "/H"; }

bool has_lower_case(std::string_view word) {
    for (char c : word)
        if (c >= 'a' && c <= 'z') return true;
    return false;
}

// Whether the words from `at` on are a command line as the five programs
// compose it: "STEM.MBM", then "STEM.BMP" with or without a switch glued to
// its front, the stem the same in both and split into words alike.
bool composed_by_the_programs(const Words& in, std::size_t at) {
    std::string stem;
    for (std::size_t k = at; k < in.args.size(); ++k) {
        if (k > at) stem += ' ';
        stem += in.args[k];
        if (!stem.ends_with(mbm_extensions[0])) continue;
        std::string picture;
        for (std::size_t j = k + 1; j < in.args.size(); ++j)
            picture += (j > k + 1 ? " " : "") + in.args[j];
        if (const Switch* s = leading_switch(picture)) picture.erase(0, s->text.size());
        std::string_view name = std::string_view(stem).substr(0, stem.size() - 4);
        if (picture.size() == name.size() + bmp_extension.size() && picture.starts_with(name) &&
            picture.ends_with(bmp_extension))
            return true;
    }
    return false;
}

// Whether word `at`, which starts with a dash and is no option, starts the
// MBM file: when it ends in .MBM; when the line is one the five programs
// compose; or when it and the words after it join into such a name and it
// is in capitals, as the five programs write the names they compose ("--MY
// PIC.MBM" arrives as two words). Options are in small letters, so a
// mistyped one is never taken for a file; an option in capitals outside
// what the programs compose is refused with its right spelling.
bool starts_mbm_name(const Words& in, std::size_t at) {
    const std::string& word = in.args[at];
    if (ends_with_any(word, mbm_extensions) || composed_by_the_programs(in, at)) return true;
    std::string_view right = option_in_other_case(word);
    if (!right.empty()) throw UsageError("options are lower case: " + std::string(right));
    return !has_lower_case(word) && join_words(in, word, at + 1, mbm_extensions).words > 1;
}

// The options given, in order, for the checks of what goes together.
using Given = std::vector<const Option*>;

bool asks_for_text(const Option& option) {
    return option.field == Field::action && (option.value == static_cast<int>(Action::help) ||
                                             option.value == static_cast<int>(Action::version));
}

// Takes an option given as `word`. Help and the version go with anything
// before them.
void give(CommandLine& line, Given& given, const Option& option, std::string_view word) {
    std::string_view value = takes_name(option) ? word.substr(option.spelling.size()) : "";
    std::string spelling(option.spelling);
    if (takes_name(option) && value.empty())
        throw UsageError(spelling + " needs a file name after its =: " + spelling +
                         std::string(option.value_name));
    for (const Option* earlier : given) {
        if (earlier == &option && takes_name(option))
            throw UsageError(spelling + " can be given once");
        if (!asks_for_text(option) && earlier->field == option.field &&
            earlier->value != option.value)
            throw UsageError(std::string(earlier->spelling) + " and " + spelling +
                             " cannot go together");
    }
    given.push_back(&option);
    set(line, option, value);
}

// Reads the options, and /u among them, from the first word on; returns the
// word where the MBM file starts. Help and the version end the reading.
std::size_t read_options(const Words& in, CommandLine& line, Given& given) {
    std::size_t at = 0;
    for (; at < in.args.size(); ++at) {
        const std::string& arg = in.args[at];
        if (arg == "--") {
            ++at;
            const Option* unpack = at < in.args.size() ? option_spelt(in.args[at]) : nullptr;
            if (unpack && unpack->field == Field::action &&
                unpack->value == static_cast<int>(Action::unpack)) {
                give(line, given, *unpack, in.args[at]);
                ++at;
            }
            return at;
        }
        if (const Option* option = option_spelt(arg)) {
            give(line, given, *option, arg);
            if (asks_for_text(*option)) return at;
            continue;
        }
        if (!arg.starts_with('-') || starts_mbm_name(in, at)) return at;
        if (arg.starts_with("--") || looks_like_short_option(arg))
            throw UsageError("unknown option " + arg, true);
        return at;
    }
    return at;
}

// Refuses an option given that the action has no use for.
void check_options(const CommandLine& line, const Given& given) {
    for (const Option* option : given)
        if ((option->goes_with & bit_of(line.action)) == 0)
            throw UsageError(std::string(option->spelling) + " is for " +
                             std::string(option->purpose) + ", not for " +
                             std::string(action_word(line.action)));
}

// Refuses a target that is spelt as an option: an option misplaced after
// the MBM file would otherwise name a file to write.
void check_targets(std::span<const std::string> words) {
    for (const std::string& word : words)
        if (is_option_word(word))
            throw UsageError(word + ": options go before /u (write ./" + word +
                             " for a file of that name)");
}

}  // namespace

bool is_png_name(std::string_view name) { return ends_with_ignoring_case(name, png_extension); }

std::optional<Depth> depth_switch(std::string_view text) {
    const Switch* s = leading_switch(text);
    if (!s || s->text.size() != text.size()) return std::nullopt;
    return s->depth;
}

CommandLine parse_command_line(std::span<const std::string> args, const ExistsFn& exists,
                               const ArgFileFn& read_arg_file) {
    CommandLine line;
    if (args.empty()) throw UsageError("no file named");
    if (is_help(args[0])) return line;

    Words in{args, exists};
    line.action = Action::pack;
    Given given;
    std::size_t at = read_options(in, line, given);
    if (line.action == Action::help || line.action == Action::version) return line;
    // The words of an argument file stand where the words after the options
    // would, each a name as it is.
    std::vector<std::string> with_file;
    if (!line.arg_file.empty()) {
        if (at != args.size())
            throw UsageError("--arg-file gives the words after the options: " + args[at] +
                             " cannot follow them on the command line");
        if (!read_arg_file) throw UsageError("--arg-file cannot be read here");
        with_file.assign(args.begin(), args.end());
        for (std::string& word : read_arg_file(line.arg_file)) with_file.push_back(std::move(word));
        args = with_file;
        in.args = args;
        in.join = false;
    }
    if (at == args.size()) throw UsageError("no MBM file named");
    check_options(line, given);

    if (line.action == Action::list) {
        while (at < args.size()) {
            Reading mbm = read_name(in, at, mbm_extensions, Place::mbm);
            line.listed.push_back(mbm.bitmap.name);
            at += mbm.words;
        }
        return line;
    }
    Reading mbm = read_name(in, at, mbm_extensions, Place::mbm);
    line.mbm = mbm.bitmap.name;
    at += mbm.words;
    if (at == args.size()) throw UsageError("no picture named after " + line.mbm);

    if (line.action == Action::unpack) check_targets(args.subspan(at));
    Extensions ext = line.action == Action::unpack ? target_extensions : source_extensions();
    Place place = line.action == Action::unpack ? Place::target : Place::source;
    while (at < args.size()) {
        Reading bitmap = read_name(in, at, ext, place);
        line.bitmaps.push_back(bitmap.bitmap);
        at += bitmap.words;
    }
    if (line.each && line.bitmaps.size() != 1)
        throw UsageError("--each takes one target name, which it numbers, not " +
                         std::to_string(line.bitmaps.size()));
    constexpr Depth with_alpha{32, ColourKind::colour_alpha};
    if (line.action == Action::unpack && line.mask != Mask::none)
        for (const BitmapName& bitmap : line.bitmaps)
            if (bitmap.depth && *bitmap.depth != with_alpha)
                throw UsageError(bitmap.name +
                                 ": /u --mask writes 32-bit pictures with alpha, a switch "
                                 "other than /c32 cannot go with it");
    return line;
}

std::string usage_text() {
    std::string text =
        "Usage: BMCONV [OPTION ...] TARGET.MBM [SWITCH]PICTURE ...\n"
        "       BMCONV [OPTION ...] /u SOURCE.MBM [SWITCH]TARGET.BMP|TARGET.PNG ...\n"
        "       BMCONV --list SOURCE.MBM ...\n"
        "Packs " +
        mbm::picture_format_names(true) +
        " files, or MBM files of one bitmap, into one MBM\n"
        "file, one bitmap each (one each frame of an animation), or unpacks the\n"
        "bitmaps of an MBM file into BMP files, or PNG files where a target's\n"
        "name ends in .png, in order. Pictures are known by their first bytes.\n"
        "Options, before the MBM file (-- ends them):\n";
    std::size_t width = 0;
    auto label = [](const Option& option) {
        std::string spelling = std::string(option.spelling) + std::string(option.value_name);
        return option.alias.empty() ? spelling : std::string(option.alias) + ", " + spelling;
    };
    for (const Option& option : options) width = std::max(width, label(option).size());
    for (const Option& option : options) {
        if (option.help.empty()) continue;
        std::string first = label(option);
        std::string_view help = option.help;
        for (bool first_line = true; !help.empty(); first_line = false) {
            std::size_t end = std::min(help.find('\n'), help.size());
            std::string head = first_line ? first : "";
            text += "  " + head + std::string(width + 3 - head.size(), ' ');
            text += std::string(help.substr(0, end)) + "\n";
            help.remove_prefix(std::min(end + 1, help.size()));
        }
    }
    return text +
           "Switches, glued to the name after them or standing before it:\n"
           "  /1 /2 /4 /8              greyscale of 2, 4, 16, 256 levels\n"
           "  /c4 /c8 /c12 /c16 /c24   16, 256, 4K, 64K, 16M colours\n"
           "  /c32                     16M colours with alpha\n"
           "Without a switch nothing is lost: 24-bit colour (32 with alpha) when\n"
           "packing, the bitmap's own depth when unpacking. Names are found\n"
           "without regard to case; write ./NAME for a name that starts with a\n"
           "switch or is spelt as an option. Options are lower case.\n"
           "Exit status: 0 done, 1 a file failed, 2 bad command line.\n"
           "An interrupt while the targets are put in place takes effect once\n"
           "all are new (on Windows the exit status is then 3).\n";
}

std::string version_text() { return "BMCONV " BMCONV_VERSION "\n"; }

}  // namespace bmconv
