// A recording stand-in used by the tests, built twice: as the command
// interpreter named by COMSPEC and as BMCONV on PATH. Each call appends the
// arguments it got (argv[0] left out; on Windows the command line after the
// program's name) to the file named by the environment variable
// RECORD_VARIABLE, every argument ended by NUL and the call ended by a line
// feed. Then, on request:
//   RECORD_SAY           text written to standard output
//   RECORD_EXIT          comma-separated exit statuses, one per call in turn
//   RECORD_GROUP_SIGNAL  a signal number sent to its whole process group
#include "recorder.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

int earlier_calls(const char* record) {
    std::ifstream in(record, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    int calls = 0;
    for (char c : text) calls += c == '\n';
    return calls;
}

// The status listed for this call; past the end of the list, the last one.
int exit_status_for(int call) {
    const char* list = std::getenv("RECORD_EXIT");
    if (!list) return 0;
    std::istringstream statuses(list);
    std::string item, last = "0";
    for (int i = 0; std::getline(statuses, item, ','); ++i) {
        last = item;
        if (i == call) break;
    }
    // Windows exit codes such as 0xC000013A do not fit an int as written.
    return static_cast<int>(std::strtoul(last.c_str(), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
    int call = 0;
    if (const char* record = std::getenv(RECORD_VARIABLE)) {
        call = earlier_calls(record);
        std::ofstream out(record, std::ios::binary | std::ios::app);
        for (const std::string& argument : received_arguments(argc, argv)) out << argument << '\0';
        out << '\n';
    }
    if (const char* text = std::getenv("RECORD_SAY")) {
        if (!say(text)) return 99;
    }
    if (const char* signal_number = std::getenv("RECORD_GROUP_SIGNAL")) {
        signal_own_group(std::atoi(signal_number));
        return 98;
    }
    return exit_status_for(call);
}
