#!/usr/bin/env bash
# Times BMCONV against cp, and against ImageMagick, Pillow and netpbm where
# they are installed, and prints the tables in Markdown.
#
#   bench/run.sh [BUILD_DIR]
#
# Builds the programs in BUILD_DIR (default: build/, release) when they are
# not there yet, and the least front end (bench/least_front.c, statically
# linked), then runs bench/measure.py in a scratch folder:
# - every switch packing a 4096 x 4096 24-bit BMP, and unpacking each depth,
#   against cp of the same source (for unpacking: of the BMP it writes), on
#   all cores and pinned to CPUs 0 and 1, with BMCONV's peak resident size;
#   and two jobs that replace the target they wrote before (the sync that a
#   replacement waits for);
# - packing with --compress against packing without it, for a picture of
#   many colours and one of flat areas;
# - --dither /c4 and /c8 on a 4096 x 4096 photo, against cp and the peers'
#   Floyd-Steinberg;
# - the CPU time of one call on a 32 x 32 picture, each switch, against cp's;
# - `TINTLO pic.bmp` against the least front end;
# - the peak resident size on a 16384 x 4096 picture;
# - PNG: a 4096 x 4096 photo (scikit-image's astronaut scaled up, saved by
#   Pillow) packed against libspng's bare decode (bench/png_decode.c) and the
#   peers, and unpacked to PNG against the peers, with the files' sizes.
# RUNS, SMALL_RUNS, PEER_RUNS, PEERS=0, LARGE=0, ONLY: see bench/measure.py.
# BMCONV_KERNELS=sse2 or scalar: BMCONV with that kernel set (see bmconv(1)).
# BENCH_DIR: where the scratch folder goes (default: the system's temporary
# folder).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

if [ ! -x "$build/bmconv/BMCONV" ] || [ ! -x "$build/programs/TINTLO" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target BMCONV TINTLO -j "$(nproc)" >/dev/null
fi
source "$top/scripts/find-bmconv.sh"
find_bmconv "$build" bench/run.sh
build=$(cd "$build" && pwd)

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/bmconv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/least_front" "$top/bench/least_front.c"
# libspng's bare decode, from the source the build compiled, as the build
# compiles it.
spng=$(sed -n 's/^BMCONV_LIBSPNG_SOURCE:PATH=//p' "$build/CMakeCache.txt")
spng=${spng:-$build/_deps/libspng}/spng
cc -O3 -DNDEBUG -DSPNG_STATIC -static -I"$spng" -o "$work/png_decode" "$top/bench/png_decode.c" \
    "$spng/spng.c" -lz -lm

cd "$work"
python3 "$top/bench/measure.py" "$bmconv" "$build/programs/TINTLO" "$work/least_front" \
    "$work/png_decode"
