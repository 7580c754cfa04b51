// What the recording stand-in needs of the system; one file per platform.
#pragma once

#include <string>
#include <vector>

// What this call received, as it is recorded: the arguments on POSIX; on
// Windows the command line after the program's name, as one text, which
// shows the quotes and blanks as the caller wrote them.
std::vector<std::string> received_arguments(int argc, char** argv);

// Writes the text to standard output; false when that fails.
bool say(const std::string& text);

// Sends the signal to the stand-in's whole process group (POSIX). Returns if
// the stand-in is not ended by it, and at once where there are no signals.
void signal_own_group(int signal_number);
