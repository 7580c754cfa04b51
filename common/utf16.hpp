// UTF-8, as texts are held inside, to and from the UTF-16 of Windows'
// wide-character calls. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// Both conversions call Windows twice, first without a buffer to get the length, then to fill a
// string of that size.
inline std::wstring wide(std::string_view bytes) {
    if (bytes.empty()) return {};
    int n =
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    // The explicit input length keeps a terminating null out of n: "é", two bytes, gives 1.
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return text;
}

inline std::string utf8(std::wstring_view text) {
    // Windows fails a length of 0, so empty text returns early.
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                        nullptr, nullptr);
    return bytes;
}
