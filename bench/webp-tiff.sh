#!/usr/bin/env bash
# Times WebP and TIFF packing against libwebp's and libtiff's bare decodes
# and the peers, and prints the tables in Markdown (see bench/webp_tiff.py).
#
#   bench/webp-tiff.sh [BUILD_DIR]
#
# Builds BMCONV in BUILD_DIR (default: build/, release) when it is not there
# yet, and the two bare decodes, statically linked to the same libraries:
# Debian's libwebp.a, and the libtiff that the build compiled. RUNS,
# PEER_RUNS: see bench/webp_tiff.py. BENCH_DIR: where the scratch folder goes
# (default: the system's temporary folder).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
if [ ! -x "$build/bmconv/BMCONV" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target BMCONV -j 4 >/dev/null
fi
source "$top/scripts/find-bmconv.sh"
find_bmconv "$build" bench/webp-tiff.sh
tiff=$(cd "$build" && pwd)/_deps/tiff-install

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/bmconv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/webp_decode" "$top/bench/webp_decode.c" -lwebp -lm -pthread
cc -O2 -static -I"$tiff/include" -o "$work/tiff_decode" "$top/bench/tiff_decode.c" \
    "$tiff/lib/libtiff.a" -ljpeg -lz -lm
cd "$work"
/usr/bin/python3 "$top/bench/webp_tiff.py" "$bmconv" "$work/webp_decode" "$work/tiff_decode"
