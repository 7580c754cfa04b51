#!/usr/bin/env bash
# Builds the project for 64-bit Windows with MinGW-w64 in build-windows/, runs
# the whole test suite there under wine, and makes the zip of the programs.
# Installs the cross compiler, zlib for it, wine and GoogleTest's sources when missing
# (Debian).
#
#   bash scripts/windows-suite.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-packages.sh g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 googletest \
    groff-base

start=$(date +%s)
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DBMCONV_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-windows --parallel "$(nproc)"

# The wine server first, with none of ctest's handles: one that a test's wine
# started would keep ctest's output pipe open, and ctest would wait for ever.
# The prefix is made in the build folder unless WINEPREFIX names one.
timeout 300 /bin/sh cmake/wine-run.sh "$PWD/build-windows/wine-prefix" cmd /C exit
# Under wine, a test that starts cmd.exe or many processes at once now and
# then fails on a loaded machine for wine's own reasons (seen: cmd.exe ending
# with status 5 once in several hundred runs); the failed tests run once more,
# alone, and only a second failure fails the suite. Both runs' output stays
# in the log.
if ! timeout 1200 ctest --test-dir build-windows --output-on-failure --parallel "$(nproc)" --timeout 120; then
    echo "windows-suite.sh: running the failed tests again, one at a time"
    timeout 600 ctest --test-dir build-windows --output-on-failure --rerun-failed --timeout 120
fi

(cd build-windows && cpack -G ZIP >/dev/null && cmake -E tar tf bmconv-suite-windows-x86_64.zip)
echo "Windows build and suite under wine: $(($(date +%s) - start)) s"
