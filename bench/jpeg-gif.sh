#!/usr/bin/env bash
# Times JPEG and GIF packing against libjpeg-turbo's and giflib's bare
# decodes and the peers, and prints the tables in Markdown (see
# bench/jpeg_gif.py).
#
#   bench/jpeg-gif.sh [BUILD_DIR]
#
# Builds BMCONV in BUILD_DIR (default: build/, release) when it is not there
# yet, and the two bare decodes, statically linked to the same libraries.
# RUNS, PEER_RUNS: see bench/jpeg_gif.py. BENCH_DIR: where the scratch folder
# goes (default: the system's temporary folder).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
if [ ! -x "$build/bmconv/BMCONV" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target BMCONV -j "$(nproc)" >/dev/null
fi
source "$top/scripts/find-bmconv.sh"
find_bmconv "$build" bench/jpeg-gif.sh

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/bmconv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/jpeg_decode" "$top/bench/jpeg_decode.c" -ljpeg
cc -O2 -static -o "$work/gif_decode" "$top/bench/gif_decode.c" -lgif
cd "$work"
/usr/bin/python3 "$top/bench/jpeg_gif.py" "$bmconv" "$work/jpeg_decode" "$work/gif_decode"
