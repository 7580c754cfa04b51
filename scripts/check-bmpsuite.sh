#!/usr/bin/env bash
# Runs the built BMCONV over the public BMP test images.
#
#   scripts/check-bmpsuite.sh DIR BUILD
#
# Every file of DIR/g, DIR/q and DIR/b is packed into an MBM file in a scratch
# folder and, when that worked, unpacked again. Files in g/ must convert both
# ways; files in b/ must be refused with status 1 and a message; files in q/
# may go either way. No run may crash (status 128 or more, or a sanitizer
# report), hang, or leave a temporary or partial file behind. Then runs the
# format library's own image check, BUILD/.../bmpsuite_check DIR, when it has
# been built. Ends with "N passed, N failed"; the status is 1 on any failure.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: scripts/check-bmpsuite.sh DIR BUILD" >&2
    exit 2
fi
dir=$1
build=$2
source "$(dirname "$0")/find-bmconv.sh"
find_bmconv "$build" check-bmpsuite

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0

fail() {
    echo "FAIL $1"
    failed=$((failed + 1))
}

# Runs BMCONV in folder $work with a time limit; sets status and message.
convert() {
    message=$(cd "$work" && timeout 30 "$bmconv" "$@" 2>&1 >/dev/null)
    status=$?
}

# Why a run went wrong in a way no input may cause, or nothing.
broken_run() {
    if [ "$status" -eq 124 ]; then
        echo "hung"
    elif [ "$status" -ge 128 ]; then
        echo "crashed with status $status"
    elif grep -qE 'Sanitizer|runtime error:' <<<"$message"; then
        echo "sanitizer report"
    elif [ -n "$(find "$work" -name '.bmconv-*')" ]; then
        echo "left a temporary file behind"
    fi
}

# Checks one image; prints nothing when it passes.
check_image() {
    local kind=$1 file=$2 what=$3/$(basename "$2")
    work=$scratch/work
    rm -rf "$work"
    mkdir "$work"
    cp "$file" "$work/SOURCE.BMP"

    convert OUT.MBM SOURCE.BMP
    local problem
    problem=$(broken_run)
    if [ -n "$problem" ]; then
        fail "$what: packing $problem: $message"
        return
    fi
    if [ "$status" -ne 0 ]; then
        if [ "$kind" = g ]; then
            fail "$what: not packed (status $status): $message"
        elif [ "$status" -ne 1 ] || [[ "$message" != BMCONV:* ]]; then
            fail "$what: refused with status $status and message '$message'"
        elif [ -e "$work/OUT.MBM" ]; then
            fail "$what: refused but OUT.MBM was written"
        else
            passed=$((passed + 1))
        fi
        return
    fi
    if [ "$kind" = b ]; then
        fail "$what: broken file packed without complaint"
        return
    fi

    convert /u OUT.MBM BACK.BMP
    problem=$(broken_run)
    if [ -n "$problem" ]; then
        fail "$what: unpacking $problem: $message"
    elif [ "$status" -ne 0 ] || [ ! -s "$work/BACK.BMP" ]; then
        fail "$what: packed, but not unpacked (status $status): $message"
    else
        passed=$((passed + 1))
    fi
}

for kind in g q b; do
    [ -d "$dir/$kind" ] || continue
    for file in "$dir/$kind"/*; do
        [ -f "$file" ] && check_image "$kind" "$file" "$kind"
    done
done

echo "BMCONV over every file: $passed passed, $failed failed"

checker=$(find "$build" -name bmpsuite_check -type f -perm -u+x 2>/dev/null | head -n 1)
if [ -n "$checker" ]; then
    echo "Format library check: $checker $dir"
    if "$checker" "$dir"; then
        passed=$((passed + 1))
    else
        fail "bmpsuite_check $dir (status $?)"
    fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
