// BMCONV's command-line reading, with a made-up set of existing files.
//
// Input: the arguments, each ended by NUL; after an empty argument, the
// names that exist, each ended by NUL. Checks: the reading either refuses
// with a usage error or yields a command with an MBM name and at least one
// bitmap (for --list, MBM names and no bitmap), every name taken from the
// words given; options only for the actions that use them; and it is the
// same when done again.
#include "command_line.hpp"

#include <set>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace {

struct Input {
    std::vector<std::string> args;
    std::set<std::string> existing;
};

Input split(const std::uint8_t* data, std::size_t size) {
    Input input;
    bool naming_files = false;
    std::string item;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            item += static_cast<char>(data[i]);
            continue;
        }
        if (naming_files) {
            input.existing.insert(item);
        } else if (item.empty()) {
            naming_files = true;
        } else {
            input.args.push_back(item);
        }
        item.clear();
    }
    return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input = split(data, size);
    auto exists = [&](const std::string& name) { return input.existing.count(name) > 0; };
    bmconv::CommandLine line;
    try {
        line = bmconv::parse_command_line(input.args, exists);
    } catch (const bmconv::UsageError& e) {
        FUZZ_CHECK(*e.what() != '\0');
        return 0;
    }
    FUZZ_CHECK(line == bmconv::parse_command_line(input.args, exists));
    if (line.action == bmconv::Action::help || line.action == bmconv::Action::version) return 0;

    // The words as BMCONV joins split names: with single blanks.
    std::string words;
    for (const std::string& arg : input.args) words += " " + arg;
    bool list = line.action == bmconv::Action::list;
    FUZZ_CHECK(line.mbm.empty() == list);
    FUZZ_CHECK(words.find(line.mbm) != std::string::npos);
    FUZZ_CHECK(line.bitmaps.empty() == list);
    FUZZ_CHECK(line.listed.empty() != list);
    for (const std::string& name : line.listed) FUZZ_CHECK(words.find(name) != std::string::npos);
    FUZZ_CHECK(!line.compress || line.action == bmconv::Action::pack);
    FUZZ_CHECK(!list || (line.mask == bmconv::Mask::none && !line.dither));
    for (const bmconv::BitmapName& bitmap : line.bitmaps)
        FUZZ_CHECK(words.find(bitmap.name) != std::string::npos);
    return 0;
}

std::vector<std::string> fuzz_seeds() {
    using namespace std::string_literals;
    return {
        "PIC.MBM\0/c4PIC.BMP\0"s,
        "/u\0PIC.MBM\0/c8PIC.BMP\0"s,
        "MY\0PIC.MBM\0/c4MY\0PIC.BMP\0"s,
        "OUT.MBM\0/c16\0A.BMP\0/8B.BMP\0/C4\0MY\0PIC.BMP\0D.BMP\0"s,
        "/u\0/1990/PIC.MBM\0/1990/PIC.BMP\0\0/1990\0/1990/PIC.MBM\0990\0"s,
        "OUT.MBM\0/c4x.bmp\0\0/c4x.bmp\0x.bmp\0"s,
        "OUT.MBM\0/3d/x.bmp\0\0/3d\0"s,
        "-h\0"s,
        "--version\0"s,
        "--compress\0--mask=8\0T.MBM\0/c16PIC.BMP\0"s,
        "/u\0--mask\0X.MBM\0OUT.BMP\0"s,
        "--dither\0--\0--X\0PIC.MBM\0/c4--X\0PIC.BMP\0"s,
        "--MY\0PIC.MBM\0/c4--MY\0PIC.BMP\0"s,
        "--list\0MY\0PIC.MBM\0B.MBM\0"s,
        "--COMPRESS\0PIC.MBM\0/c4--COMPRESS\0PIC.BMP\0"s,
        "/u\0P.MBM\0--mask\0out.bmp\0"s,
        "--compres\0C.MBM\0a.bmp\0"s,
    };
}
