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
