#!/usr/bin/env bash
# Times BMCONV on a 4096 x 4096 24-bit BMP against cp of the same file.
#
#   bench/run.sh [BUILD_DIR]
#
# Builds BMCONV in BUILD_DIR (default: build/, release) when it is not there
# yet, makes the picture in a scratch folder, warms the page cache, and times
# cp and BMCONV without a switch and with each switch, then packing the same
# picture as a 32-bit BMP without masks (its fourth bytes all 0, so that the
# look for alpha in them reads every pixel first) and unpacking of the 16-bit
# MBM. Each command runs RUNS times (default 7); the median time is
# shown with its ratio to cp's, and the peak resident size of one run. Uses
# hyperfine for the times when it is installed, otherwise the shell's clock;
# /usr/bin/time gives the peak size.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${RUNS:-7}
size=4096

if [ ! -x "$build/bmconv/BMCONV" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target BMCONV -j "$(nproc)" >/dev/null
fi
bmconv=$(cd "$build" && pwd)/bmconv/BMCONV
if [ ! -x /usr/bin/time ]; then
    echo "bench/run.sh: /usr/bin/time is needed for the peak memory" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A picture with many different colours: a gradient across each row, shifted
# from one row to the next.
python3 - "$size" PIC.BMP PIC32.BMP <<'EOF'
import struct, sys
size, name, name32 = int(sys.argv[1]), sys.argv[2], sys.argv[3]
row = bytearray()
for x in range(size):
    row += bytes((x & 255, (x >> 4) & 255, (x * 7) & 255))
image = size * len(row)
with open(name, "wb") as out:
    out.write(b"BM" + struct.pack("<IHHI", 54 + image, 0, 0, 54))
    out.write(struct.pack("<IiiHHIIiiII", 40, size, size, 1, 24, 0, image, 2835, 2835, 0, 0))
    for y in range(size):
        shift = bytes((v + y) & 255 for v in range(256))
        out.write(bytes(row).translate(shift))
with open(name, "rb") as bmp, open(name32, "wb") as out:
    bmp.seek(54)
    out.write(b"BM" + struct.pack("<IHHI", 54 + 4 * size * size, 0, 0, 54))
    out.write(struct.pack("<IiiHHIIiiII", 40, size, size, 1, 32, 0, 4 * size * size, 2835, 2835, 0, 0))
    for y in range(size):
        row24, row32 = bmp.read(3 * size), bytearray(4 * size)
        for c in range(3):
            row32[c::4] = row24[c::3]
        out.write(row32)
EOF
cat PIC.BMP >/dev/null

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Prints the median wall time of a command in seconds.
time_command() {
    if command -v hyperfine >/dev/null; then
        hyperfine --runs "$runs" --warmup 1 --export-json times.json -N -- "$*" >/dev/null
        python3 -c 'import json; print(json.load(open("times.json"))["results"][0]["median"])'
        return
    fi
    local i start
    for ((i = 0; i < runs; i++)); do
        start=$EPOCHREALTIME
        "$@" >/dev/null
        echo "$EPOCHREALTIME - $start" | bc -l
    done | median
}

# Prints the peak resident size of one run, in MiB.
peak_mib() {
    /usr/bin/time -f %M -o rss.txt "$@" >/dev/null
    tail -n 1 rss.txt | awk '{ printf "%.1f", $1 / 1024 }'
}

cp_time=
report() {
    local label=$1
    shift
    local seconds mib
    # One run first, to stop at a failure and to warm up.
    if ! "$@" >/dev/null; then
        echo "bench/run.sh: failed: $*" >&2
        exit 1
    fi
    seconds=$(time_command "$@")
    mib=$(peak_mib "$@")
    [ -n "$cp_time" ] || cp_time=$seconds
    awk -v l="$label" -v s="$seconds" -v c="$cp_time" -v m="$mib" \
        'BEGIN { printf "%-22s %9.1f ms %7.2f x cp %8s MiB\n", l, s * 1000, s / c, m }'
}

echo "BMCONV on a ${size} x ${size} 24-bit BMP ($(stat -c %s PIC.BMP) bytes), median of $runs runs"
report "cp" cp PIC.BMP COPY.BMP
report "BMCONV (no switch)" "$bmconv" OUT.MBM PIC.BMP
for switch in /1 /2 /4 /8 /c4 /c8 /c12 /c16 /c24 /c32; do
    report "BMCONV $switch" "$bmconv" OUT.MBM "${switch}PIC.BMP"
done
report "BMCONV 32-bit no masks" "$bmconv" OUT.MBM PIC32.BMP
"$bmconv" OUT16.MBM /c16PIC.BMP
report "BMCONV /u (16-bit)" "$bmconv" /u OUT16.MBM BACK.BMP
