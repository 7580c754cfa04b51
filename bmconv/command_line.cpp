#include "command_line.hpp"

#include <cstddef>
#include <span>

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

// The endings that close a name split into words: of the MBM file, of the
// pictures unpacked, and of the pictures packed (those of every source
// format).
using Extensions = std::span<const std::string_view>;
constexpr std::string_view mbm_extensions[] = {".MBM"};
constexpr std::string_view png_extension = ".PNG";
constexpr std::string_view target_extensions[] = {".BMP", png_extension};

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
    if (ends_with_any(first, ext) || in.exists(first)) return {first, 1};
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

bool is_help(std::string_view arg) {
    return arg == "-h" || arg == "--help" || arg == "/?" || arg == "/h" || arg == "/H";
}

bool is_unpack(std::string_view arg) { return arg == "/u" || arg == "/U"; }

bool has_lower_case(std::string_view word) {
    for (char c : word)
        if (c >= 'a' && c <= 'z') return true;
    return false;
}

// Whether word `at`, which starts with "--" and is no option, starts the MBM
// file: when it ends in .MBM, or when it and the words after it join into
// such a name and it is in capitals, as the five programs write the names
// they compose ("--MY PIC.MBM" arrives as two words). Options are in small
// letters, so a mistyped one is never taken for a file.
bool starts_mbm_name(const Words& in, std::size_t at) {
    const std::string& word = in.args[at];
    if (ends_with_any(word, mbm_extensions)) return true;
    return !has_lower_case(word) && join_words(in, word, at + 1, mbm_extensions).words > 1;
}

void set_mask(CommandLine& line, Mask mask) {
    if (line.mask != Mask::none && line.mask != mask)
        throw UsageError("--mask and --mask=8 cannot go together");
    line.mask = mask;
}

// Reads the options, and /u among them, from the first word on; returns the
// word where the MBM file starts. Help and the version end the reading.
std::size_t read_options(const Words& in, CommandLine& line, bool& list) {
    std::size_t at = 0;
    for (; at < in.args.size(); ++at) {
        const std::string& arg = in.args[at];
        if (is_unpack(arg) && line.action != Action::unpack) {
            line.action = Action::unpack;
        } else if (arg == "--") {
            ++at;
            if (at < in.args.size() && is_unpack(in.args[at]) && line.action != Action::unpack) {
                line.action = Action::unpack;
                ++at;
            }
            return at;
        } else if (arg == "--help" || arg == "--version") {
            line.action = arg == "--help" ? Action::help : Action::version;
            return at;
        } else if (arg == "--compress") {
            line.compress = true;
        } else if (arg == "--mask") {
            set_mask(line, Mask::one_bit);
        } else if (arg == "--mask=8") {
            set_mask(line, Mask::eight_bit);
        } else if (arg == "--dither") {
            line.dither = true;
        } else if (arg == "--smallest") {
            line.png_level = mbm::png_smallest_level;
        } else if (arg == "--list") {
            list = true;
        } else if (!arg.starts_with("--") || starts_mbm_name(in, at)) {
            return at;
        } else {
            throw UsageError("unknown option " + arg, true);
        }
    }
    return at;
}

// Refuses options that the action has no use for.
void check_options(const CommandLine& line, bool list) {
    if (list) {
        if (line.action == Action::unpack) throw UsageError("--list cannot go with /u");
        if (line.compress || line.mask != Mask::none || line.dither ||
            line.png_level != mbm::png_default_level)
            throw UsageError("--list takes no other option");
    }
    if (line.action == Action::unpack && line.compress)
        throw UsageError("--compress is for packing, not for /u");
    if (line.action == Action::unpack && line.dither)
        throw UsageError("--dither is for packing, not for /u");
}

}  // namespace

bool is_png_name(std::string_view name) { return ends_with_ignoring_case(name, png_extension); }

std::optional<Depth> depth_switch(std::string_view text) {
    const Switch* s = leading_switch(text);
    if (!s || s->text.size() != text.size()) return std::nullopt;
    return s->depth;
}

