/*
 * Passes the command line to run_program under plaincv_profile; no logic lives here.
 */
#include "conversion.hpp"

int main(int argc, char** argv) { run_program(plaincv_profile, argc, argv); }
