#!/usr/bin/env bash
# Checks the ABI of the built libmbm.so.1 against what the tree keeps in
# libmbm/abi/: the exported symbols (nm) against symbols.txt, and, where
# abidiff is installed, the functions' types and the structures of <mbm.h>
# against libmbm.abi (abidw's record of the last released ABI).
#
#   scripts/check-abi.sh [BUILD]            check (BUILD: the build folder, build by default)
#   scripts/check-abi.sh [BUILD] --update   rewrite the lists from the built library,
#                                           after a deliberate change of the interface
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
update=${2:-}
library="$build/libmbm/libmbm.so.1"
abi=libmbm/abi
if [ ! -f "$library" ]; then
    echo "check-abi: no $library (build first)" >&2
    exit 1
fi

exported() {
    nm -D --defined-only "$library" | awk '$3 != "LIBMBM_1" { print $3 }' | LC_ALL=C sort
}
record() {
    abidw --headers-dir libmbm/include --drop-private-types --no-corpus-path --no-comp-dir-path \
        --no-show-locs --type-id-style hash --suppressions "$abi/libmbm.suppr" "$library" |
        sed "s|path='[^']*/libmbm/mbm.cpp'|path='libmbm/mbm.cpp'|"
}

if [ "$update" = --update ]; then
    { grep '^#' "$abi/symbols.txt"; exported; } > "$abi/symbols.txt.new"
    mv "$abi/symbols.txt.new" "$abi/symbols.txt"
    record > "$abi/libmbm.abi"
    echo "check-abi: $abi/symbols.txt and $abi/libmbm.abi rewritten"
    exit 0
fi

status=0
if ! diff -u <(grep -v '^#' "$abi/symbols.txt") <(exported); then
    echo "check-abi: libmbm.so.1 exports other symbols than $abi/symbols.txt lists" >&2
    status=1
fi
if command -v abidiff > /dev/null; then
    # abidiff's status: 0 the same, bit 2 a change, bit 3 an incompatible one.
    if ! abidiff --no-default-suppression --suppressions "$abi/libmbm.suppr" \
        "$abi/libmbm.abi" "$library"; then
        echo "check-abi: the interface of libmbm.so.1 differs from $abi/libmbm.abi" >&2
        status=1
    fi
else
    echo "check-abi: no abidiff (abigail-tools): only the symbols are compared"
fi
[ $status -eq 0 ] && echo "check-abi: libmbm.so.1 has the ABI of $abi/"
exit $status
