// The pure text work of the front end and the run-time services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion.hpp"
#include "text.hpp"

namespace {

TEST(TrimSpaces, RemovesOnlySpacesAtBothEnds) {
    // A tab stops the trimming: " \t a \t " loses one space at each end and keeps those between
    // its tabs.
    struct Case {
        std::string text, trimmed;
    } cases[] = {
        {"", ""},           {"    ", ""},       {"a", "a"},
        {"  a b  ", "a b"}, {"\ta\t", "\ta\t"}, {" \t a \t ", "\t a \t"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_spaces(c.text), c.trimmed) << '"' << c.text << '"';
}

TEST(CommandTail, SkipsLeadingSpacesCutsAtCrOrNulAndUpperCasesLetters) {
    using namespace std::string_literals;
    // Trailing spaces stay, and a tab ends the skipping of leading ones. The characters `, { and @
    // border the letter ranges and must come through unchanged. The s suffix keeps what follows \0
    // in the string; a plain literal would end there, and the case would pass without any cut
    // being made.
    struct Case {
        std::string raw, tail;
    } cases[] = {
        {"   pic.bmp  ", "PIC.BMP  "},
        {" \tpic", "\tPIC"},
        {"caf\xe9 \xff\x80z{`@", "CAF\xe9 \xff\x80Z{`@"},
        {"a.bmp\rb.bmp", "A.BMP"},
        {"a.bmp\0b.bmp"s, "A.BMP"},
        {"a\nb", "A\nB"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalise_tail(c.raw), c.tail) << '"' << c.raw << '"';
}

TEST(CommandTail, JoinsArgumentsWithSingleSpaces) {
    // The cases hold bare pointers, as argv does, so these strings must outlive them. An empty
    // argument still brings its separator: "", "a", "" gives " a ".
    std::string a = "a", empty, b = "b  c";
    struct Case {
        std::vector<char*> arguments;
        std::string joined;
    } cases[] = {
        {{}, ""},
        {{a.data()}, "a"},
        {{a.data(), b.data()}, "a b  c"},
        {{empty.data(), a.data(), empty.data()}, " a "},
    };
    for (const Case& c : cases) EXPECT_EQ(join_arguments(c.arguments), c.joined);
}

TEST(LineText, ConsoleShowsControlBytesAsQuestionMarksAndRedirectedKeepsEveryByte) {
    std::string text = "a\x1b[1m\tb\x7f\xe9\n\r";
    // Tab and the byte E9 pass through, while escape, DEL, line feed and carriage return each
    // become one question mark.
    EXPECT_EQ(console_text(text), "a?[1m\tb?\xe9??");
    // A line feed grows to CR LF and a carriage return is left alone, so "\n\r" comes out as
    // "\r\n\r".
    EXPECT_EQ(redirected_text(text), "a\x1b[1m\tb\x7f\xe9\r\n\r");
}

TEST(Report, PadsTheModuleNameToEightCharacters) {
    // TINTLO has six letters, so two blanks of padding and the one before "at" make three; eight
    // letters leave just the one.
    EXPECT_EQ(report_line(illegal_function_call, "TINTLO", "0000:FFFF"),
              "Illegal function call in module TINTLO   at address 0000:FFFF");
    EXPECT_EQ(report_line(out_of_memory, "ABCDEFGH", "12AB:CD34"),
              "Out of memory in module ABCDEFGH at address 12AB:CD34");
    EXPECT_EQ(report_line(illegal_function_call, "X", "1234:5678"),
              "Illegal function call in module X        at address 1234:5678");
}

// The code is FNV-1a over "file:line", its high and low halves in hexadecimal;
// the expected values were computed apart from the code, from that definition.
TEST(Report, LocationCodeIsTheHashOfFileAndLine) {
    EXPECT_EQ(location_code(CodePlace("a.cpp", 1)), "3E27:0932");
    // FNV-1a ends by multiplying by 0x01000193, and here the values before that step differ by
    // one, so the two codes lie that far apart: 3E270932 less 3D27079F is 01000193.
    EXPECT_EQ(location_code(CodePlace("a.cpp", 2)), "3D27:079F");
}

// The place comes in as a default argument, which is evaluated for each call, so it is the
// caller's line that is expected and not this one.
CodePlace place_of_call(CodePlace where = {}) { return where; }

TEST(Report, APlaceLeftToItsDefaultIsThatOfTheCall) {
    // These two calls must stay on neighbouring lines, since the test expects their numbers to
    // differ by one.
    CodePlace first = place_of_call();
    CodePlace second = place_of_call();
    EXPECT_EQ(second.line, first.line + 1);
    EXPECT_STREQ(first.file, __FILE__);
}

TEST(Interpreter, IsTheFirstEntryNamedCOMSPECInCapitalsOrInAnyCaseWhereNamesIgnoreCase) {
    struct Case {
        std::vector<const char*> environment;
        std::string exact, any_case;
    } cases[] = {
        {{"PATH=/bin"}, "/bin/sh", "/bin/sh"},
        {{"comspec=/x", "ComSpec=/y"}, "/bin/sh", "/x"},
        {{"ComSpec=/y", "COMSPEC=/z"}, "/z", "/y"},
        {{"XCOMSPEC=/x", "COMSPECS=/y", "COMSPEC", " comspec=/w"}, "/bin/sh", "/bin/sh"},
        {{"A=1", "COMSPEC=/first", "COMSPEC=/second"}, "/first", "/first"},
        {{"COMSPEC=rel ative=x"}, "rel ative=x", "rel ative=x"},
        {{"COMSPEC="}, "", ""},
    };
    // The list must end in a null pointer, as a process environment does, so the rows are changed
    // here and cannot be const.
    for (Case& c : cases) {
        c.environment.push_back(nullptr);
        EXPECT_EQ(find_interpreter(c.environment.data(), "/bin/sh", false), c.exact);
        EXPECT_EQ(find_interpreter(c.environment.data(), "/bin/sh", true), c.any_case);
    }
    // Without any environment the fallback is the answer, whereas an entry with an empty value,
    // "COMSPEC=", gives the empty text.
    EXPECT_EQ(find_interpreter(nullptr, "/bin/sh", true), "/bin/sh");
}

TEST(CommandLength, CountsUtf8CharactersNotBytes) {
    struct Case {
        std::string text;
        std::size_t characters;
    } cases[] = {
        {"", 0},
        {"PIC.BMP", 7},
        {"CAF\xc3\xa9.BMP", 8},           // é: two bytes
        {"\xe6\x97\xa5\xe6\x9c\xac", 2},  // 日本: three bytes each
        {"\xf0\x9f\x98\x80", 1},          // one character of four bytes
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_length(c.text), c.characters) << c.text;
}

// The limit of 124 in bytes (POSIX) or in characters (Windows): 124 é are
// 248 bytes.
TEST(CommandLength, TheLimitCountsWhatThePlatformSays) {
    auto repeated = [](std::string_view text, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += text;
        return out;
    };
    // 62 é make 124 bytes and pass both ways; 63 make 126 bytes, too many in bytes but few in
    // characters.
    struct Case {
        std::string command;
        bool refused_in_bytes, refused_in_characters;
    } cases[] = {
        {repeated("A", 124), false, false},       {repeated("A", 125), true, true},
        {repeated("\xc3\xa9", 62), false, false}, {repeated("\xc3\xa9", 63), true, false},
        {repeated("\xc3\xa9", 124), true, false}, {repeated("\xc3\xa9", 125), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.size());
        EXPECT_EQ(command_is_refused(c.command, "*"), c.refused_in_bytes);
        EXPECT_EQ(command_is_refused(c.command, "*", CommandLength::characters),
                  c.refused_in_characters);
    }
}

TEST(Quotes, OnePairAroundTheWholeNameIsRemoved) {
    // A lone quote is no pair and stays. The first and last characters decide, so quotes left
    // inside, as in A" "B.BMP, are not matched up.
    struct Case {
        std::string name, unquoted;
    } cases[] = {
        {"\"MY PIC.BMP\"", "MY PIC.BMP"},
        {"\"\"A.BMP\"\"", "\"A.BMP\""},
        {"\"\"", ""},
        {"\"", "\""},
        {"\"A.BMP", "\"A.BMP"},
        {"A\".BMP\"", "A\".BMP\""},
        {"\"A\" \"B.BMP\"", "A\" \"B.BMP"},
        {"PIC.BMP", "PIC.BMP"},
    };
    for (const Case& c : cases) EXPECT_EQ(without_enclosing_quotes(c.name), c.unquoted) << c.name;
}

}  // namespace
