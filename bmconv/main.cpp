// BMCONV: converts between BMP files and MBM multi-bitmap files.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "convert_files.hpp"
#include "file_names.hpp"
#include "helper_threads.hpp"
#include "platform.hpp"

namespace {

// Large pictures are converted in bands on several threads; beyond this many
// the disk, not the processors, sets the pace.
constexpr unsigned most_threads = 4;

int run(const std::vector<std::string>& args) {
    bmconv::FolderListings listings;
    bmconv::CommandLine line = bmconv::parse_command_line(args, bmconv::exists_in_any_case);
    if (line.action == bmconv::Action::help) {
        std::fputs(bmconv::usage_text().c_str(), stdout);
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
        std::fputs("BMCONV: the usage text could not be written to standard output\n", stderr);
        return 1;
    }
    bmconv::platform::install_signal_handlers();
    bmconv::platform::prepare_threads();
    bmconv::set_thread_starter(bmconv::platform::start_helper_thread);
    unsigned threads = std::min(most_threads, bmconv::platform::usable_processors());
    return bmconv::convert_files(line, threads);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = bmconv::platform::command_arguments(argc, argv);
    if (args.empty()) {
        std::fputs(bmconv::usage_text().c_str(), stderr);
        return 2;
    }
    try {
        return run(args);
    } catch (const bmconv::UsageError& e) {
        std::fprintf(stderr, "BMCONV: %s\nRun BMCONV -h for help.\n", e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        std::fputs("BMCONV: not enough memory to read the command line\n", stderr);
        return 1;
    } catch (const std::exception& e) {
        // Failures of the work on a file are reported with its name inside
        // convert_files; what gets here comes from reading the command line.
        std::fprintf(stderr, "BMCONV: reading the command line failed: %s\n", e.what());
        return 1;
    }
}
