/*
 * Turns the command tail into a file name, cuts the extension off to get a stem, and builds BMCONV
 * command lines from that stem and the profile's tails. Both conversion steps work on the same
 * name variable, so the second sees what the first has cut. Extensions match in capitals only, and
 * a name that ends in neither prints and runs nothing.
 */
#include "conversion.hpp"

#include <initializer_list>

#include "services.hpp"

namespace {

constexpr std::string_view bmp_extension = ".BMP";
constexpr std::string_view mbm_extension = ".MBM";

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

}  // namespace

std::string trim_spaces(std::string_view text) {
    std::size_t last = text.find_last_not_of(' ');
    if (last == std::string_view::npos) return {};
    // The return above guarantees a character that is not a space, so the search from the front
    // finds one and substr gets a valid start.
    return std::string(text.substr(0, last + 1).substr(text.find_first_not_of(' ')));
}

void run_conversion(const ConversionProfile& profile) {
    std::string name = unquote_name(trim_spaces(read_command_tail()));

    if (name.ends_with(bmp_extension)) {
        name.resize(name.size() - bmp_extension.size());
        print_line(joined({"Converting ", name, bmp_extension}));
        print_line(profile.forward_label);
        print_line(joined({name, mbm_extension}));
        run_command(joined({"BMCONV ", name, profile.forward_tail, name, bmp_extension}));
    }
    // Tested on what the forward step left: "X.MBM.BMP" converts both ways.
    if (name.ends_with(mbm_extension)) {
        name.resize(name.size() - mbm_extension.size());
        print_line(joined({"Converting ", name, mbm_extension}));
        print_line("to");
        print_line(joined({name, bmp_extension}));
        run_command(joined({"BMCONV /u ", name, profile.reverse_tail, name, bmp_extension}));
    }
}

void run_program(const ConversionProfile& profile, int argc, char** argv) {
    start_runtime(profile.module_name, argc, argv);
    run_conversion(profile);
    end_program();
}
