#!/usr/bin/env bash
# Builds and installs everything into build/stage, then converts the bundled
# sample picture with each of the five programs, BMP to MBM and back, and
# shows what came out. Every program works in a folder of its own under
# demo-out/, so the results can be compared side by side.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
stage=$build/stage
out=$top/demo-out

cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$stage" >/dev/null
export PATH="$stage/bin:$PATH"

rm -rf "$out"
for program in tintlo tintmid greylvl tinthi plaincv; do
    mkdir -p "$out/$program"
    cp "$top/samples/sunset.bmp" "$out/$program/sunset.bmp"
    cd "$out/$program"
    echo "== $program sunset.bmp"
    "$program" sunset.bmp
    echo "== $program sunset.mbm"
    "$program" sunset.mbm
    echo "-- result:"
    file SUNSET.MBM sunset.bmp | sed 's/^/   /'
    echo
done
echo "The pictures are in $out: SUNSET.MBM as packed, sunset.bmp as unpacked again."
