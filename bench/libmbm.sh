#!/usr/bin/env bash
# libmbm against BMCONV, and mbm_pillow against Pillow's own BMP reader, on
# a 4096 x 4096 24-bit picture of many colours; prints the fastest of RUNS
# (default 5) runs of each and their ratio, in Markdown.
#
#   bench/libmbm.sh [BUILD_DIR]
#
# - The C interface reading the MBM file (into memory, then every bitmap
#   decoded into RGBA rows: bench/libmbm_read.c) against `BMCONV /u` of the
#   same file to a BMP file (the process's whole time).
# - `Image.open(...).load()` of the MBM file through mbm_pillow against the
#   same of the BMP file through Pillow's BMP reader, in one python3.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${RUNS:-5}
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

# The fastest of $runs runs of a command, in seconds.
fastest() {
    local best="" start end took
    for _ in $(seq "$runs"); do
        start=$(date +%s.%N)
        "$@" >/dev/null
        end=$(date +%s.%N)
        took=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$took < $best" | bc -l)" = 1 ]; then best=$took; fi
    done
    printf '%.4f\n' "$best"
}

c_read=$("$build/bench/libmbm_read" "$scratch/pic.mbm" "$runs")
bmconv_u=$(fastest "$build/bmconv/BMCONV" /u "$scratch/pic.mbm" "$scratch/out.bmp")
read -r pillow_mbm pillow_bmp < <(
    LD_LIBRARY_PATH="$build/libmbm" PYTHONPATH="$top/python" PYTHONDONTWRITEBYTECODE=1 \
        "$python" - "$scratch/pic.mbm" "$scratch/out.bmp" "$runs" <<'PY'
import sys, time
import mbm_pillow
from PIL import Image
def fastest(path):
    best = None
    for _ in range(int(sys.argv[3])):
        start = time.perf_counter()
        Image.open(path).load()
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best
print("%.4f %.4f" % (fastest(sys.argv[1]), fastest(sys.argv[2])))
PY
)
ratio() { echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./'; }
echo "| 4096 x 4096, 24-bit ($runs runs, fastest) | seconds | against | seconds | ratio |"
echo "|---|---|---|---|---|"
echo "| libmbm: read and decode to RGBA | $c_read | BMCONV /u to BMP | $bmconv_u | $(ratio "$c_read" "$bmconv_u") |"
echo "| mbm_pillow: Image.open(MBM).load() | $pillow_mbm | Pillow: Image.open(BMP).load() | $pillow_bmp | $(ratio "$pillow_mbm" "$pillow_bmp") |"
