// Helpers for the BMCONV tests: scratch folders, small files and tiny BMPs
// built here, apart from the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "picture.hpp"
#include "run_program.hpp"

namespace tool_test {

using test_support::can_limit_file_size;
using test_support::Picture;
using test_support::Rgba;
using test_support::rgba;
using test_support::RunOptions;
using test_support::RunResult;

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
struct ScratchFolder {
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The path of a name as the file library takes it: the bytes as they are on
// POSIX, UTF-8 made wide on Windows; and back.
std::filesystem::path file_path(const std::string& name);
std::string name_of(const std::filesystem::path& path);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> list_folder(const std::string& path);

// An uncompressed 24-bit BMP, rows bottom-up, with a 40-byte header.
std::string make_bmp24(int width, int height, const std::function<Rgba(int x, int y)>& pixel);

// A 24-bit BMP of make_bmp24 whose neighbouring pixels differ: red x * 37
// + seed, green y * 53, blue 255 - x * y.
std::string many_colours_bmp(int width, int height, int seed = 0);

// The pixels of a 24-bit BMP of the kind make_bmp24 writes, row by row from
// the top; nullopt when the file is not such a BMP.
std::optional<Picture> read_bmp24(const std::string& bytes);

// The bits per pixel in a BMP's header.
int bmp_bit_count(const std::string& bytes);

// Runs a program with the given arguments (argv[0] first) and waits for it.
inline RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    return test_support::run_program(argv, options);
}

// Runs `program` (its path) in the folder with the given arguments.
inline RunResult run_in(const ScratchFolder& folder, const std::string& program,
                        std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), program);
    options.folder = folder.path;
    return test_support::run_program(args, options);
}

// What the five programs need to reach BMCONV in the given folder: PATH with
// that folder first, and COMSPEC naming the system's interpreter (/bin/sh,
// or cmd.exe on Windows).
std::vector<std::string> program_environment(const std::string& bmconv_folder);

}  // namespace tool_test
