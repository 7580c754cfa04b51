#!/usr/bin/env bash
# Prints a checksum of every file BMCONV writes for the BMP images of a
# folder, under every switch, so that two builds can be compared byte for
# byte (diff the two listings).
#
#   scripts/output-checksums.sh BMCONV DIR
#
# For each DIR/*.bmp: packed without a switch and with each switch, each MBM
# unpacked without a switch; the MBM packed without a switch unpacked with
# each switch. A refusal is listed as "refused" with its status.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: scripts/output-checksums.sh BMCONV DIR" >&2
    exit 2
fi
bmconv=$(realpath "$1")
dir=$(realpath "$2")
switches=("" /1 /2 /4 /8 /c4 /c8 /c12 /c16 /c24 /c32)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs BMCONV in the scratch folder and prints "LABEL SUM" for its output.
record() {
    local label=$1 output=$2
    shift 2
    rm -f "$work/$output"
    if (cd "$work" && "$bmconv" "$@" >/dev/null 2>&1); then
        echo "$label $(sha256sum <"$work/$output" | cut -c1-16)"
    else
        echo "$label refused $?"
    fi
}

for source in "$dir"/*.bmp; do
    name=$(basename "$source")
    cp "$source" "$work/in.bmp"
    for switch in "${switches[@]}"; do
        record "$name pack${switch:-/none}" out.mbm out.mbm "${switch}in.bmp"
        record "$name pack${switch:-/none} unpack" out.bmp /u out.mbm out.bmp
    done
    record "$name pack" plain.mbm plain.mbm in.bmp >/dev/null
    for switch in "${switches[@]:1}"; do
        record "$name unpack$switch" out.bmp /u plain.mbm "${switch}out.bmp"
    done
done
