#!/bin/sh
# libmbm as its users get it: installed by cmake --install into a prefix,
# the examples built with what pkg-config says, against the shared library
# and against the static one, and run: both write the same file.
# With a python3 and mbm_pillow's folder below the prefix, mbm_pillow too,
# installed, finds the installed library and opens the file.
# Arguments: the build folder, the folder of the extracted examples, a
# scratch folder[, python3, mbm_pillow's folder].
set -eu
build=$1 examples=$2 scratch=$3 python=${4:-} site=${5:-}
rm -rf "$scratch"
prefix="$scratch/prefix"
for component in libmbm libmbm-dev; do
    cmake --install "$build" --prefix "$prefix" --component "$component" > /dev/null
done
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name mbm.pc)")
export PKG_CONFIG_PATH
lib_dir=$(pkg-config --variable=libdir mbm)
[ -e "$lib_dir/libmbm.so.1" ] && [ -e "$lib_dir/libmbm.a" ] && [ -e "$prefix/include/mbm.h" ]
for example in write read; do
    # shellcheck disable=SC2046
    "${CC:-cc}" -std=c99 -Wall -Wextra -pedantic -Werror -o "$scratch/$example" \
        "$examples/$example.c" $(pkg-config --cflags --libs mbm)
    # The static library holds C++ objects, so the C++ driver links it.
    # shellcheck disable=SC2046
    "${CC:-cc}" -std=c99 -c -o "$scratch/$example.o" "$examples/$example.c" \
        $(pkg-config --cflags mbm)
    # shellcheck disable=SC2046
    "${CXX:-c++}" -o "$scratch/${example}_static" "$scratch/$example.o" "$lib_dir/libmbm.a" \
        $(pkg-config --static --libs-only-l mbm | sed 's/-lmbm//')
done
LD_LIBRARY_PATH="$lib_dir" "$scratch/write" "$scratch/shared.mbm"
LD_LIBRARY_PATH="$lib_dir" "$scratch/read" "$scratch/shared.mbm"
"$scratch/write_static" "$scratch/static.mbm"
"$scratch/read_static" "$scratch/static.mbm"
cmp "$scratch/shared.mbm" "$scratch/static.mbm"
if [ -n "$python" ]; then
    cmake --install "$build" --prefix "$prefix" --component python3-mbm-pillow > /dev/null
    PYTHONPATH="$prefix/$site" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import sys, mbm_pillow
from PIL import Image
im = Image.open(sys.argv[1])
print(im.format, im.n_frames, im.mode, im.size)' "$scratch/shared.mbm" | grep -x "MBM 2 RGB (64, 48)"
fi
rm -rf "$scratch"
