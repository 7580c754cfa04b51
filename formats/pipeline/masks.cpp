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

void check_mask_pairs(const MbmInfo& info) {
    const std::vector<MbmBitmap>& bitmaps = info.bitmaps;
    auto size_of = [](const MbmBitmap& b) {
        return std::to_string(b.width) + " x " + std::to_string(b.height);
    };
    if (bitmaps.size() % 2 != 0)
        throw FormatError("bitmap " + std::to_string(bitmaps.size()) +
                          ": no mask follows it (the file holds an odd number of bitmaps)");
    for (std::size_t k = 0; k < bitmaps.size(); k += 2) {
        const MbmBitmap &picture = bitmaps[k], &mask = bitmaps[k + 1];
        std::string which = "bitmap " + std::to_string(k + 2) + ", the mask of bitmap " +
                            std::to_string(k + 1) + ", ";
        if (mask.depth.kind != ColourKind::grey) throw FormatError(which + "is not greyscale");
        if (mask.width != picture.width || mask.height != picture.height)
            throw FormatError(which + "is " + size_of(mask) + " pixels, not " + size_of(picture));
    }
}

}  // namespace mbm
