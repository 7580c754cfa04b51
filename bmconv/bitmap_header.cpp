#include "bitmap_header.hpp"

#include <set>
#include <string_view>

namespace bmconv {
namespace {

std::string_view base_name(std::string_view path) {
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view stem_of(std::string_view path) {
    std::string_view base = base_name(path);
    std::size_t dot = base.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? base : base.substr(0, dot);
}

bool is_letter_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Letters in capitals and digits; every run of anything else one "_", none
// at either end, so that no name holds "__" or starts with "_" (names kept
// for the compiler in C and C++).
std::string identifier_part(std::string_view text) {
    std::string part;
    for (char c : text) {
        if (is_letter_or_digit(c))
            part += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        else if (!part.empty() && part.back() != '_')
            part += '_';
    }
    if (!part.empty() && part.back() == '_') part.pop_back();
    return part;
}

// A part that starts a name: never empty, never starting with a digit.
std::string leading_part(std::string_view text, std::string_view fallback) {
    std::string part = identifier_part(text);
    if (part.empty()) return std::string(fallback);
    if (part[0] >= '0' && part[0] <= '9') return std::string(fallback) + "_" + part;
    return part;
}

// Names handed out in order, each one unique: a name already taken, or
// wanted by a later entry, gets the first free "_2", "_3", ...
class UniqueNames {
  public:
    explicit UniqueNames(std::set<std::string> wanted) : wanted_(std::move(wanted)) {}
    std::string take(const std::string& name) {
        std::string chosen = name;
        for (int k = 2; taken_.contains(chosen) || (chosen != name && wanted_.contains(chosen));
             ++k)
            chosen = name + "_" + std::to_string(k);
        taken_.insert(chosen);
        return chosen;
    }

  private:
    std::set<std::string> wanted_;
    std::set<std::string> taken_;
};

// The name as a comment may hold it: printable ASCII, no "*/".
std::string in_comment(std::string_view name) {
    std::string text;
    for (char c : name) text += c >= ' ' && c <= '~' && c != '*' ? c : '?';
    return text;
}

}  // namespace

std::string bitmap_header(const std::string& header, const std::string& mbm,
                          const std::vector<HeaderPicture>& pictures, bool masks) {
    std::string prefix = leading_part(stem_of(mbm), "MBM");
    std::vector<std::string> wanted;
    for (const HeaderPicture& picture : pictures) {
        std::string part = identifier_part(stem_of(picture.source));
        std::string name = prefix + "_" + (part.empty() ? "BITMAP" : part);
        if (picture.frame != 0) (name += '_') += std::to_string(picture.frame);
        wanted.push_back(name);
        if (masks) wanted.push_back(name + "_MASK");
    }
    std::string guard = leading_part(base_name(header), "HEADER");
    std::string count = prefix + "_COUNT";

    UniqueNames names(std::set<std::string>(wanted.begin(), wanted.end()));
    guard = names.take(guard);
    count = names.take(count);
    std::string text = "/* The bitmaps of " + in_comment(base_name(mbm)) +
                       ", by their numbers in the file; written by BMCONV. */\n"
                       "#ifndef " +
                       guard + "\n#define " + guard + "\n\nenum {\n";
    for (std::size_t i = 0; i < wanted.size(); ++i)
        text += "    " + names.take(wanted[i]) + " = " + std::to_string(i) + ",\n";
    text += "    " + count + " = " + std::to_string(wanted.size()) + "\n};\n\n#endif\n";
    return text;
}

}  // namespace bmconv
