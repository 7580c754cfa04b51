/*
 * Selects tintmid_profile for run_program; an exit status other than 0 must be set in there.
 */
#include "conversion.hpp"

int main(int argc, char** argv) { run_program(tintmid_profile, argc, argv); }
