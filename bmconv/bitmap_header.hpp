// The C header that --header writes beside a packed MBM file: a name for
// the number of each bitmap (its index in the file, from 0, as a program
// asks for it) and for their count.
#pragma once

#include <string>
#include <vector>

namespace bmconv {

// A picture packed: the name of its source file as written (without its
// switch), and its number in that file, from 1, when the file holds several
// (the frames of an animation); 0 when it holds one.
struct HeaderPicture {
    std::string source;
    std::size_t frame = 0;
};

// The text of the header `header` for the MBM file `mbm` packed from
// `pictures`, in order. With masks, bitmap 2k is picture k and 2k + 1 its
// mask.
//
// A name is the MBM file's stem, "_", and the source's stem (folders and
// extension dropped), in capitals, with every run of other characters than
// letters and digits made one "_": ICONS.MBM and /c8open.png give ICONS_OPEN,
// its mask ICONS_OPEN_MASK; frame 2 of anim.gif is ICONS_ANIM_2. Where two names would be the same,
// the later one gets "_2", "_3", ... The count is PREFIX_COUNT; the include guard is the header's
// own name made the same way (icons.h: ICONS_H). Both keep their names: a source called "count"
// becomes PREFIX_COUNT_2. The header holds no trailing comma and no // comment, so that it compiles
// as C89 too.
std::string bitmap_header(const std::string& header, const std::string& mbm,
                          const std::vector<HeaderPicture>& pictures, bool masks);

}  // namespace bmconv
