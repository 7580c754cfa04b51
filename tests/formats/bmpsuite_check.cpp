// Checks the format library against the public BMP test images.
//
//   bmpsuite_check DIR
//
// Every file in DIR/g must read and come back from BMP -> MBM -> BMP with the
// same pixels, and files that hold the same picture in different encodings
// must decode to the same pixels. Every file in DIR/b must be refused with a
// message; every file in DIR/q is either read or refused. Prints one line a
// file and "N passed, N failed"; exits with 1 on any failure.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "picture.hpp"
#include "pipeline/convert.hpp"

namespace fs = std::filesystem;
using namespace mbm;

namespace {

using test_support::Picture;

RowFn into(Picture& p) {
    return [&p](std::uint32_t y, std::span<const Rgba> row) {
        std::copy(row.begin(), row.end(), p.pixels.begin() + std::size_t{y} * p.width);
    };
}

// A whole file's bytes.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": cannot be opened");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Picture read_bmp(std::span<const std::uint8_t> bytes) {
    MemorySource file(bytes);
    PictureSource source = open_picture(file);
    Picture p = test_support::blank_picture(source.width, source.height);
    read_rows(source, into(p));
    return p;
}

Picture read_bmp(const fs::path& path) { return read_bmp(bytes_of(path)); }

// How closely a picture must match another: channels within `tolerance`,
// perhaps black where the reference has a colour (pixels that runs of
// compressed data leave out are black), perhaps with any alpha.
struct Likeness {
    int tolerance = 0;
    bool undefined_black = false;
    bool colours_only = false;
};

// Where two pictures differ beyond the likeness, or "" when they do not.
std::string difference(const Picture& a, const Picture& b, Likeness like = {}) {
    if (a.width != b.width || a.height != b.height)
        return std::to_string(a.width) + " x " + std::to_string(a.height) + " against " +
               std::to_string(b.width) + " x " + std::to_string(b.height);
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        Rgba x = a.pixels[i], y = b.pixels[i];
        if (like.undefined_black && x == Rgba{0, 0, 0, 255}) continue;
        int alpha_off = like.colours_only ? 0 : std::abs(x.a - y.a);
        int off =
            std::max({std::abs(x.r - y.r), std::abs(x.g - y.g), std::abs(x.b - y.b), alpha_off});
        if (off > like.tolerance)
            return "pixel " + std::to_string(i % a.width) + "," + std::to_string(i / a.width) +
                   " differs by " + std::to_string(off);
    }
    return "";
}

// BMP -> MBM -> BMP without a depth, in memory; the pixels that come back.
Picture round_trip(const fs::path& path) {
    constexpr unsigned threads = 4;
    std::vector<std::uint8_t> bytes = bytes_of(path);
    MemorySource file(bytes);
    std::vector<PictureSource> sources{open_picture(file)};
    std::vector<std::optional<Depth>> depths{std::nullopt};
    MemorySink mbm;
    write_mbm(sources, depths, mbm, threads);
    MemorySource mbm_file(mbm.bytes());
    MbmSource packed{&mbm_file, read_mbm_info(mbm_file)};
    MemorySink bmp;
    write_bmp(packed, 0, std::nullopt, bmp, threads);
    return read_bmp(bmp.bytes());
}

struct SamePicture {
    std::string reference;
    Likeness like = {};
};

