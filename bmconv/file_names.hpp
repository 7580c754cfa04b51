// Finding files without regard to case, as DOS would.
//
// The five programs hand BMCONV upper-cased names, while the files on disk
// may be in any case. A name that does not exist as written is looked up
// component by component, each matched against the entries of its folder
// with a-z taken as A-Z (other bytes, those above 0x7F included, must be
// equal). A component that exists as written is always taken as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bmconv {

struct Lookup {
    enum class Result { found, missing, ambiguous };
    Result result = Result::missing;
    // found: the path as it is on disk. ambiguous: the two candidates.
    std::string path;
    std::string other;
};

// Looks a file or folder up, as written first, then without regard to case.
Lookup find_file(const std::string& name);

// Whether a file or folder of this name exists in some case (an ambiguous
// name counts as existing: using it is what fails).
bool exists_in_any_case(const std::string& name);

// The path of a source: the file as found on disk. Throws FileFailure naming the
// file when it is missing ("No such file or directory") or ambiguous.
std::string source_path(const std::string& name);

// The path to write a target to: an existing file in whatever case it has;
// otherwise the name as written, inside its folder as found on disk. Throws
// FileFailure when the name or its folder is ambiguous.
std::string target_path(const std::string& name);

// The folder part of a path: "" for a bare name, "/" (or "C:\") for one at
// the root.
std::string folder_of(const std::string& path);

// The names that --each writes for `count` bitmaps: the name's stem, "-",
// the number from 1, zero-padded to the width of `count`, then the name's
// extension: "icon.png" and 12 give "icon-01.png" ... "icon-12.png".
std::vector<std::string> numbered_names(const std::string& name, std::size_t count);

// Whether two names are the same but for the case of a-z.
bool same_ignoring_case(std::string_view a, std::string_view b);

// While one of these lives, each folder is read at most once: lookups without
// regard to case take its entries from the first reading, so that many names
// in a large folder cost one listing. BMCONV keeps one for a run, in which it
// looks every name up before it writes anything. One at a time, on one thread.
class FolderListings {
  public:
    FolderListings();
    ~FolderListings();
    FolderListings(const FolderListings&) = delete;
    FolderListings& operator=(const FolderListings&) = delete;
};

}  // namespace bmconv
