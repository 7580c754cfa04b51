// The gdk-pixbuf loader for MBM files: the two entry points gdk-pixbuf looks
// up in the module, and the limits the loader keeps to.
//
// The loader shows the first bitmap of a file. When the file holds an even
// number of bitmaps and bitmap 1 is a greyscale bitmap of 1 or 8 bits with
// the size and twips of bitmap 0, bitmap 1 is taken as bitmap 0's mask and
// gives the picture its alpha (white is opaque), as files written with masks
// pair each picture with its mask.
#pragma once

#include <cstdint>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace mbm_pixbuf {

// Thumbnailers run loaders on every file in a folder, so the loader takes
// less than the reader does: sides of at most 16384 pixels and 16 Mi pixels
// in all (64 MiB of RGBA), and no more than 128 MiB of file fed to it a
// piece at a time.
constexpr std::uint32_t max_side = 16384;
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 24;
constexpr std::uint64_t max_fed_bytes = std::uint64_t{1} << 27;

}  // namespace mbm_pixbuf

extern "C" {
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
}
