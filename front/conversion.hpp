// The conversion front end shared by the five programs: their profiles, the
// one conversion routine, and the program entry that runs it.
#pragma once

#include <string>
#include <string_view>

// Everything that differs between the five programs.
struct ConversionProfile {
    std::string_view module_name;    // 1 to 8 capital letters and digits
    std::string_view forward_label;  // second line printed for ".BMP" to ".MBM"
    std::string_view forward_tail;   // between the two stems, ".BMP" to ".MBM"
    std::string_view reverse_tail;   // between the two stems, ".MBM" to ".BMP"
};

inline constexpr ConversionProfile tintlo_profile{"TINTLO", "to 16 colour image", ".MBM /c4",
                                                  ".MBM "};
inline constexpr ConversionProfile tintmid_profile{"TINTMID", "to 256 colour image", ".MBM /c8",
                                                   ".MBM /c8"};
inline constexpr ConversionProfile greylvl_profile{"GREYLVL", "to 16 Greyscale image", ".MBM /4",
                                                   ".MBM "};
inline constexpr ConversionProfile tinthi_profile{"TINTHI", "to 64K colour image", ".MBM /c16",
                                                  ".MBM "};
inline constexpr ConversionProfile plaincv_profile{"PLAINCV", "to", ".MBM ", ".MBM "};

// The text without the spaces at its end and then at its start; only the
// space character counts.
std::string trim_spaces(std::string_view text);

// Takes the file name from the command tail and, by its last four characters,
// converts ".BMP" to ".MBM", then (on what is left) ".MBM" to ".BMP": three
// lines printed and one BMCONV command run for each.
void run_conversion(const ConversionProfile& profile);

// The whole of a program: starts the run-time services, converts, ends.
[[noreturn]] void run_program(const ConversionProfile& profile, int argc, char** argv);
