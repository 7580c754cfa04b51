#include "file_names.hpp"

#include <map>
#include <vector>

#include "ascii.hpp"
#include "file_failure.hpp"
#include "system.hpp"

namespace bmconv {
namespace {

std::string joined(const std::string& folder, std::string_view entry) {
    if (folder.empty()) return std::string(entry);
    if (system::path_separators().find(folder.back()) != std::string_view::npos)
        return folder + std::string(entry);
    return folder + "/" + std::string(entry);
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(system::path_separators(), start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The entries of each folder read while a FolderListings lives, each entry
// ending in a NUL, in one string per folder.
bool keeping_listings = false;
std::map<std::string, std::string> listings;

const std::string& listing_of(const std::string& folder) {
    auto [place, added] = listings.try_emplace(folder);
    std::string& entries = place->second;
    if (added)
        system::list_folder(folder, [&entries](const std::string& entry) {
            entries += entry;
            entries += '\0';
            return true;
        });
    return entries;
}

// The entries of `folder` ("" for the current one) that match `name` but for
// case; at most two, as two already make the name ambiguous.
std::vector<std::string> matches_in(const std::string& folder, const std::string& name) {
    std::vector<std::string> found;
    if (keeping_listings) {
        const std::string& entries = listing_of(folder);
        for (std::size_t at = 0; at < entries.size() && found.size() < 2;) {
            std::size_t end = entries.find('\0', at);
            std::string_view entry(entries.data() + at, end - at);
            if (same_ignoring_case(entry, name)) found.emplace_back(entry);
            at = end + 1;
        }
        return found;
    }
    system::list_folder(folder, [&](const std::string& entry) {
        if (same_ignoring_case(entry, name)) found.push_back(entry);
        return found.size() < 2;
    });
    return found;
}

std::string base_of(const std::string& name) {
    return name.substr(name.find_last_of(system::path_separators()) + 1);
}

[[noreturn]] void throw_ambiguous(const std::string& name, const Lookup& lookup) {
    throw FileFailure(name, "ambiguous, both " + lookup.path + " and " + lookup.other + " exist");
}

}  // namespace

std::string folder_of(const std::string& path) {
    std::size_t slash = path.find_last_of(system::path_separators());
    if (slash == std::string::npos) return "";
    // A root keeps its separator: "/", or "C:\" where drives have letters.
    bool root = slash == 0 || (slash == 2 && path[1] == ':');
    return path.substr(0, root ? slash + 1 : slash);
}

FolderListings::FolderListings() { keeping_listings = true; }

FolderListings::~FolderListings() {
    keeping_listings = false;
    // Emptied so that the next FolderListings reads the folders afresh.
    listings.clear();
}

std::vector<std::string> numbered_names(const std::string& name, std::size_t count) {
    std::size_t base = name.find_last_of(system::path_separators());
    base = base == std::string::npos ? 0 : base + 1;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot <= base) dot = name.size();
    std::size_t width = std::to_string(count).size();
    std::vector<std::string> names;
    for (std::size_t k = 1; k <= count; ++k) {
        std::string number = std::to_string(k);
        number.insert(0, width - number.size(), '0');
        names.push_back(name.substr(0, dot) + "-" + number + name.substr(dot));
    }
    return names;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

Lookup find_file(const std::string& name) {
    if (name.empty()) return {};
    if (system::entry_exists(name)) return {Lookup::Result::found, name, ""};

    bool from_root = system::path_separators().find(name[0]) != std::string_view::npos;
    std::string path = from_root ? name.substr(0, 1) : "";
    for (const std::string& part : components(name)) {
        std::string as_written = joined(path, part);
        if (part == "." || part == ".." || system::entry_exists(as_written)) {
            path = as_written;
            continue;
        }
        std::vector<std::string> found = matches_in(path, part);
        if (found.empty()) return {};
        if (found.size() > 1)
            return {Lookup::Result::ambiguous, joined(path, found[0]), joined(path, found[1])};
        path = joined(path, found[0]);
    }
    return {Lookup::Result::found, path, ""};
}

bool exists_in_any_case(const std::string& name) {
    return find_file(name).result != Lookup::Result::missing;
}

std::string source_path(const std::string& name) {
    Lookup lookup = find_file(name);
    if (lookup.result == Lookup::Result::missing)
        throw FileFailure(name, "No such file or directory");
    if (lookup.result == Lookup::Result::ambiguous) throw_ambiguous(name, lookup);
    return lookup.path;
}

std::string target_path(const std::string& name) {
    Lookup lookup = find_file(name);
    if (lookup.result == Lookup::Result::found) return lookup.path;
    if (lookup.result == Lookup::Result::ambiguous) throw_ambiguous(name, lookup);

    std::string folder = folder_of(name);
    if (folder.empty()) return name;
    // With "out" on disk, a new "OUT/N.BMP" becomes "out/N.BMP"; a missing folder leaves the name
    // unchanged and throws nothing here.
    Lookup in = find_file(folder);
    if (in.result == Lookup::Result::ambiguous) throw_ambiguous(name, in);
    if (in.result == Lookup::Result::missing) return name;
    return joined(in.path, base_of(name));
}

}  // namespace bmconv
