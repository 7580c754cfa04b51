// BMCONV: converts between BMP files and MBM multi-bitmap files.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bmconv/command_line.hpp"
#include "bmconv/convert_files.hpp"
#include "bmconv/file_names.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(bmconv::usage_text().c_str(), stderr);
        return 2;
    }
    try {
        bmconv::CommandLine line = bmconv::parse_command_line(args, bmconv::exists_in_any_case);
        if (line.action == bmconv::Action::help) {
            std::fputs(bmconv::usage_text().c_str(), stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        }
        return bmconv::convert_files(line);
    } catch (const bmconv::UsageError& e) {
        std::fprintf(stderr, "BMCONV: %s\nRun BMCONV -h for help.\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "BMCONV: %s\n", e.what());
        return 1;
    }
}
