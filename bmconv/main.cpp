// BMCONV: converts between BMP files and MBM multi-bitmap files.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "arg_file.hpp"
#include "command_line.hpp"
#include "convert_files.hpp"
#include "file_names.hpp"
#include "helper_threads.hpp"
#include "system.hpp"

namespace {

// Large pictures are converted in bands on several threads; beyond this many
// the disk, not the processors, sets the pace. Dithering and the byte runs of
// --compress are work for the processors more than for the disk, and gain
// from up to twice as many.
constexpr unsigned most_threads = 4;
constexpr unsigned most_heavy_threads = 8;

// Prints a text that was asked for on standard output.
int print(const std::string& text, const char* what) {
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "BMCONV: the %s could not be written to standard output\n", what);
    return 1;
}

// What BMCONV is doing, for the message of a failure that no file's report
// covers.
const char* doing = "reading the command line";

int run(const std::vector<std::string>& args) {
    bmconv::FolderListings listings;
    bmconv::CommandLine line =
        bmconv::parse_command_line(args, bmconv::exists_in_any_case, bmconv::read_arg_file);
    if (line.action == bmconv::Action::help) return print(bmconv::usage_text(), "usage text");
    if (line.action == bmconv::Action::version) return print(bmconv::version_text(), "version");
    if (line.action == bmconv::Action::list) {
        doing = "listing";
        std::string listing;
        int status = bmconv::list_bitmaps(line, listing);
        int printed = print(listing, "listing");
        return status != 0 ? status : printed;
    }
    doing = "preparing to convert";
    bmconv::system::install_signal_handlers();
    bmconv::system::prepare_threads();
    mbm::set_thread_starter(bmconv::system::start_helper_thread);
    unsigned processors = bmconv::system::usable_processors();
    bmconv::system::allow_many_open_files();
    bool show_progress = !line.quiet && bmconv::system::standard_error_is_terminal();
    doing = "converting";
    return bmconv::convert_files(line, std::min(most_threads, processors),
                                 std::min(most_heavy_threads, processors), show_progress);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    try {
        args = bmconv::system::command_arguments(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("BMCONV: not enough memory\n", stderr);
        return 1;
    }
    if (args.empty()) {
        std::fputs(bmconv::usage_text().c_str(), stderr);
        return 2;
    }
    try {
        return run(args);
    } catch (const bmconv::UsageError& e) {
        if (e.show_usage)
            std::fprintf(stderr, "BMCONV: %s\n%s", e.what(), bmconv::usage_text().c_str());
        else
            std::fprintf(stderr, "BMCONV: %s\nRun BMCONV -h for help.\n", e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        std::fputs("BMCONV: not enough memory\n", stderr);
        return 1;
    } catch (const std::exception& e) {
        // Failures of the work on a file are reported with its name inside
        // convert_files; what gets here failed around that work.
        std::fprintf(stderr, "BMCONV: %s failed: %s\n", doing, e.what());
        return 1;
    }
}
