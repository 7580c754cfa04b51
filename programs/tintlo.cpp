/*
 * Gives run_program the unaltered arguments and tintlo_profile; should it return, main yields
 * status 0.
 */
#include "conversion.hpp"

int main(int argc, char** argv) { run_program(tintlo_profile, argc, argv); }
