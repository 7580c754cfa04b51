#!/usr/bin/env bash
# libmbm against BMCONV, and mbm_pillow against Pillow's own BMP reader, on
# a 4096 x 4096 24-bit picture of many colours; runs the four RUNS times
# (default 9), interleaved, and prints each one's median and their ratios,
# in Markdown.
#
#   bench/libmbm.sh [BUILD_DIR]
#
# - The C interface reading the MBM file (mapped into memory, then every
#   bitmap decoded into RGBA rows: bench/libmbm_read.c) against `BMCONV /u`
#   of the same file to a BMP file: each the whole process's time.
# - `Image.open(...).load()` of the MBM file through mbm_pillow against the
#   same of the BMP file through Pillow's BMP reader, in one python3.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${RUNS:-9}
python=${PYTHON:-/usr/bin/python3}
for file in bmconv/BMCONV libmbm/libmbm.so.1 bench/libmbm_read; do
    [ -e "$build/$file" ] || { echo "bench/libmbm.sh: no $build/$file (build first)" >&2; exit 1; }
done
scratch=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/libmbm-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The picture: every channel varying, as a photo's would.
"$python" - "$scratch/pic.bmp" <<'PY'
import sys
from PIL import Image
side = 4096
r = Image.linear_gradient("L").resize((side, side))
g = r.rotate(90)
b = Image.effect_noise((side, side), 64)
Image.merge("RGB", (r, g, b)).save(sys.argv[1])
PY
"$build/bmconv/BMCONV" "$scratch/pic.mbm" "/c24$scratch/pic.bmp"

LD_LIBRARY_PATH="$build/libmbm" PYTHONPATH="$top/python" PYTHONDONTWRITEBYTECODE=1 \
    "$python" - "$build" "$scratch" "$runs" <<'PY'
import statistics, subprocess, sys, time
import mbm_pillow
from PIL import Image

build, scratch, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
mbm, bmp = scratch + "/pic.mbm", scratch + "/out.bmp"
subprocess.run([build + "/bmconv/BMCONV", "/u", mbm, bmp], check=True)


def process(*command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def pillow(path):
    start = time.perf_counter()
    Image.open(path).load()
    return time.perf_counter() - start


measures = {
    "c": lambda: process(build + "/bench/libmbm_read", mbm, "1"),
    "bmconv": lambda: process(build + "/bmconv/BMCONV", "/u", mbm, bmp),
    "pillow_mbm": lambda: pillow(mbm),
    "pillow_bmp": lambda: pillow(bmp),
}
times = {name: [] for name in measures}
for _ in range(runs):
    for name, measure in measures.items():
        times[name].append(measure())
m = {name: statistics.median(t) for name, t in times.items()}
print("| 4096 x 4096, 24-bit (%d runs, interleaved, medians) | seconds | against | seconds | ratio |" % runs)
print("|---|---|---|---|---|")
print("| libmbm: read and decode to RGBA | %.4f | BMCONV /u to BMP | %.4f | %.2f |"
      % (m["c"], m["bmconv"], m["c"] / m["bmconv"]))
print("| mbm_pillow: Image.open(MBM).load() | %.4f | Pillow: Image.open(BMP).load() | %.4f | %.2f |"
      % (m["pillow_mbm"], m["pillow_bmp"], m["pillow_mbm"] / m["pillow_bmp"]))
PY
