#include "arg_file.hpp"

#include "command_line.hpp"
#include "system.hpp"

namespace bmconv {

std::vector<std::string> arg_file_words(std::string_view text, const std::string& name) {
    if (text.size() > arg_file_limit)
        throw UsageError(name + ": too large for a list of names (" +
                         std::to_string(arg_file_limit >> 20) + " MiB at most)");
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string> words;
    std::size_t line = 0;
    while (!text.empty()) {
        ++line;
        std::size_t end = text.find('\n');
        std::string_view word = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (word.ends_with('\r')) word.remove_suffix(1);
        for (char c : word)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                throw UsageError(name + ": line " + std::to_string(line) +
                                 ": not a text file (it holds control characters)");
        if (!word.empty()) words.emplace_back(word);
    }
    return words;
}

std::vector<std::string> read_arg_file(const std::string& name) {
    std::string text;
    try {
        text = system::read_whole(name == "-" ? "" : name, arg_file_limit);
    } catch (const system::SystemError& e) {
        throw UsageError(name + ": " + e.what());
    }
    return arg_file_words(text, name == "-" ? "standard input" : name);
}

}  // namespace bmconv
