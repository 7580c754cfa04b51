// Stub until the format library lands: every operation fails.
#include "bmconv/convert.hpp"

namespace bmconv {
// The (void)fd after the throw is never reached; it only counts as a use of the parameter.
BmpSource open_bmp(int fd, std::string name) { throw Error(name + ": not implemented"); (void)fd; }
MbmSource open_mbm(int fd, std::string name) { throw Error(name + ": not implemented"); (void)fd; }
// Needs only the bitmap list already held in the source, so it returns where its neighbours throw.
std::size_t bitmap_count(const MbmSource& source) { return source.info.bitmaps.size(); }
void write_mbm(std::span<const BmpSource>, std::span<const std::optional<Depth>>, const Target& t) {
    throw Error(t.name + ": not implemented");
}
void write_bmp(const MbmSource&, std::size_t, std::optional<Depth>, const Target& t) {
    throw Error(t.name + ": not implemented");
}
}  // namespace bmconv
