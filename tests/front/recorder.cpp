// A recording stand-in used by the tests, built twice: as the command
// interpreter named by COMSPEC and as BMCONV on PATH. Each call appends the
// arguments it got (argv[0] left out) to the file named by the environment
// variable RECORD_VARIABLE, every argument ended by NUL and the call ended by a
// line feed. Then, on request:
//   RECORD_SAY           text written to standard output
//   RECORD_EXIT          comma-separated exit statuses, one per call in turn
//   RECORD_GROUP_SIGNAL  a signal number sent to its whole process group
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
    return std::atoi(last.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int call = 0;
    if (const char* record = std::getenv(RECORD_VARIABLE)) {
        call = earlier_calls(record);
        std::ofstream out(record, std::ios::binary | std::ios::app);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
        out << '\n';
    }
    if (const char* say = std::getenv("RECORD_SAY")) {
        std::string text = say;
        if (write(STDOUT_FILENO, text.data(), text.size()) < 0) return 99;
    }
    if (const char* signal_number = std::getenv("RECORD_GROUP_SIGNAL")) {
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        kill(0, std::atoi(signal_number));
        // Not ended by it: leave after a while rather than linger.
        sleep(5);
        return 98;
    }
    return exit_status_for(call);
}
