#include "text.hpp"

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
    for (; i < raw.size() && raw[i] != '\r' && raw[i] != '\0'; ++i) {
        tail += ascii_upper(raw[i]);
    }
    return tail;
}

std::string console_text(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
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

bool holds_any_of(std::string_view text, std::string_view characters) {
    return text.find_first_of(characters) != std::string_view::npos;
}

std::string report_line(const RuntimeError& error, std::string_view module_name,
                        std::string_view location) {
    std::string field(module_name);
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
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    char code[10];
    std::snprintf(code, sizeof code, "%04X:%04X", static_cast<unsigned>(hash >> 16),
                  static_cast<unsigned>(hash & 0xFFFF));
    return code;
}

std::string find_interpreter(const char* const* environment, std::string_view fallback) {
    constexpr std::string_view name = "COMSPEC=";
    for (; environment && *environment; ++environment) {
        std::string_view entry = *environment;
        if (entry.starts_with(name)) return std::string(entry.substr(name.size()));
    }
    return std::string(fallback);
}
