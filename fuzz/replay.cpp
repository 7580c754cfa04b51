// Runs a fuzz target without libFuzzer, as an ordinary test: over its own
// seeds, then over every file named or found in the folders named (the
// inputs that once found a fault). With --write-seeds FOLDER it writes the
// seeds there instead, to start a corpus for libFuzzer.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace {

void run_one(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--write-seeds") {
        std::filesystem::create_directories(args[1]);
        std::vector<std::string> seeds = fuzz_seeds();
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream(std::filesystem::path(args[1]) / ("seed-" + std::to_string(i)),
                          std::ios::binary)
                << seeds[i];
        }
        std::cout << seeds.size() << " seeds written to " << args[1] << "\n";
        return 0;
    }
    std::size_t count = 0;
    for (const std::string& seed : fuzz_seeds()) {
        run_one(seed);
        ++count;
    }
    for (const std::string& arg : args) {
        std::vector<std::filesystem::path> files;
        if (!std::filesystem::exists(arg)) {
            std::cout << "no inputs kept in " << arg << "\n";  // no fault found yet
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (const auto& file : files) {
            std::cout << "input " << file.string() << "\n" << std::flush;
            run_one(contents(file));
            ++count;
        }
    }
    std::cout << count << " inputs passed\n";
    return 0;
}
