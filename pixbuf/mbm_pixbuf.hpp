// The gdk-pixbuf loader for MBM files: the two entry points gdk-pixbuf looks
// up in the module.
//
// The loader shows the first bitmap of a file. When the file holds an even
// number of bitmaps and bitmap 1 is a greyscale bitmap of 1 or 8 bits with
// the size and twips of bitmap 0, bitmap 1 is taken as bitmap 0's mask and
// gives the picture its alpha (white is opaque), as files written with masks
// pair each picture with its mask.
#pragma once

#include "loader_limits.hpp"

// gdk-pixbuf declares its module interface to loaders that ask for it.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>

extern "C" {
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
}
