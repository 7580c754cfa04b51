// A run-time error: its number, which is the exit status after its report,
// and its message. A record of its own, so that the text work and the
// platform layer can name one without the services around them.
#pragma once

#include <string_view>

struct RuntimeError {
    int number;
    std::string_view message;
};

inline constexpr RuntimeError illegal_function_call{5, "Illegal function call"};
inline constexpr RuntimeError out_of_memory{7, "Out of memory"};

// A place in the program's source, for the address in an error report. As a
// defaulted parameter it is the place of the call. (Not std::source_location:
// clang 14 with libstdc++ 12 does not provide it; these builtins work with
// both g++ and clang, and give the same place in every run of a build.)
struct CodePlace {
    const char* file;
    unsigned line;
    constexpr CodePlace(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : file(file), line(line) {}
};