CommandLine parse_command_line(std::span<const std::string> args, const ExistsFn& exists) {
    CommandLine line;
    if (args.empty()) throw UsageError("no file named");
    if (is_help(args[0])) return line;

    Words in{args, exists};
    line.action = Action::pack;
    bool list = false;
    std::size_t at = read_options(in, line, list);
    if (line.action == Action::help || line.action == Action::version) return line;
    check_options(line, list);
    if (at == args.size()) throw UsageError("no MBM file named");
    if (line.action == Action::pack && line.png_level != mbm::png_default_level)
        throw UsageError("--smallest is for the PNG targets of /u");

    Reading mbm = read_name(in, at, mbm_extensions, Place::mbm);
    line.mbm = mbm.bitmap.name;
    at += mbm.words;
    if (list) {
        if (at != args.size()) throw UsageError("--list takes one MBM file, not " + args[at]);
        line.action = Action::list;
        return line;
    }

    if (at == args.size()) throw UsageError("no BMP file named after " + line.mbm);
    while (at < args.size()) {
        bool unpacking = line.action == Action::unpack;
        Reading bitmap = read_name(in, at, unpacking ? target_extensions : source_extensions(),
                                   unpacking ? Place::target : Place::source);
        line.bitmaps.push_back(bitmap.bitmap);
        at += bitmap.words;
    }
    constexpr Depth with_alpha{32, ColourKind::colour_alpha};
    if (line.action == Action::unpack && line.mask != Mask::none)
        for (const BitmapName& bitmap : line.bitmaps) {
            if (bitmap.depth && *bitmap.depth != with_alpha)
                throw UsageError(bitmap.name +
                                 ": /u --mask writes 32-bit pictures with alpha, a switch "
                                 "other than /c32 cannot go with it");
            if (is_png_name(bitmap.name))
                throw UsageError(bitmap.name + ": /u --mask writes BMP files, not PNG files");
        }
    return line;
}

std::string usage_text() {
    return "Usage: BMCONV [OPTION ...] TARGET.MBM [SWITCH]SOURCE.BMP ...\n"
           "       BMCONV [OPTION ...] /u SOURCE.MBM [SWITCH]TARGET.BMP ...\n"
           "       BMCONV --list SOURCE.MBM\n"
           "Packs " +
           mbm::picture_format_names(true) +
           " files into one MBM file, one bitmap each\n"
           "(one each frame of an animation), or unpacks the bitmaps of an MBM\n"
           "file into BMP files, or PNG files where a target's name ends in .png,\n"
           "in order.\n"
           "Options, before the MBM file (-- ends them):\n"
           "  --compress   run-length compress each bitmap that gets smaller so\n"
           "  --mask       follow each picture by a 1-bit mask of its alpha;\n"
           "               with /u, read bitmaps as picture and mask pairs and\n"
           "               write each pair as one 32-bit BMP with alpha\n"
           "  --mask=8     the same with 256-level masks\n"
           "  --dither     spread each pixel's error over its neighbours under\n"
           "               /1 /2 /4 /c4 /c8 /c12 /c16, so that photos keep shades\n"
           "  --list       print one line for each bitmap of the MBM file\n"
           "  --smallest   with /u, the smallest PNG files, at much more time\n"
           "  -h, --help   print this text;  --version  print the version\n"
           "Switches, glued to the name after them or standing before it:\n"
           "  /1 /2 /4 /8              greyscale of 2, 4, 16, 256 levels\n"
           "  /c4 /c8 /c12 /c16 /c24   16, 256, 4K, 64K, 16M colours\n"
           "  /c32                     16M colours with alpha\n"
           "Without a switch nothing is lost: 24-bit colour (32 with alpha) when\n"
           "packing, the bitmap's own depth when unpacking. Names are found\n"
           "without regard to case; write ./NAME for a name that starts with a\n"
           "switch. Exit status: 0 done, 1 a file failed, 2 bad command line.\n"
           "An interrupt while the targets are put in place takes effect once\n"
           "all are new (on Windows the exit status is then 3).\n";
}

std::string version_text() { return "BMCONV " BMCONV_VERSION "\n"; }

}  // namespace bmconv
