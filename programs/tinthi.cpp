/*
 * Starts run_program with tinthi_profile, which alone sets this program apart from tintlo and
 * tintmid.
 */
#include "conversion.hpp"

int main(int argc, char** argv) { run_program(tinthi_profile, argc, argv); }
