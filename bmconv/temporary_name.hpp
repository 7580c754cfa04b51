// The hidden names that temporaries have beside their targets, the same on
// every platform. For system_posix.cpp and system_windows.cpp.
#pragma once

#include <random>
#include <string>

#include "system.hpp"

namespace bmconv::system {

// A fresh name in the folder ("" for the current one), hidden from plain
// listings: ".bmconv-" and eight random letters and digits.
inline std::string temporary_name(const std::string& folder) {
    static std::mt19937 random{std::random_device{}()};
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = folder;
    if (!name.empty() && path_separators().find(name.back()) == std::string_view::npos)
        name += path_separators()[0];
    name += ".bmconv-";
    for (int i = 0; i < 8; ++i) name += letters[random() % (sizeof letters - 1)];
    return name;
}

// Makes a file under a fresh temporary name in the folder with make(name),
// which returns true when it made the file and false when the name was
// taken, and throws SystemError on any other failure; other names are tried
// while they are taken. Returns the name.
template <typename Make>
std::string make_under_temporary_name(const std::string& folder, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name(folder);
        if (make(name)) return name;
    }
    throw SystemError("File exists: no temporary name is free");
}

}  // namespace bmconv::system
