// The parts of the test harness that are the same on every system: records
// of the stand-ins' calls, the program's output and its report.
#include "harness.hpp"

#include <regex>

namespace {

std::vector<Call> read_calls(const std::string& path) {
    std::vector<Call> calls;
    std::string text = file_contents(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        Call call;
        std::string_view line(text.data() + start, end - start);
        // Each argument ends in a NUL and each call in a line feed, so "-c\0X\0\n" gives {"-c",
        // "X"}.
        for (std::size_t nul; (nul = line.find('\0')) != std::string_view::npos;
             line.remove_prefix(nul + 1)) {
            call.emplace_back(line.substr(0, nul));
        }
        calls.push_back(call);
    }
    return calls;
}

}  // namespace

Report split_report(const std::string& output, std::string_view report_head) {
    static const std::regex tail(" at address ([0-9A-F]{4}:[0-9A-F]{4})\r\n$");
    std::string head = "\r\n" + std::string(report_head);
    // The last match counts, so an earlier copy of the same words stays in the text before the
    // report.
    std::size_t at = output.rfind(head);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no report \"" << report_head << "\" in: " << output;
        return {};
    }
    std::smatch match;
    std::string rest = output.substr(at + head.size());
    if (!std::regex_match(rest, match, tail)) {
        ADD_FAILURE() << "bad end of the report: " << rest;
        return {};
    }
    return {output.substr(0, at), match[1]};
}

void ProgramTest::set_environment(const std::string& entry) {
    remove_environment(entry.substr(0, entry.find('=')));
    environment.push_back(entry);
}

void ProgramTest::remove_environment(std::string_view name) {
    std::erase_if(environment, [&](const std::string& entry) {
        // The "=" must follow the name directly: removing COMSPEC leaves COMSPECX=... in place.
        return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
    });
}

std::vector<Call> ProgramTest::interpreter_calls() const {
    return read_calls(scratch + "/interpreter-calls");
}

std::vector<Call> ProgramTest::bmconv_calls() const {
    return read_calls(scratch + "/bmconv-calls");
}
