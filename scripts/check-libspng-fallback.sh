#!/usr/bin/env bash
# Checks what the first configuration does when libspng's source cannot be
# fetched (the Debian archive is out of reach; here a mirror that refuses
# every connection):
#
#   bash scripts/check-libspng-fallback.sh
#
# - without an installed libspng-dev to fall back on (BMCONV_LIBSPNG_SYSTEM=OFF
#   stands in for it), CMake fails with one message that says what is
#   missing and what to do, and apt's own output stays in the log;
# - with libspng-dev installed, CMake warns once and BMCONV is built against
#   it, dynamically linked to libspng.so.0, and packs and unpacks a PNG file.
# The second part is skipped where libspng-dev is not installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The other libraries built from Debian's sources (libtiff) are not what is
# checked: they come from the real archive once, before its mirror is cut off,
# unless BMCONV_DEBIAN_SOURCES names a folder that holds them already.
if [ -z "${BMCONV_DEBIAN_SOURCES:-}" ]; then
    export BMCONV_DEBIAN_SOURCES=$work/sources
    sh "$top/cmake/fetch-debian-source.sh" tiff "$BMCONV_DEBIAN_SOURCES" libtiff/tif_dir.c \
        >/dev/null 2>"$work/tiff-fetch.log" || {
        cat "$work/tiff-fetch.log" >&2
        echo "check-libspng-fallback: libtiff's source could not be fetched" >&2
        exit 1
    }
fi
configure() {
    env -u BMCONV_LIBSPNG_SOURCE BMCONV_DEBIAN_MIRROR=http://127.0.0.1:9/debian \
        cmake -S "$top" -B "$work/$1" -DBUILD_TESTING=OFF -DBMCONV_PIXBUF_LOADER=OFF "${@:2}"
}
failed=0
# A log with its lines joined, as CMake wraps its messages.
joined() { tr -s ' \n' '  ' <"$1"; }
fail() {
    echo "check-libspng-fallback: $*" >&2
    failed=1
}

if configure none -DBMCONV_LIBSPNG_SYSTEM=OFF >"$work/none.log" 2>&1; then
    fail "the configuration without libspng succeeded"
else
    joined "$work/none.log" | grep -q "libspng, which reads PNG files, is missing" ||
        fail "no message that libspng is missing: $(tail -n 5 "$work/none.log")"
    [ "$(grep -c "CMake Error" "$work/none.log")" = 1 ] || fail "more than one CMake error"
    ! grep -q "deb-src\|^Err:\|^E: " "$work/none.log" || fail "apt's output reached the terminal"
fi

if [ -f /usr/include/spng.h ]; then
    if ! configure system >"$work/system.log" 2>&1; then
        fail "the configuration with libspng-dev failed: $(tail -n 5 "$work/system.log")"
    else
        joined "$work/system.log" | grep -q "links the installed libspng-dev" ||
            fail "no warning that the installed libspng-dev is linked"
        cmake --build "$work/system" --target BMCONV --parallel "$(nproc)" >"$work/build.log" 2>&1 ||
            fail "BMCONV did not build against libspng-dev: $(tail -n 5 "$work/build.log")"
        bmconv=$work/system/bmconv/BMCONV
        ldd "$bmconv" | grep -q libspng.so.0 || fail "BMCONV is not linked to libspng.so.0"
        (cd "$work" && "$bmconv" P.MBM "$top/samples/sunset.bmp" && "$bmconv" /u P.MBM S.PNG &&
            "$bmconv" Q.MBM S.PNG && cmp -s P.MBM Q.MBM) ||
            fail "BMCONV built against libspng-dev does not read back its PNG file"
    fi
else
    echo "check-libspng-fallback: no libspng-dev installed; its part is skipped"
fi
[ "$failed" = 0 ] && echo "check-libspng-fallback: passed"
exit "$failed"
