/*
 * Turns text, places and environment entries into new strings, counts or yes/no answers, keeping
 * no state between calls and asking nothing of the platform. Whatever depends on the system comes
 * in as a parameter, such as the way of counting or the special characters. Returned strings are
 * copies, so they may outlive the views they were made from.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "ascii.hpp"

std::string join_arguments(std::span<char* const> arguments) {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += arguments[i];
    }
    return joined;
}

std::string normalise_tail(std::string_view raw) {
    std::string tail;
    std::size_t i = 0;
    while (i < raw.size() && raw[i] == ' ') ++i;
    // The raw tail "  a b" followed by CR and "c" gives "A B"; one of blanks only gives an empty
    // string.
    for (; i < raw.size() && raw[i] != '\r' && raw[i] != '\0'; ++i) {
        tail += ascii_upper(raw[i]);
    }
    return tail;
}

std::string console_text(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for below
        // 0x20, turning UTF-8 letters into '?'.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) c = '?';
    }
    return shown;
}

std::string redirected_text(std::string_view text) {
    std::string bytes;
    for (char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    return bytes;
}

bool command_is_refused(std::string_view command, std::string_view special_characters,
                        CommandLength counted) {
    constexpr std::size_t longest_command = 124;
    // 100 ASCII letters and 20 two-byte ones are 140 bytes, which is refused, but 120 characters,
    // which is within the limit. Exactly 124 still passes.
    std::size_t length =
        counted == CommandLength::characters ? utf8_length(command) : command.size();
    return length > longest_command ||
           command.find_first_of(special_characters) != std::string_view::npos ||
           command.find('\t') != std::string_view::npos ||
           command.find("  ") != std::string_view::npos;
}

std::string report_line(const RuntimeError& error, std::string_view module_name,
                        std::string_view location) {
    std::string field(module_name);
    // Without the test, resize would cut a name longer than 8 characters.
    if (field.size() < 8) field.resize(8, ' ');
    std::string line(error.message);
    line += " in module ";
    line += field;
    line += " at address ";
    line += location;
    return line;
}

std::string location_code(const CodePlace& where) {
    // FNV-1a over "file:line".
    std::string place = where.file;
    place += ':';
    place += std::to_string(where.line);
    std::uint32_t hash = 2166136261u;
    for (char c : place) {
        // The cast keeps a byte from 0x80 up from being sign-extended into the upper 24 bits of
        // the hash. The multiplication wraps modulo 2^32, as FNV-1a needs.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    // Nine characters and the closing NUL: a hash of 0x1A2B3C4D becomes 1A2B:3C4D.
    char code[10];
    std::snprintf(code, sizeof code, "%04X:%04X", static_cast<unsigned>(hash >> 16),
                  static_cast<unsigned>(hash & 0xFFFF));
    return code;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t characters = 0;
    // The bytes C3 A9 count as one character: C3 masks to C0 and adds 1, A9 masks to 80 and adds
    // 0.
    for (char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return characters;
}

std::string without_enclosing_quotes(std::string_view name) {
    // The size test comes first because a lone quote is both front and back, and its size less 2
    // would wrap round.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return std::string(name);
}

std::string find_interpreter(const char* const* environment, std::string_view fallback,
                             bool names_ignore_case) {
    constexpr std::string_view name = "COMSPEC=";
    auto same = [names_ignore_case](char wanted, char c) {
        if (names_ignore_case) c = ascii_upper(c);
        return c == wanted;
    };
    for (; environment && *environment; ++environment) {
        std::string_view entry = *environment;
        // std::equal reads as many characters of the entry as the name has, so a shorter entry
        // must be ruled out first.
        if (entry.size() >= name.size() &&
            std::equal(name.begin(), name.end(), entry.begin(), same))
            return std::string(entry.substr(name.size()));
    }
    return std::string(fallback);
}