// Files that hold the same picture as another in a different encoding. The
// 10- and 11-bit fields of rgb32-111110 and rgb32-7187 come within 1 of the
// 8-bit channels; the rletrns and rlecut files leave pixels out. The fourth
// bytes of rgb32fakealpha are not 0, so they are read as alpha, as browsers
// read them.
const std::map<std::string, SamePicture> same_picture = {
    {"g/pal8-0.bmp", {"g/pal8.bmp"}},
    {"g/pal8os2.bmp", {"g/pal8.bmp"}},
    {"g/pal8rle.bmp", {"g/pal8.bmp"}},
    {"g/pal8topdown.bmp", {"g/pal8.bmp"}},
    {"g/pal8v4.bmp", {"g/pal8.bmp"}},
    {"g/pal8v5.bmp", {"g/pal8.bmp"}},
    {"g/pal4rle.bmp", {"g/pal4.bmp"}},
    {"g/rgb24pal.bmp", {"g/rgb24.bmp"}},
    {"g/rgb32.bmp", {"g/rgb24.bmp"}},
    {"g/rgb32bf.bmp", {"g/rgb24.bmp"}},
    {"g/rgb32bfdef.bmp", {"g/rgb24.bmp"}},
    {"g/rgb16-565pal.bmp", {"g/rgb16-565.bmp"}},
    {"g/rgb16bfdef.bmp", {"g/rgb16.bmp"}},
    {"q/pal8offs.bmp", {"g/pal8.bmp"}},
    {"q/pal8os2-hs.bmp", {"g/pal8.bmp"}},
    {"q/pal8os2-sz.bmp", {"g/pal8.bmp"}},
    {"q/pal8os2sp.bmp", {"g/pal8.bmp"}},
    {"q/pal8os2v2-16.bmp", {"g/pal8.bmp"}},
    {"q/pal8os2v2-40sz.bmp", {"g/pal8.bmp"}},
    {"q/pal8os2v2-sz.bmp", {"g/pal8.bmp"}},
    {"q/pal8os2v2.bmp", {"g/pal8.bmp"}},
    {"q/pal8oversizepal.bmp", {"g/pal8.bmp"}},
    {"q/pal8rlecut.bmp", {"g/pal8.bmp", {0, true}}},
    {"q/pal8rletrns.bmp", {"g/pal8.bmp", {0, true}}},
    {"q/pal4rlecut.bmp", {"g/pal4.bmp", {0, true}}},
    {"q/pal4rletrns.bmp", {"g/pal4.bmp", {0, true}}},
    {"q/rgb16faketrns.bmp", {"g/rgb16.bmp"}},
    {"q/rgb24largepal.bmp", {"g/rgb24.bmp"}},
    {"q/rgb32-111110.bmp", {"g/rgb24.bmp", {1, false}}},
    {"q/rgb32-7187.bmp", {"g/rgb24.bmp", {1, false}}},
    {"q/rgb32-xbgr.bmp", {"g/rgb24.bmp"}},
    {"q/rgb32fakealpha.bmp", {"g/rgb24.bmp", {0, false, true}}},
    {"q/rgb32h52.bmp", {"g/rgb24.bmp"}},
    {"q/rgba32-2.bmp", {"q/rgba32-1.bmp"}},
    {"q/rgba32abf.bmp", {"q/rgba32-1.bmp"}},
    {"q/rgba32h56.bmp", {"q/rgba32-1.bmp"}},
};

struct Tally {
    int passed = 0, failed = 0;
    void pass(const std::string& what, const std::string& how) {
        std::printf("ok   %s: %s\n", what.c_str(), how.c_str());
        ++passed;
    }
    void fail(const std::string& what, const std::string& why) {
        std::printf("FAIL %s: %s\n", what.c_str(), why.c_str());
        ++failed;
    }
};

// Reads a file, round-trips it and compares it with the picture it shares;
// the message of a failure, or "" when all went well.
std::string check_read(const fs::path& dir, const std::string& what, std::string& how) {
    Picture p = read_bmp(dir / what);
    std::string changed = difference(p, round_trip(dir / what));
    if (!changed.empty()) return "round trip: " + changed;
    how = "read, round trip";
    auto same = same_picture.find(what);
    if (same == same_picture.end()) return "";
    const SamePicture& s = same->second;
    std::string differs = difference(p, read_bmp(dir / s.reference), s.like);
    if (!differs.empty()) return "against " + s.reference + ": " + differs;
    how += ", same as " + s.reference;
    return "";
}

// Checks a file of the kind (g, q or b) as its kind says.
void check(const fs::path& dir, char kind, const std::string& what, Tally& tally) {
    std::string how, problem;
    try {
        problem = check_read(dir, what, how);
    } catch (const FormatError& e) {
        std::string why = e.what();
        bool refusable = kind == 'b' || (kind == 'q' && !same_picture.count(what));
        if (!refusable) return tally.fail(what, why);
        if (why.empty()) return tally.fail(what, "refused without a reason");
        return tally.pass(what, "refused: " + why);
    }
    if (!problem.empty()) return tally.fail(what, problem);
    if (kind == 'b') return tally.fail(what, "read, but the file is broken");
    tally.pass(what, how);
}

std::vector<std::string> files_in(const fs::path& dir, const std::string& kind) {
    std::vector<std::string> names;
    if (!fs::is_directory(dir / kind)) return names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / kind))
        if (entry.is_regular_file()) names.push_back(kind + "/" + entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bmpsuite_check DIR\n");
        return 2;
    }
    fs::path dir = argv[1];
    Tally tally;
    for (char kind : {'g', 'q', 'b'})
        for (const std::string& what : files_in(dir, std::string(1, kind)))
            check(dir, kind, what, tally);
    std::printf("%d passed, %d failed\n", tally.passed, tally.failed);
    return tally.failed == 0 ? 0 : 1;
}
