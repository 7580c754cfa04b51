// ASCII letter case, the only case there is for DOS names: a to z and A to Z,
// every other byte (those above 0x7F included) as it is.
#pragma once

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
