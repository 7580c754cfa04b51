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

# Each step says what it does; its output (the compilers', and apt's when
# the first configuration fetches libspng's source) goes to a log that is
# shown only when the step fails.
mkdir -p "$build"
log=$build/demo-build.log
: >"$log"
step() {
    local what=$1
    shift
    echo "== $what"
    if ! "$@" >>"$log" 2>&1; then
        cat "$log" >&2
        echo "demo.sh: $what failed (the log above is $log)" >&2
        exit 1
    fi
}
jobs=$(nproc)
if [ -f "$build/CMakeCache.txt" ]; then
    step "configuring $build" cmake -S "$top" -B "$build"
else
    step "configuring $build (the first time fetches libspng's source with apt)" \
        cmake -S "$top" -B "$build"
fi
step "building with $jobs jobs (a few minutes the first time)" cmake --build "$build" --parallel "$jobs"
step "installing into $stage" cmake --install "$build" --prefix "$stage"
echo
export PATH="$stage/bin:$PATH"

# Prints the first bitmap's size and depth from an MBM file's bitmap header,
# which starts at offset 20: size, header size, width, height, twips (2),
# bits per pixel, colour kind.
describe_mbm() {
    local fields
    fields=($(od -An -v -tu4 -j20 -N32 "$1"))
    local kinds=(greyscale colour "colour with alpha")
    echo "   $1: $(stat -c %s "$1") bytes, ${fields[2]} x ${fields[3]} x ${fields[6]}, ${kinds[${fields[7]}]:-?}"
}

# Prints a BMP file's size and depth from its info header: width and height
# at offset 18, bits per pixel at offset 28.
describe_bmp() {
    local size bits
    size=($(od -An -v -td4 -j18 -N8 "$1"))
    bits=$(od -An -v -tu2 -j28 -N2 "$1")
    echo "   $1: $(stat -c %s "$1") bytes, ${size[0]} x ${size[1]} x ${bits// /}"
}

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
    describe_mbm SUNSET.MBM
    describe_bmp sunset.bmp
    echo
done
echo "The pictures are in $out: SUNSET.MBM as packed, sunset.bmp as unpacked again."
