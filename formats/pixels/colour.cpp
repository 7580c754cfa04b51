#include "pixels/colour.hpp"

namespace mbm {

bool is_mbm_depth(Depth depth) {
    switch (depth.kind) {
        case ColourKind::grey:
            return depth.bits == 1 || depth.bits == 2 || depth.bits == 4 || depth.bits == 8;
        case ColourKind::colour:
            return depth.bits == 4 || depth.bits == 8 || depth.bits == 12 || depth.bits == 16 ||
                   depth.bits == 24 || depth.bits == 32;
        case ColourKind::colour_alpha:
            return depth.bits == 32;
    }
    return false;
}

namespace {

constexpr bool luminance_of_sum_is_exact(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t x = from; x < to; ++x)
        if (luminance_of_sum(x) != round_div(x, weight_total)) return false;
    return true;
}
// In parts, each within clang's budget of steps for one constant evaluation.
static_assert(luminance_of_sum_is_exact(0, largest_sum / 3));
static_assert(luminance_of_sum_is_exact(largest_sum / 3, largest_sum / 3 * 2));
static_assert(luminance_of_sum_is_exact(largest_sum / 3 * 2, largest_sum + 1));

}  // namespace

}  // namespace mbm
