#include "pipeline/masks.hpp"

#include <string>

#include "bytes/byte_io.hpp"

namespace mbm {

void to_mask_pixels(std::span<Rgba> row) {
    for (Rgba& c : row) c = mask_pixel(c);
}

void take_alpha(std::span<Rgba> picture, std::span<const Rgba> mask) {
    for (std::size_t x = 0; x < picture.size(); ++x) picture[x].a = mask[x].g;
}

namespace {

std::string pair_of(std::uint32_t a, std::uint32_t b) {
    return std::to_string(a) + " x " + std::to_string(b);
}

// Why the file's bitmaps are not pictures each followed by its mask, naming
// the first bitmap that is not; empty when they are.
std::string why_no_pairs(const MbmInfo& info) {
    const std::vector<MbmBitmap>& bitmaps = info.bitmaps;
    if (bitmaps.size() % 2 != 0)
        return "bitmap " + std::to_string(bitmaps.size()) +
               ": no mask follows it (the file holds an odd number of bitmaps)";
    for (std::size_t k = 0; k < bitmaps.size(); k += 2) {
        std::string why = why_not_mask(bitmaps[k + 1], bitmaps[k]);
        if (!why.empty())
            return "bitmap " + std::to_string(k + 2) + ", the mask of bitmap " +
                   std::to_string(k + 1) + ", " + why;
    }
    return "";
}

}  // namespace

std::string why_not_mask(const MbmBitmap& mask, const MbmBitmap& picture) {
    if (mask.depth.kind != ColourKind::grey) return "is not greyscale";
    if (mask.depth.bits != mask_depth(false).bits && mask.depth.bits != mask_depth(true).bits)
        return "is " + std::to_string(mask.depth.bits) +
               "-bit greyscale, where a mask has 1 or 8 bits";
    if (mask.width != picture.width || mask.height != picture.height)
        return "is " + pair_of(mask.width, mask.height) + " pixels, not " +
               pair_of(picture.width, picture.height);
    if (mask.width_twips != picture.width_twips || mask.height_twips != picture.height_twips)
        return "is " + pair_of(mask.width_twips, mask.height_twips) + " twips, not " +
               pair_of(picture.width_twips, picture.height_twips);
    return "";
}

bool holds_masks(const MbmInfo& info) { return why_no_pairs(info).empty(); }

void check_mask_pairs(const MbmInfo& info) {
    std::string why = why_no_pairs(info);
    if (!why.empty()) throw FormatError(why);
}

}  // namespace mbm
