// The MBM reader, on bytes in memory. Whatever bitmap it accepts must survive
// a lossless round trip: written as a BMP file at its own depth, that read
// back, packed into an MBM file at the bitmap's own depth and that read
// again, the pixels are the same at every step; packed with compression, the
// file unpacks to the same BMP file as the uncompressed one.
#include "format_support.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mbm::MemorySource file(std::span(data, size));
    mbm::MbmSource source{&file, {}};
    try {
        source.info = mbm::read_mbm_info(file);
    } catch (const mbm::FormatError&) {
        return 0;
    }
    FUZZ_CHECK(mbm::bitmap_count(source) >= 1);
    // The first few bitmaps: a few bytes of trailer can name thousands.
    std::size_t count = std::min<std::size_t>(mbm::bitmap_count(source), 4);
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<fuzzing::Picture> picture = fuzzing::read_picture(source, i);
        if (!picture) continue;

        std::vector<std::uint8_t> bmp = fuzzing::bmp_of(source, i, std::nullopt);
        mbm::MemorySource bmp_file(bmp);
        mbm::PictureSource unpacked = mbm::bmp_picture(bmp_file);
        FUZZ_CHECK(fuzzing::read_picture(unpacked) == picture);

        std::vector<std::uint8_t> mbm = fuzzing::mbm_of(unpacked, source.info.bitmaps[i].depth);
        mbm::MemorySource mbm_file(mbm);
        mbm::MbmSource again{&mbm_file, mbm::read_mbm_info(mbm_file)};
        FUZZ_CHECK(fuzzing::read_picture(again, 0) == picture);

        std::vector<std::uint8_t> packed =
            fuzzing::mbm_of(unpacked, source.info.bitmaps[i].depth, true);
        FUZZ_CHECK(packed.size() <= mbm.size());
        mbm::MemorySource packed_file(packed);
        mbm::MbmSource compressed{&packed_file, mbm::read_mbm_info(packed_file)};
        FUZZ_CHECK(fuzzing::bmp_of(compressed, 0, std::nullopt) ==
                   fuzzing::bmp_of(again, 0, std::nullopt));
    }
    return 0;
}

std::vector<std::string> fuzz_seeds() { return fuzzing::mbm_seeds(); }
