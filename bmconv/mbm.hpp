// Stub: replaced by the MBM reader and writer.
#pragma once
#include <vector>
namespace bmconv {
struct MbmInfo {
    std::vector<int> bitmaps;
};
}  // namespace bmconv
