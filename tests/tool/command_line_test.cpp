// Reading BMCONV command lines, with a made-up set of existing files.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <set>

#include "files/picture_source.hpp"

namespace {

using bmconv::Action;
using bmconv::BitmapName;
using bmconv::Mask;
using mbm::ColourKind;
using mbm::Depth;

constexpr Depth c4{4, ColourKind::colour};
constexpr Depth c8{8, ColourKind::colour};
constexpr Depth c16{16, ColourKind::colour};
constexpr Depth c32{32, ColourKind::colour_alpha};
constexpr Depth grey1{1, ColourKind::grey};
constexpr Depth grey8{8, ColourKind::grey};

struct Case {
    std::vector<std::string> args;
    std::set<std::string> existing;
    Action action;
    std::string mbm;
    std::vector<BitmapName> bitmaps;
};

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += "[" + a + "]";
    return text;
}

bmconv::CommandLine parse(const std::vector<std::string>& args,
                          const std::set<std::string>& existing) {
    return bmconv::parse_command_line(
        args, [&](const std::string& name) { return existing.count(name) > 0; });
}

TEST(CommandLine, ReadsNamesSwitchesAndSplitNames) {
    const Case cases[] = {
        // The command lines the five programs compose.
        {{"PIC.MBM", "/c4PIC.BMP"}, {}, Action::pack, "PIC.MBM", {{"PIC.BMP", c4}}},
        {{"PIC.MBM", "PIC.BMP"}, {}, Action::pack, "PIC.MBM", {{"PIC.BMP", {}}}},
        {{"/u", "PIC.MBM", "PIC.BMP"}, {}, Action::unpack, "PIC.MBM", {{"PIC.BMP", {}}}},
        {{"/U", "PIC.MBM", "/c8PIC.BMP"}, {}, Action::unpack, "PIC.MBM", {{"PIC.BMP", c8}}},
        {{".MBM", "/c4.BMP"}, {}, Action::pack, ".MBM", {{".BMP", c4}}},
        {{"X.MBM.MBM", "/c4X.MBM.BMP"}, {}, Action::pack, "X.MBM.MBM", {{"X.MBM.BMP", c4}}},
        {{"C:\\ART\\PIC.MBM", "/c4C:\\ART\\PIC.BMP"},
         {},
         Action::pack,
         "C:\\ART\\PIC.MBM",
         {{"C:\\ART\\PIC.BMP", c4}}},
        // A name with a blank, split by the shell into four arguments.
        {{"MY", "PIC.MBM", "/c4MY", "PIC.BMP"},
         {},
         Action::pack,
         "MY PIC.MBM",
         {{"MY PIC.BMP", c4}}},
        {{"/u", "MY", "PIC.MBM", "/c8MY", "PIC.BMP"},
         {},
         Action::unpack,
         "MY PIC.MBM",
         {{"MY PIC.BMP", c8}}},
        // The same name quoted by hand.
        {{"MY PIC.MBM", "/c4MY PIC.BMP"}, {}, Action::pack, "MY PIC.MBM", {{"MY PIC.BMP", c4}}},
        // PNG names close a split name as BMP names do, in any case.
        {{"MY", "PIC.MBM", "/c4MY", "PIC.png", "OLD", "ONE.BMP"},
         {},
         Action::pack,
         "MY PIC.MBM",
         {{"MY PIC.png", c4}, {"OLD ONE.BMP", {}}}},
        {{"/u", "PIC.MBM", "MY", "PIC.PnG"}, {}, Action::unpack, "PIC.MBM", {{"MY PIC.PnG", {}}}},
        // So do JPEG and GIF names when packing; a target of /u is written as
        // BMP or PNG only, so a JPEG name there closes nothing.
        {{"OUT.MBM", "MY", "PHOTO.JPG", "/c8MY", "PHOTO.jpeg", "AN", "IM.Gif"},
         {},
         Action::pack,
         "OUT.MBM",
         {{"MY PHOTO.JPG", {}}, {"MY PHOTO.jpeg", c8}, {"AN IM.Gif", {}}}},
        {{"/u", "PIC.MBM", "MY", "PIC.JPG"},
         {},
         Action::unpack,
         "PIC.MBM",
         {{"MY", {}}, {"PIC.JPG", {}}}},
        // Three words, and lower-case extensions.
        {{"a", "b", "c.mbm", "a", "b", "c.bmp"},
         {},
         Action::pack,
         "a b c.mbm",
         {{"a b c.bmp", {}}}},
        {{"my", "pic.Mbm", "/C4my", "pic.bMp"},
         {},
         Action::pack,
         "my pic.Mbm",
         {{"my pic.bMp", c4}}},
        // Words that never reach the extension stay names of their own.
        {{"OUT.MBM", "FOO", "BAR"}, {}, Action::pack, "OUT.MBM", {{"FOO", {}}, {"BAR", {}}}},
        // A word that names an existing file is not joined.
        {{"OUT.MBM", "MY", "PIC.BMP"},
         {"MY"},
         Action::pack,
         "OUT.MBM",
         {{"MY", {}}, {"PIC.BMP", {}}}},
        // A blank before a part that looks like a switch: joined all the same.
        {{"MY", "/C4X.MBM", "/c4MY", "/C4X.BMP"},
         {},
         Action::pack,
         "MY /C4X.MBM",
         {{"MY /C4X.BMP", c4}}},
        // Several sources, switches glued and standing alone.
        {{"OUT.MBM", "/c16", "A.BMP", "/8B.BMP", "/C4", "MY", "PIC.BMP", "D.BMP"},
         {},
         Action::pack,
         "OUT.MBM",
         {{"A.BMP", c16}, {"B.BMP", grey8}, {"MY PIC.BMP", c4}, {"D.BMP", {}}}},
        // Switch or path: the reading whose file exists wins; the switch when
        // both or neither exist.
        {{"OUT.MBM", "/c4x.bmp"}, {}, Action::pack, "OUT.MBM", {{"x.bmp", c4}}},
        {{"OUT.MBM", "/c4x.bmp"}, {"/c4x.bmp"}, Action::pack, "OUT.MBM", {{"/c4x.bmp", {}}}},
        {{"OUT.MBM", "/c4x.bmp"}, {"/c4x.bmp", "x.bmp"}, Action::pack, "OUT.MBM", {{"x.bmp", c4}}},
        {{"OUT.MBM", "/1990/pic.bmp"}, {}, Action::pack, "OUT.MBM", {{"990/pic.bmp", grey1}}},
        {{"OUT.MBM", "/1990/pic.bmp"},
         {"/1990/pic.bmp"},
         Action::pack,
         "OUT.MBM",
         {{"/1990/pic.bmp", {}}}},
        {{"OUT.MBM", "./1990/pic.bmp"}, {}, Action::pack, "OUT.MBM", {{"./1990/pic.bmp", {}}}},
        {{"OUT.MBM", "//c4x.bmp"}, {}, Action::pack, "OUT.MBM", {{"//c4x.bmp", {}}}},
        // The MBM name takes no switch, so a path that looks like one is
        // taken as it is, whatever exists.
        {{"/c4x.mbm", "A.BMP"}, {"/c4x.mbm", "x.mbm"}, Action::pack, "/c4x.mbm", {{"A.BMP", {}}}},
        {{"/c4OUT.MBM", "A.BMP"}, {}, Action::pack, "/c4OUT.MBM", {{"A.BMP", {}}}},
        {{"/1990/PIC.MBM", "/c4/1990/PIC.BMP"},
         {},
         Action::pack,
         "/1990/PIC.MBM",
         {{"/1990/PIC.BMP", c4}}},
        {{"/3d/x.mbm", "A.BMP"}, {}, Action::pack, "/3d/x.mbm", {{"A.BMP", {}}}},
        // A source: the reading whose file exists; the switch when both or
        // neither do.
        {{"X.MBM", "/1990/PIC.BMP"},
         {"/1990/PIC.BMP", "/1990"},
         Action::pack,
         "X.MBM",
         {{"/1990/PIC.BMP", {}}}},
        {{"X.MBM", "/1990/PIC.BMP"},
         {"/1990/PIC.BMP", "990/PIC.BMP"},
         Action::pack,
         "X.MBM",
         {{"990/PIC.BMP", grey1}}},
        // A target: the reading whose folder exists, and before that the one
        // whose file exists; the switch when they are even.
        {{"/u", "/1990/PIC.MBM", "/1990/PIC.BMP"},
         {"/1990/PIC.MBM", "/1990"},
         Action::unpack,
         "/1990/PIC.MBM",
         {{"/1990/PIC.BMP", {}}}},
        {{"/u", "/1990/PIC.MBM", "/1990/PIC.BMP"},
         {"/1990/PIC.MBM", "/1990", "/1990/PIC.BMP", "990"},
         Action::unpack,
         "/1990/PIC.MBM",
         {{"/1990/PIC.BMP", {}}}},
        {{"/u", "/1990/PIC.MBM", "/1990/PIC.BMP"},
         {"/1990/PIC.MBM", "/1990", "990"},
         Action::unpack,
         "/1990/PIC.MBM",
         {{"990/PIC.BMP", grey1}}},
        {{"/u", "X.MBM", "/1990/PIC.BMP"}, {}, Action::unpack, "X.MBM", {{"990/PIC.BMP", grey1}}},
        {{"/u", "X.MBM", "/c4x.bmp"}, {}, Action::unpack, "X.MBM", {{"x.bmp", c4}}},
        // Paths that look like unknown switches but exist.
        {{"OUT.MBM", "/c5x.bmp"}, {"/c5x.bmp"}, Action::pack, "OUT.MBM", {{"/c5x.bmp", {}}}},
        {{"/u", "X.MBM", "/3d/new.bmp"}, {"/3d"}, Action::unpack, "X.MBM", {{"/3d/new.bmp", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        bmconv::CommandLine line = parse(c.args, c.existing);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.mbm, c.mbm);
        ASSERT_EQ(line.bitmaps.size(), c.bitmaps.size());
        for (std::size_t i = 0; i < c.bitmaps.size(); ++i) {
            EXPECT_EQ(line.bitmaps[i].name, c.bitmaps[i].name) << "bitmap " << i;
            EXPECT_EQ(line.bitmaps[i].depth, c.bitmaps[i].depth) << "bitmap " << i;
        }
    }
}

TEST(CommandLine, KnowsEverySwitchInEitherCase) {
    const std::pair<std::string, Depth> switches[] = {
        {"/1", {1, ColourKind::grey}},      {"/2", {2, ColourKind::grey}},
        {"/4", {4, ColourKind::grey}},      {"/8", {8, ColourKind::grey}},
        {"/c4", {4, ColourKind::colour}},   {"/C8", {8, ColourKind::colour}},
        {"/c12", {12, ColourKind::colour}}, {"/C16", {16, ColourKind::colour}},
        {"/c24", {24, ColourKind::colour}}, {"/C32", {32, ColourKind::colour_alpha}},
    };
    for (const auto& [text, depth] : switches) {
        SCOPED_TRACE(text);
        EXPECT_EQ(bmconv::depth_switch(text), depth);
        bmconv::CommandLine line = parse({"OUT.MBM", text + "A.BMP", text, "B.BMP"}, {});
        ASSERT_EQ(line.bitmaps.size(), 2u);
        EXPECT_EQ(line.bitmaps[0], (BitmapName{"A.BMP", depth}));
        EXPECT_EQ(line.bitmaps[1], (BitmapName{"B.BMP", depth}));
    }
    for (const char* text : {"/c", "/c1", "/3", "/c4x", "/C 4", "/c32a", "c4", ""})
        EXPECT_EQ(bmconv::depth_switch(text), std::nullopt) << text;
}

TEST(CommandLine, LooksUpOnlyWhatTheReadingDependsOn) {
    // The commands of the five programs, with their files there: no name is
    // looked up but the one after the switch, and no path from the root.
    const std::vector<std::string> commands[] = {
        {"PIC.MBM", "/c4PIC.BMP"},
        {"PIC.MBM", "PIC.BMP"},
        {"/u", "PIC.MBM", "/c8PIC.BMP"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(joined(args));
        std::vector<std::string> asked;
        bmconv::parse_command_line(args, [&](const std::string& name) {
            asked.push_back(name);
            return name == "PIC.BMP" || name == "PIC.MBM";
        });
        for (const std::string& name : asked) EXPECT_EQ(name, "PIC.BMP");
    }
}

TEST(CommandLine, AsksForHelp) {
    for (const char* help : {"-h", "--help", "/?", "/h", "/H"}) {
        EXPECT_EQ(parse({help}, {}).action, Action::help) << help;
        EXPECT_EQ(parse({help, "X.BMP"}, {}).action, Action::help) << help;
    }
    EXPECT_EQ(parse({"--compress", "--help", "X.MBM"}, {}).action, Action::help);
    EXPECT_EQ(parse({"--version"}, {}).action, Action::version);
    EXPECT_EQ(parse({"/u", "--version", "--bogus"}, {}).action, Action::version);
    // The help names every kind of picture that can be packed.
    for (const mbm::PictureFormat& format : mbm::picture_formats())
        EXPECT_NE(bmconv::usage_text().find(format.name), std::string::npos) << format.name;
}

}  // namespace

namespace bmconv {
// A command line as a failing check shows it.
void PrintTo(const CommandLine& line, std::ostream* out) {
    *out << "action " << static_cast<int>(line.action) << ", mbm [" << line.mbm << "], listed";
    for (const std::string& name : line.listed) *out << " [" << name << "]";
    *out << ", bitmaps";
    for (const BitmapName& b : line.bitmaps)
        *out << " [" << b.name << "]" << (b.depth ? "/" + std::to_string(b.depth->bits) : "");
    *out << ", compress " << line.compress << ", mask " << static_cast<int>(line.mask)
         << ", dither " << line.dither << ", png level " << line.png_level;
}
}  // namespace bmconv

namespace {

// Arguments, and the command line they are read into.
struct LineCase {
    std::vector<std::string> args;
    bmconv::CommandLine line;
};

TEST(CommandLine, ReadsOptionsIntoTheCommandLine) {
    constexpr int smallest = mbm::png_smallest_level;
    const LineCase cases[] = {
        {{"--compress", "C.MBM", "a.bmp"},
         {.action = Action::pack, .mbm = "C.MBM", .bitmaps = {{"a.bmp", {}}}, .compress = true}},
        {{"--compress", "--mask", "T.MBM", "/c16PIC.BMP"},
         {.action = Action::pack,
          .mbm = "T.MBM",
          .bitmaps = {{"PIC.BMP", c16}},
          .compress = true,
          .mask = Mask::one_bit}},
        {{"--mask=8", "T.MBM", "A.BMP"},
         {.action = Action::pack,
          .mbm = "T.MBM",
          .bitmaps = {{"A.BMP", {}}},
          .mask = Mask::eight_bit}},
        {{"--mask", "--mask", "T.MBM", "A.BMP"},
         {.action = Action::pack,
          .mbm = "T.MBM",
          .bitmaps = {{"A.BMP", {}}},
          .mask = Mask::one_bit}},
        {{"--dither", "T.MBM", "/c4A.BMP"},
         {.action = Action::pack, .mbm = "T.MBM", .bitmaps = {{"A.BMP", c4}}, .dither = true}},
        // Unpacking with masks: the option before or after /u.
        {{"/u", "--mask", "X.MBM", "OUT.BMP"},
         {.action = Action::unpack,
          .mbm = "X.MBM",
          .bitmaps = {{"OUT.BMP", {}}},
          .mask = Mask::one_bit}},
        {{"--mask", "/U", "X.MBM", "OUT.BMP"},
         {.action = Action::unpack,
          .mbm = "X.MBM",
          .bitmaps = {{"OUT.BMP", {}}},
          .mask = Mask::one_bit}},
        {{"--mask=8", "/u", "X.MBM", "/c32OUT.BMP"},
         {.action = Action::unpack,
          .mbm = "X.MBM",
          .bitmaps = {{"OUT.BMP", c32}},
          .mask = Mask::eight_bit}},
        {{"--smallest", "/u", "PIC.MBM", "PIC.PNG"},
         {.action = Action::unpack,
          .mbm = "PIC.MBM",
          .bitmaps = {{"PIC.PNG", {}}},
          .png_level = smallest}},
        // --list takes one MBM file or several, split or not.
        {{"--list", "X.MBM"}, {.action = Action::list, .listed = {"X.MBM"}}},
        {{"--list", "MY", "FILE.MBM", "B.MBM", "c"},
         {.action = Action::list, .listed = {"MY FILE.MBM", "B.MBM", "c"}}},
        // "--" ends the options: what follows is a name, whatever it looks like.
        {{"--", "--compress", "A.BMP"},
         {.action = Action::pack, .mbm = "--compress", .bitmaps = {{"A.BMP", {}}}}},
        {{"--mask", "--", "/u", "X.MBM", "A.BMP"},
         {.action = Action::unpack,
          .mbm = "X.MBM",
          .bitmaps = {{"A.BMP", {}}},
          .mask = Mask::one_bit}},
        {{"--list", "--", "--x"}, {.action = Action::list, .listed = {"--x"}}},
        // A word with dashes that is the MBM file, as the five programs
        // compose it for a name that starts with dashes, split or not, even
        // when it spells an option in capitals.
        {{"--X.MBM", "/c4--X.BMP"},
         {.action = Action::pack, .mbm = "--X.MBM", .bitmaps = {{"--X.BMP", c4}}}},
        {{"--x.mbm", "--x.bmp"},
         {.action = Action::pack, .mbm = "--x.mbm", .bitmaps = {{"--x.bmp", {}}}}},
        {{"--MY", "PIC.MBM", "/c4--MY", "PIC.BMP"},
         {.action = Action::pack, .mbm = "--MY PIC.MBM", .bitmaps = {{"--MY PIC.BMP", c4}}}},
        {{"/u", "--MY", "PIC.MBM", "--MY", "PIC.BMP"},
         {.action = Action::unpack, .mbm = "--MY PIC.MBM", .bitmaps = {{"--MY PIC.BMP", {}}}}},
        {{"--COMPRESS", "PIC.MBM", "/c4--COMPRESS", "PIC.BMP"},
         {.action = Action::pack,
          .mbm = "--COMPRESS PIC.MBM",
          .bitmaps = {{"--COMPRESS PIC.BMP", c4}}}},
        {{"/u", "--MASK", "PIC.MBM", "/c8--MASK", "PIC.BMP"},
         {.action = Action::unpack, .mbm = "--MASK PIC.MBM", .bitmaps = {{"--MASK PIC.BMP", c8}}}},
        {{"-V", "PIC.MBM", "-V", "PIC.BMP"},
         {.action = Action::pack, .mbm = "-V PIC.MBM", .bitmaps = {{"-V PIC.BMP", {}}}}},
        {{"-H.MBM", "/c4-H.BMP"},
         {.action = Action::pack, .mbm = "-H.MBM", .bitmaps = {{"-H.BMP", c4}}}},
        // After the MBM file a source with dashes is a name as before, and
        // a target spelt as an option is one written as a path.
        {{"OUT.MBM", "--compress"},
         {.action = Action::pack, .mbm = "OUT.MBM", .bitmaps = {{"--compress", {}}}}},
        {{"/u", "P.MBM", "./--mask", "out.bmp"},
         {.action = Action::unpack, .mbm = "P.MBM", .bitmaps = {{"./--mask out.bmp", {}}}}},
        {{"/u", "P.MBM", "--MASK", "OUT.BMP"},
         {.action = Action::unpack, .mbm = "P.MBM", .bitmaps = {{"--MASK OUT.BMP", {}}}}},
        // Source names close at the endings of every source format.
        {{"OUT.MBM", "MY", "OLD.BMP", "MY", "PIC.PNG"},
         {.action = Action::pack,
          .mbm = "OUT.MBM",
          .bitmaps = {{"MY OLD.BMP", {}}, {"MY PIC.PNG", {}}}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        EXPECT_EQ(parse(c.args, {}), c.line);
    }
}

TEST(CommandLine, KeepsTheDefaultPngLevel) {
    EXPECT_EQ(parse({"/u", "PIC.MBM", "PIC.PNG"}, {}).png_level, mbm::png_default_level);
    EXPECT_EQ(parse({"--small.mbm", "A.BMP"}, {}).mbm, "--small.mbm");
}

TEST(CommandLine, TellsPngTargetsByTheirNames) {
    for (const char* name : {"A.PNG", "a.png", "MY PIC.PnG", "/x/y.pNg"})
        EXPECT_TRUE(bmconv::is_png_name(name)) << name;
    for (const char* name : {"A.BMP", "A.PNG.BMP", "PNG", "A.PNGX", ".PN"})
        EXPECT_FALSE(bmconv::is_png_name(name)) << name;
}

TEST(CommandLine, RefusesWhatItCannotUse) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "no file named"},
        {{"/u"}, "no MBM file named"},
        {{"--smallest"}, "no MBM file named"},
        {{"--smallest", "/u"}, "no MBM file named"},
        {{"OUT.MBM"}, "no picture named after OUT.MBM"},
        {{"/u", "X.MBM"}, "no picture named after X.MBM"},
        {{"/c4", "OUT.MBM", "A.BMP"}, "/c4: a switch cannot stand before the MBM file"},
        {{"OUT.MBM", "A.BMP", "/c4"}, "/c4: a switch with no file name after it"},
        {{"OUT.MBM", "/c4", "/8A.BMP"}, "/c4: two switches for one file"},
        {{"OUT.MBM", "/c5A.BMP"}, "unknown switch /c5"},
        {{"OUT.MBM", "/3", "A.BMP"}, "unknown switch /3"},
        {{"/u", "X.MBM", "/C10A.BMP"}, "unknown switch /C10"},
        {{"--compress"}, "no MBM file named"},
        {{"--compress", "OUT.MBM"}, "no picture named after OUT.MBM"},
        {{"--compres", "C.MBM", "a.bmp"}, "unknown option --compres"},
        {{"--mask=16", "C.MBM", "a.bmp"}, "unknown option --mask=16"},
        {{"--MY", "PIC.BMP"}, "unknown option --MY"},
        // One dash and letters is the form of an option too.
        {{"-v", "PIC.MBM", "a.bmp"}, "unknown option -v"},
        {{"-q", "PIC.MBM", "a.bmp"}, "unknown option -q"},
        {{"--compress", "-c", "PIC.MBM", "a.bmp"}, "unknown option -c"},
        // An option in another case, outside what the five programs compose.
        {{"--COMPRESS", "PIC.MBM", "/c4pic.png"}, "options are lower case: --compress"},
        {{"/u", "--Compress", "C.MBM", "a.bmp"}, "options are lower case: --compress"},
        {{"--DITHER", "PIC.MBM", "/c4PIC.BMP"}, "options are lower case: --dither"},
        {{"--MASK", "PIC.MBM", "PIC.BMP", "B.BMP"}, "options are lower case: --mask"},
        {{"--LIST", "PIC.MBM"}, "options are lower case: --list"},
        {{"-H", "PIC.MBM", "A.BMP"}, "options are lower case: -h"},
        // A target spelt as an option: one that stands too late.
        {{"/u", "P.MBM", "--mask", "out.bmp"},
         "--mask: options go before /u (write ./--mask for a file of that name)"},
        {{"/u", "P.MBM", "A.BMP", "--smallest", "x.png"},
         "--smallest: options go before /u (write ./--smallest for a file of that name)"},
        {{"/u", "P.MBM", "--", "out.bmp"},
         "--: options go before /u (write ./-- for a file of that name)"},
        // Options that go with other actions, or not together.
        {{"--mask", "--mask=8", "T.MBM", "A.BMP"}, "--mask and --mask=8 cannot go together"},
        {{"/u", "--compress", "X.MBM", "A.BMP"}, "--compress is for packing, not for /u"},
        {{"--dither", "/u", "X.MBM", "A.BMP"}, "--dither is for packing, not for /u"},
        {{"--list", "/u", "X.MBM"}, "--list and /u cannot go together"},
        {{"--list", "--mask", "X.MBM"}, "--mask is for packing and /u, not for --list"},
        {{"--list"}, "no MBM file named"},
        {{"/u", "--mask", "X.MBM", "/c24A.BMP"},
         "A.BMP: /u --mask writes 32-bit pictures with alpha, a switch other than /c32 cannot go "
         "with it"},
        {{"--smallest", "X.MBM", "A.BMP"},
         "--smallest is for the PNG targets of /u, not for packing"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(joined(args));
        try {
            parse(args, {});
            ADD_FAILURE() << "accepted";
        } catch (const bmconv::UsageError& e) {
            EXPECT_EQ(e.what(), message);
            // An unknown option is shown with the usage, other mistakes not.
            EXPECT_EQ(e.show_usage, message.starts_with("unknown option"));
        }
    }
}

}  // namespace
