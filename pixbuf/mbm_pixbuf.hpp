// The gdk-pixbuf loader for MBM files: the two entry points gdk-pixbuf looks
// up in the module.
//
// The loader shows the first bitmap of a file, read through libmbm (mbm.h).
// When the file holds masks (every odd bitmap the mask of the one before it,
// by the rule in pipeline/masks.hpp that /u --mask, --list and
// mbm_reader_holds_masks follow), bitmap 1 gives the picture its alpha
// (white is opaque).
#pragma once

#include "loader_limits.hpp"

// gdk-pixbuf declares its module interface to loaders that ask for it.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>

extern "C" {
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
}
