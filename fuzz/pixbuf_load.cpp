// The gdk-pixbuf loader's entry points, called as gdk-pixbuf calls them: the
// bytes fed in pieces of sizes drawn from the input itself, then loaded again
// from a file at once. Both ways must agree: the same pixels, or both an
// error; a picture is never larger than the loader's limits.
#include <cstdio>
#include <cstring>
#include <random>

#include "fuzz_target.hpp"
#include "mbm_bytes.hpp"
#include "mbm_pixbuf.hpp"

namespace {

GdkPixbufModule loader() {
    // Zeroed first, so the members that fill_vtable leaves alone are null and not stack garbage.
    GdkPixbufModule module{};
    fill_vtable(&module);
    return module;
}

// `kept` is the address of load_in_pieces' `pixbuf`, so the check fails if the loader announces a
// second picture. The reference must be taken here, because stop_load drops its own once the
// callbacks return.
void keep_prepared(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer kept) {
    FUZZ_CHECK(*static_cast<GdkPixbuf**>(kept) == nullptr);
    *static_cast<GdkPixbuf**>(kept) = GDK_PIXBUF(g_object_ref(pixbuf));
}

void updated(GdkPixbuf*, int, int, int, int, gpointer) {}

// Leaves both values as they are: setting either to 0 would tell the loader that the size alone
// was wanted, and end the load with an error.
void size_known(int* width, int* height, gpointer) { FUZZ_CHECK(*width >= 1 && *height >= 1); }

// Pieces of 1 to 4096 bytes, their sizes seeded by the input's bytes.
GdkPixbuf* load_in_pieces(const GdkPixbufModule& module, const std::uint8_t* data,
                          std::size_t size) {
    // An FNV-1a hash, so the same input is cut into the same pieces on each run and a failure can
    // be replayed.
    std::uint32_t seed = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;
    std::minstd_rand pick(seed);
    GdkPixbuf* pixbuf = nullptr;
    GError* error = nullptr;
    gpointer context = module.begin_load(size_known, keep_prepared, updated, &pixbuf, &error);
    FUZZ_CHECK(context && !error);
    bool ok = true;
    for (std::size_t at = 0; ok && at < size;) {
        // The inner draw picks a power of two from 1 to 4096, the outer one a size up to it: an
        // exponent of 3 gives 1 to 8 bytes. Small pieces thus stay common, and splits fall inside
        // the header too.
        std::size_t n = std::min<std::size_t>(size - at, 1 + pick() % (1u << (pick() % 13)));
        ok = module.load_increment(context, data + at, static_cast<guint>(n), &error);
        FUZZ_CHECK(ok == (error == nullptr));
        at += n;
    }
    // A failed piece ends the load; stop_load frees the context either way.
    ok = module.stop_load(context, ok ? &error : nullptr) && ok;
    // Holds after a failed piece as well: stop_load still tries the bytes gathered so far, and
    // must not make a picture of them.
    FUZZ_CHECK(ok == (error == nullptr) && ok == (pixbuf != nullptr));
    if (error) g_error_free(error);
    return pixbuf;
}

GdkPixbuf* load_at_once(const GdkPixbufModule& module, const std::uint8_t* data, std::size_t size) {
    // Casting const away does no harm, as the stream is opened for reading.
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!file) file = std::tmpfile();  // fmemopen takes no empty buffer
    FUZZ_CHECK(file);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = module.load(file, &error);
    std::fclose(file);
    FUZZ_CHECK((pixbuf == nullptr) == (error != nullptr));
    if (error) g_error_free(error);
    return pixbuf;
}

// Compares row by row, leaving out the padding, whose bytes are unspecified: 3 pixels of 3
// channels use 9 bytes of a 12-byte row.
bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
    int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
    int channels = gdk_pixbuf_get_n_channels(a);
    if (width != gdk_pixbuf_get_width(b) || height != gdk_pixbuf_get_height(b) ||
        channels != gdk_pixbuf_get_n_channels(b))
        return false;
    for (int y = 0; y < height; ++y)
        if (std::memcmp(gdk_pixbuf_read_pixels(a) + y * gdk_pixbuf_get_rowstride(a),
                        gdk_pixbuf_read_pixels(b) + y * gdk_pixbuf_get_rowstride(b),
                        std::size_t(width) * channels) != 0)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const GdkPixbufModule module = loader();
    GdkPixbuf* fed = load_in_pieces(module, data, size);
    GdkPixbuf* whole = load_at_once(module, data, size);
    // The error codes may differ between the two ways; just success or failure has to match.
    FUZZ_CHECK((fed == nullptr) == (whole == nullptr));
    if (fed) {
        FUZZ_CHECK(same_pixels(fed, whole));
        // Widened before multiplying, so that the product cannot overflow an int.
        auto width = static_cast<std::uint64_t>(gdk_pixbuf_get_width(fed));
        auto height = static_cast<std::uint64_t>(gdk_pixbuf_get_height(fed));
        FUZZ_CHECK(width <= mbm_pixbuf::max_side && height <= mbm_pixbuf::max_side &&
                   width * height <= mbm_pixbuf::max_pixels);
        // One reference is keep_prepared's, the other came from load.
        g_object_unref(fed);
        g_object_unref(whole);
    }
    return 0;
}

std::vector<std::string> fuzz_seeds() {
    using mbm_bytes::Bitmap;
    using mbm_bytes::Bytes;
    // The first entry is a picture with a fitting 1-bit mask; its 9-byte rows fill up to 12, hence
    // 24 bytes. The third is compressed: a run of eight 64s and eight literal bytes make two
    // 8-byte rows. In the last, the sizes differ, so the second bitmap is no mask.
    const std::vector<std::vector<Bitmap>> files = {
        {{3, 2, 24, 1, Bytes(24, 200)}, {3, 2, 1, 0, {5, 0, 0, 0, 2, 0, 0, 0}}},
        {{3, 2, 32, 2, Bytes(24, 100)}, {3, 2, 8, 0, Bytes(8, 77)}},
        {{5, 2, 8, 0, {7, 64, static_cast<std::uint8_t>(-8), 1, 2, 3, 4, 5, 6, 7, 8}, 1}},
        {{2, 2, 12, 1, {0x21, 0x13}, 2}},
        {{4, 1, 16, 1, {3, 0x1F, 0xF8}, 3}},
        {{7, 3, 4, 1, Bytes(12, 0x5A)}, {1, 1, 2, 0, Bytes(4, 3)}},
    };
    std::vector<std::string> seeds;
    for (const auto& bitmaps : files) {
        Bytes file = mbm_bytes::mbm_file(bitmaps);
        seeds.emplace_back(file.begin(), file.end());
    }
    return seeds;
}
