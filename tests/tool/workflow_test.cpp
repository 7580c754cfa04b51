// What people who build with MBM files use beyond the five programs: lists of
// sources in a file, a C header of the bitmaps' numbers, every bitmap out at
// once, completion in bash and the progress line at a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "arg_file.hpp"
#include "bitmap_header.hpp"
#include "command_line.hpp"
#include "file_names.hpp"
#include "files/picture_source.hpp"
#include "helpers.hpp"

namespace {

using namespace tool_test;

using Names = std::vector<std::string>;

void make_folder(const std::string& path) {
    std::filesystem::create_directory(tool_test::file_path(path));
}

RunResult bmconv(const ScratchFolder& folder, std::vector<std::string> args,
                 RunOptions options = {}) {
    return tool_test::run_in(folder, BMCONV_PATH, std::move(args), std::move(options));
}

std::string picture(int width, int height, int seed = 0) {
    return tool_test::many_colours_bmp(width, height, seed);
}

// The lines of a header that define its names, "NAME = N".
Names enum_lines(const std::string& header) {
    Names lines;
    std::size_t at = header.find("enum {\n");
    if (at == std::string::npos) return lines;
    for (at += 7; at < header.size() && header.compare(at, 2, "};") != 0;) {
        std::size_t end = header.find('\n', at);
        std::string line = header.substr(at, end - at);
        line.erase(0, line.find_first_not_of(' '));
        if (line.ends_with(',')) line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

TEST(Header, NamesEachBitmapAfterTheMbmFileAndItsSource) {
    using bmconv::HeaderPicture;
    struct Case {
        std::string header, mbm;
        std::vector<HeaderPicture> pictures;
        bool masks;
        Names lines;
        std::string guard;
    };
    const Case cases[] = {
        {"icons.h",
         "ICONS.MBM",
         {{"open.png"}, {"close.png"}},
         true,
         {"ICONS_OPEN = 0", "ICONS_OPEN_MASK = 1", "ICONS_CLOSE = 2", "ICONS_CLOSE_MASK = 3",
          "ICONS_COUNT = 4"},
         "ICONS_H"},
        // Folders and extensions dropped, other characters one "_", none at
        // the ends; two of a name, and frames of one file, numbered.
        {"out/My Icons.h",
         "art/my-icons.v2.mbm",
         {{"../src/open file.bmp"}, {"open_file.BMP"}, {"anim.gif", 1}, {"anim.gif", 2}},
         false,
         {"MY_ICONS_V2_OPEN_FILE = 0", "MY_ICONS_V2_OPEN_FILE_2 = 1", "MY_ICONS_V2_ANIM_1 = 2",
          "MY_ICONS_V2_ANIM_2 = 3", "MY_ICONS_V2_COUNT = 4"},
         "MY_ICONS_H"},
        // A name that would start with a digit or be empty; a source called
        // like the count, the guard or a suffixed name keeps them apart;
        // letters beyond ASCII are no part of a name.
        {"8.h",
         "9lives.mbm",
         {{"count.bmp"}, {"_.bmp"}, {"a.bmp"}, {"a.bmp"}, {"a_2.bmp"}, {"caf\xC3\xA9.bmp"}},
         false,
         {"MBM_9LIVES_COUNT_2 = 0", "MBM_9LIVES_BITMAP = 1", "MBM_9LIVES_A = 2",
          "MBM_9LIVES_A_3 = 3", "MBM_9LIVES_A_2 = 4", "MBM_9LIVES_CAF = 5", "MBM_9LIVES_COUNT = 6"},
         "HEADER_8_H"},
        {"h.h", "h.mbm", {{"h.bmp"}}, true, {"H_H_2 = 0", "H_H_MASK = 1", "H_COUNT = 2"}, "H_H"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string text = bmconv::bitmap_header(c.header, c.mbm, c.pictures, c.masks);
        EXPECT_EQ(enum_lines(text), c.lines) << text;
        EXPECT_NE(text.find("#ifndef " + c.guard + "\n#define " + c.guard + "\n"),
                  std::string::npos)
            << text;
        EXPECT_TRUE(text.ends_with("};\n\n#endif\n")) << text;
    }
    // A name that would end the comment, or bytes a comment should not hold.
    std::string text = bmconv::bitmap_header("x.h", "x*\n*.mbm", {{"p.bmp"}}, false);
    EXPECT_EQ(text.find("*/"), text.find(" */\n") + 1) << text;
    EXPECT_EQ(text.find('\n'), text.find(" */\n") + 3) << text;
}

TEST(Header, IsWrittenWithTheMbmFileOrNotAtAll) {
    ScratchFolder folder;
    write_file(folder / "open.bmp", picture(4, 3));
    write_file(folder / "close.bmp", picture(5, 2, 9));
    RunResult pack =
        bmconv(folder, {"--mask", "--header=icons.h", "ICONS.MBM", "/c8open.bmp", "/c4close.bmp"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(pack.out + pack.err, "");
    EXPECT_EQ(enum_lines(read_file(folder / "icons.h")),
              (Names{"ICONS_OPEN = 0", "ICONS_OPEN_MASK = 1", "ICONS_CLOSE = 2",
                     "ICONS_CLOSE_MASK = 3", "ICONS_COUNT = 4"}));

    // It compiles cleanly as C89, C99 and C++, included twice, and its
    // numbers are constants.
    write_file(folder / "use.c",
               "#include \"icons.h\"\n#include \"icons.h\"\n"
               "static const int sizes[ICONS_COUNT] = {0};\n"
               "int main(void) { return sizes[ICONS_CLOSE_MASK] + ICONS_OPEN; }\n");
#ifndef _WIN32
    for (const std::string& compile :
         {std::string(C_COMPILER) + " -std=c89", std::string(C_COMPILER) + " -std=c99",
          std::string(CXX_COMPILER) + " -x c++ -std=c++98",
          std::string(CXX_COMPILER) + " -x c++ -std=c++20"}) {
        SCOPED_TRACE(compile);
        RunResult built =
            tool_test::run({"/bin/sh", "-c",
                            "cd '" + folder.path + "' && " + compile +
                                " -Wall -Wextra -Werror -pedantic -fsyntax-only use.c"});
        EXPECT_EQ(built.status, 0) << built.out << built.err;
    }
#endif

    // A header that cannot be written leaves the MBM file as it was, and the
    // other way round; a header that is a source is refused.
    const std::string before = read_file(folder / "ICONS.MBM");
    struct Refusal {
        Names args;
        std::string message;
    };
    const Refusal refusals[] = {
        {{"--header=missing/icons.h", "ICONS.MBM", "close.bmp"},
         "BMCONV: missing/icons.h: No such file or directory\n"},
        {{"--header=icons.h", "missing/ICONS.MBM", "close.bmp"},
         "BMCONV: missing/ICONS.MBM: No such file or directory\n"},
        {{"--header=close.bmp", "ICONS.MBM", "close.bmp"},
         "BMCONV: close.bmp: is also a source file\n"},
        {{"--header=ICONS.MBM", "ICONS.MBM", "close.bmp"},
         "BMCONV: ICONS.MBM: is the same file as ICONS.MBM\n"},
    };
    const std::string header = read_file(folder / "icons.h");
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.args[0]);
        RunResult refused = bmconv(folder, r.args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, r.message);
        EXPECT_EQ(read_file(folder / "ICONS.MBM"), before);
        EXPECT_EQ(read_file(folder / "icons.h"), header);
    }
    EXPECT_EQ(list_folder(folder.path),
              (Names{"ICONS.MBM", "close.bmp", "icons.h", "open.bmp", "use.c"}));
}

TEST(ArgFile, EachLineIsOneWordAsItStands) {
    struct Case {
        std::string text;
        Names words;
    };
    const Case cases[] = {
        {"ICONS.MBM\n/c8open.png\n/c8close.png\n", {"ICONS.MBM", "/c8open.png", "/c8close.png"}},
        // CR LF, blank lines, blanks inside and at the ends, tabs, no last
        // line end, a byte-order mark.
        {"\xEF\xBB\xBF"
         "A.MBM\r\n\r\n\n my pic.bmp \r\nx\ty.png",
         {"A.MBM", " my pic.bmp ", "x\ty.png"}},
        {"", {}},
        {"\n\r\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(bmconv::arg_file_words(c.text, "F"), c.words) << c.text;

    for (const std::string& binary : {std::string("A.MBM\nB\0.bmp\n", 13), std::string("a\rb\n"),
                                      std::string("\x89PNG\r\n\x1a\n")}) {
        try {
            bmconv::arg_file_words(binary, "F");
            ADD_FAILURE() << "read as text: " << binary;
        } catch (const bmconv::UsageError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("F: line ")) << e.what();
            EXPECT_TRUE(
                std::string(e.what()).ends_with("not a text file (it holds control "
                                                "characters)"))
                << e.what();
        }
    }
}

TEST(ArgFile, ItsWordsStandAfterTheOptions) {
    auto exists = [](const std::string&) { return false; };
    auto words = [](const std::string& name) {
        if (name == "list") return Names{"MY ICONS.MBM", "/c8open", "file.bmp", "--mask"};
        return Names{"/u", "A.MBM", "B.BMP"};
    };
    Names args{"--compress", "--arg-file=list"};
    bmconv::CommandLine line = bmconv::parse_command_line(args, exists, words);
    EXPECT_EQ(line.action, bmconv::Action::pack);
    EXPECT_TRUE(line.compress);
    EXPECT_EQ(line.mbm, "MY ICONS.MBM");
    // Not joined into "open file.bmp", and "--mask" is a name there.
    ASSERT_EQ(line.bitmaps.size(), 3u);
    EXPECT_EQ(line.bitmaps[0].name, "open");
    EXPECT_EQ(line.bitmaps[1].name, "file.bmp");
    EXPECT_EQ(line.bitmaps[2].name, "--mask");
    EXPECT_EQ(bmconv::parse_command_line(Names{"--arg-file=other"}, exists, words).mbm, "/u");

    const std::pair<Names, std::string> refused[] = {
        {{"--arg-file=list", "MORE.MBM"},
         "--arg-file gives the words after the options: MORE.MBM cannot follow them on the "
         "command line"},
        {{"--arg-file=list", "--arg-file=other"}, "--arg-file= can be given once"},
        {{"--arg-file=", "A.MBM"}, "--arg-file= needs a file name after its =: --arg-file=FILE"},
        {{"--header=a.h", "--header=b.h", "A.MBM", "A.BMP"}, "--header= can be given once"},
        {{"--header=a.h", "/u", "A.MBM", "A.BMP"}, "--header= is for packing, not for /u"},
        {{"--each", "A.MBM", "A.BMP"}, "--each is for /u, not for packing"},
        {{"--each", "/u", "A.MBM", "A.BMP", "B.BMP"},
         "--each takes one target name, which it numbers, not 2"},
    };
    for (const auto& [args, message] : refused) {
        try {
            bmconv::parse_command_line(args, exists, words);
            ADD_FAILURE() << "taken: " << args[0];
        } catch (const bmconv::UsageError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// The most files this process's children may open, as the shell says.
int open_files_allowed() {
#ifdef _WIN32
    return 1 << 20;
#else
    std::string limit = tool_test::run({"/bin/sh", "-c", "ulimit -Hn"}).out;
    return limit.starts_with("unlimited") ? 1 << 20 : std::atoi(limit.c_str());
#endif
}

TEST(ArgFile, PacksThousandsOfSourcesWithBlanksInTheirNames) {
    ScratchFolder folder;
    // Every source is open at once: 5000, or as many as the system allows.
    const int count = std::min(5000, open_files_allowed() - 64);
    ASSERT_GT(count, 500);
    std::string list = "MANY.MBM\n";
    for (int i = 0; i < count; ++i) {
        std::string name = "pic " + std::to_string(i) + ".bmp";
        write_file(folder / name, picture(1 + i % 3, 1, i));
        list += (i % 2 ? "/c8" : "") + name + (i % 3 ? "\r\n" : "\n");
    }
    write_file(folder / "list.txt", list);
    // Beyond the usual limit of 1024 open files: BMCONV raises its own.
#ifdef _WIN32
    RunResult pack = bmconv(folder, {"--arg-file=list.txt"});
#else
    RunResult pack = tool_test::run({"/bin/sh", "-c",
                                     "cd '" + folder.path + "' && ulimit -Sn 256 && exec '" +
                                         BMCONV_PATH + "' --arg-file=- <list.txt"});
#endif
    ASSERT_EQ(pack.status, 0) << pack.err;
    RunResult listing = bmconv(folder, {"--list", "MANY.MBM"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::erase(listing.out, '\r');
    EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'), count);
    EXPECT_NE(listing.out.find("\n" + std::to_string(count) + ": "), std::string::npos);

    const std::pair<Names, std::string> refused[] = {
        {{"--arg-file=missing.txt"}, "BMCONV: missing.txt: No such file or directory\n"},
        {{"--arg-file=pic 1.bmp"},
         "BMCONV: pic 1.bmp: line 1: not a text file (it holds "
         "control characters)\n"},
    };
    for (const auto& [args, message] : refused) {
        RunResult run = bmconv(folder, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, message + "Run BMCONV -h for help.\n");
    }
}

TEST(Each, NumbersTargetsAsListDoes) {
    const std::pair<std::string, Names> cases[] = {
        {"icon.png", {"icon-1.png", "icon-2.png", "icon-3.png"}},
        {"out/v1.2/ICON", {"out/v1.2/ICON-1", "out/v1.2/ICON-2", "out/v1.2/ICON-3"}},
        {"a.b.bmp", {"a.b-1.bmp", "a.b-2.bmp", "a.b-3.bmp"}},
    };
    for (const auto& [name, names] : cases) EXPECT_EQ(bmconv::numbered_names(name, 3), names);
    Names twelve = bmconv::numbered_names("x.bmp", 12);
    EXPECT_EQ(twelve.front(), "x-01.bmp");
    EXPECT_EQ(twelve.back(), "x-12.bmp");
    EXPECT_EQ(bmconv::numbered_names("x.bmp", 100)[8], "x-009.bmp");
}

TEST(Each, WritesEveryBitmapOfMixedDepthsAndMaskPairs) {
    ScratchFolder folder;
    write_file(folder / "a.bmp", picture(5, 3));
    write_file(folder / "b.bmp", picture(3, 4, 7));
    const Names depths = {"/c4", "/c8", "/1", "/c16", "", "/8", "/c24", "/2", "/c12", "/4"};
    Names pack{"MIXED.MBM"};
    for (std::size_t i = 0; i < depths.size(); ++i) pack.push_back(depths[i] + "a.bmp");
    ASSERT_EQ(bmconv(folder, pack).status, 0);

    // Each target is the bitmap that /u of its position writes.
    for (const std::string& target : {std::string("all.bmp"), std::string("/c24all.png")}) {
        SCOPED_TRACE(target);
        RunResult each = bmconv(folder, {"--each", "/u", "MIXED.MBM", target});
        ASSERT_EQ(each.status, 0) << each.err;
        EXPECT_EQ(each.out + each.err, "");
        std::string extension = target.substr(target.size() - 4);
        std::string sw = target.starts_with("/c24") ? "/c24" : "";
        Names one{"/u", "MIXED.MBM"};
        for (std::size_t i = 1; i <= depths.size(); ++i)
            one.push_back(sw + "one" + std::to_string(i) + extension);
        ASSERT_EQ(bmconv(folder, one).status, 0);
        for (std::size_t i = 1; i <= depths.size(); ++i) {
            std::string number = (i < 10 ? "0" : "") + std::to_string(i);
            EXPECT_EQ(read_file(folder / ("all-" + number + extension)),
                      read_file(folder / ("one" + std::to_string(i) + extension)))
                << i;
        }
    }

    // Pairs of picture and mask: one 32-bit picture each.
    ASSERT_EQ(bmconv(folder, {"--mask", "PAIRS.MBM", "/c8a.bmp", "b.bmp", "/4b.bmp"}).status, 0);
    RunResult pairs = bmconv(folder, {"--each", "--mask", "/u", "PAIRS.MBM", "pair.bmp"});
    ASSERT_EQ(pairs.status, 0) << pairs.err;
    for (const char* name : {"pair-1.bmp", "pair-2.bmp", "pair-3.bmp"})
        EXPECT_EQ(tool_test::bmp_bit_count(read_file(folder / name)), 32) << name;
    EXPECT_FALSE(file_exists(folder / "pair-4.bmp"));

    // One target that cannot be written: none is.
    Names before = list_folder(folder.path);
    make_folder(folder / "late-3.bmp");
    RunResult refused = bmconv(folder, {"--each", "--mask", "/u", "PAIRS.MBM", "late.bmp"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "BMCONV: late-3.bmp: not a regular file\n");
    before.push_back("late-3.bmp");
    std::sort(before.begin(), before.end());
    EXPECT_EQ(list_folder(folder.path), before);
}

#ifndef _WIN32

// Runs a bash script with the completion loaded; `complete_words WORD ...`
// in it prints the candidates for the last word, one a line.
RunResult with_completion(const ScratchFolder& folder, const std::string& script) {
    return tool_test::run({"/bin/bash", "-c",
                           "cd '" + folder.path +
                               "' && source '" COMPLETION_PATH "' || exit 9\n"
                               "export LC_ALL=C\n"
                               "complete_words() {\n"
                               "    COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                               "    _bmconv; printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n"
                               "}\n" +
                               script});
}

TEST(Completion, OffersWhatEachPlaceTakes) {
    ScratchFolder folder;
    for (const char* name :
         {"open.png", "close.BMP", "ICONS.MBM", "notes.txt", "icons.h", "my pic.bmp"})
        write_file(folder / name, "");
    make_folder(folder / "art");

    RunResult registered = with_completion(folder, "complete -p bmconv BMCONV");
    EXPECT_EQ(registered.out, "complete -F _bmconv bmconv\ncomplete -F _bmconv BMCONV\n");

    struct Case {
        Names words;
        std::string offered;
    };
    const Case cases[] = {
        {{"bmconv", "--c"}, "--compress\n"},
        {{"bmconv", "--mask", "--m"}, "--mask\n--mask=8\n"},
        // bash splits "--header=i" at the "=".
        {{"BMCONV", "--header", "=", "i"}, "icons.h\n"},
        {{"BMCONV", "--arg-file", "=", "n"}, "notes.txt\n"},
        {{"bmconv", ""}, "ICONS.MBM\nart\n"},
        // MBM files of one bitmap are sources too.
        {{"bmconv", "ICONS.MBM", ""}, "ICONS.MBM\nart\nclose.BMP\nmy pic.bmp\nopen.png\n"},
        {{"bmconv", "ICONS.MBM", "/c8o"}, "/c8open.png\n"},
        {{"bmconv", "ICONS.MBM", "/c1"}, "/c12\n/c16\n"},
        {{"bmconv", "--each", "/u", "I"}, "ICONS.MBM\n"},
        {{"bmconv", "/u", "ICONS.MBM", "/c24c"}, "/c24close.BMP\n"},
        // No options after the MBM file.
        {{"bmconv", "ICONS.MBM", "--c"}, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words) line += " '" + w + "'";
        SCOPED_TRACE(line);
        RunResult offered = with_completion(folder, "complete_words" + line);
        EXPECT_EQ(offered.status, 0) << offered.err;
        std::string out = offered.out;
        // An empty reply prints one blank line.
        if (out == "\n") out.clear();
        EXPECT_EQ(out, c.offered);
    }
    // Before the MBM file "/" is /u or a path from the root.
    RunResult root = with_completion(folder, "complete_words bmconv /");
    EXPECT_NE(root.out.find("\n/u\n"), std::string::npos) << root.out;
    EXPECT_NE(root.out.find("/tmp\n"), std::string::npos) << root.out;
}

// The completion offers every option of the help text, and the endings of
// every format BMCONV packs.
TEST(Completion, KnowsEveryOptionAndSourceFormat) {
    ScratchFolder folder;
    RunResult options = with_completion(folder, "echo $_bmconv_options $_bmconv_sources");
    std::string offered = " " + options.out;
    std::replace(offered.begin(), offered.end(), '\n', ' ');
    for (std::string_view line : {bmconv::usage_text()}) {
        for (std::size_t at = line.find("\n  -"); at != std::string::npos;
             at = line.find("\n  -", at + 1)) {
            std::string_view label = line.substr(at + 3, line.find("  ", at + 3) - at - 3);
            if (label.starts_with("-h, ")) label.remove_prefix(4);
            std::size_t value = label.find('=');
            if (value != std::string_view::npos && label != "--mask=8")
                label = label.substr(0, value + 1);
            EXPECT_NE(offered.find(" " + std::string(label) + " "), std::string::npos) << label;
        }
    }
    for (const mbm::PictureFormat& format : mbm::picture_formats())
        for (std::string_view ending : format.endings) {
            std::string lower;
            for (char c : ending.substr(1)) lower += static_cast<char>(std::tolower(c));
            EXPECT_NE(offered.find(" " + lower + " "), std::string::npos) << ending;
        }
}

// Runs a command in a pseudo-terminal, as at the keyboard, and gives what
// the terminal got.
RunResult at_terminal(const ScratchFolder& folder, const std::string& command,
                      const std::string& environment = "") {
    return tool_test::run(
        {"/bin/sh", "-c",
         "cd '" + folder.path + "' && " + environment + " script -qec \"$0\" /dev/null", command});
}

TEST(Progress, OneLineAtATerminalClearedAtTheEnd) {
    if (tool_test::run({"/bin/sh", "-c", "command -v script"}).status != 0)
        GTEST_SKIP() << "no script(1) to run BMCONV at a pseudo-terminal";
    ScratchFolder folder;
    write_file(folder / "small.bmp", picture(64, 64));
    write_file(folder / "big.bmp", make_bmp24(2000, 2000, [](int x, int y) {
                   return rgba(static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(x * y),
                               static_cast<std::uint8_t>(y));
               }));
    const std::string pack = "'" BMCONV_PATH "' --dither BIG.MBM /c4big.bmp";
    // Shown at once here, so that a short run shows it.
    const std::string at_once = "BMCONV_PROGRESS_DELAY_MS=0";

    RunResult shown = at_terminal(folder, pack, at_once);
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    const std::string cleared = "\r                 \r";
    EXPECT_TRUE(shown.out.starts_with("\rBMCONV: ")) << shown.out;
    EXPECT_TRUE(shown.out.ends_with("% done" + cleared)) << shown.out;
    EXPECT_EQ(shown.out.find('\n'), std::string::npos) << shown.out;

    // A failure is reported on a line of its own after the line is cleared.
    // The line may come back at its next turn before the run ends, and is
    // then cleared again.
    RunResult failed = at_terminal(folder, pack + " missing.bmp", at_once);
    EXPECT_EQ(failed.status, 1);
    const std::string message = "BMCONV: missing.bmp: No such file or directory\r\n";
    const std::size_t at = failed.out.find(message);
    ASSERT_NE(at, std::string::npos) << failed.out;
    EXPECT_TRUE(at == 0 || failed.out.substr(0, at).ends_with(cleared)) << failed.out;
    const std::string after = failed.out.substr(at + message.size());
    EXPECT_TRUE(after.empty() || after.ends_with(cleared)) << failed.out;
    EXPECT_EQ(after.find('\n'), std::string::npos) << failed.out;

    // Nothing with --quiet, nothing when standard error is no terminal,
    // nothing from a run shorter than the usual delay.
    const std::pair<std::string, std::string> silent[] = {
        {"'" BMCONV_PATH "' --quiet --dither BIG.MBM /c4big.bmp", at_once},
        {pack + " 2>err.txt", at_once},
        {"'" BMCONV_PATH "' SMALL.MBM /c8small.bmp", ""},
        {"'" BMCONV_PATH "' /u SMALL.MBM small.bmp", ""},
    };
    for (const auto& [command, environment] : silent) {
        RunResult quiet = at_terminal(folder, command, environment);
        EXPECT_EQ(quiet.status, 0) << command;
        EXPECT_EQ(quiet.out, "") << command;
    }
    EXPECT_EQ(read_file(folder / "err.txt"), "");
}

#endif

}  // namespace
