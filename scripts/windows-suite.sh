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
timeout 1200 ctest --test-dir build-windows --output-on-failure --parallel "$(nproc)" --timeout 120

(cd build-windows && cpack -G ZIP >/dev/null && cmake -E tar tf bmconv-suite-windows-x86_64.zip)
echo "Windows build and suite under wine: $(($(date +%s) - start)) s"
