// The recording stand-in on POSIX systems.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "recorder.hpp"

std::vector<std::string> received_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

bool say(const std::string& text) { return write(STDOUT_FILENO, text.data(), text.size()) >= 0; }

void signal_own_group(int signal_number) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    kill(0, signal_number);
    // Not ended by it: leave after a while rather than linger.
    sleep(5);
}
