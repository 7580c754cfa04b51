/*
 * Runs the shared conversion with greylvl_profile; its sibling programs differ only in the
 * profile.
 */
#include "conversion.hpp"

int main(int argc, char** argv) { run_program(greylvl_profile, argc, argv); }
