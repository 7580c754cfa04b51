#!/usr/bin/env bash
# Builds the project three times more and runs the whole test suite in each:
# with clang, with g++ under the address and undefined-behaviour sanitizers,
# and with clang under the thread sanitizer (libspng, which is C, with the
# matching C compiler). All treat warnings as errors.
# Each build has a folder of its own beside build/ (build-clang/,
# build-asan/, build-tsan/); clang is installed when it is missing.
#
#   bash scripts/ci-builds.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-packages.sh clang

# Configures, builds and tests one build folder with the given CMake options.
build_and_test() {
    local folder=$1
    shift
    echo "== $folder: $*"
    cmake -S . -B "$folder" -DBMCONV_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "$folder" --parallel "$(nproc)"
    ctest --test-dir "$folder" --output-on-failure
}

build_and_test build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Release
# A sanitizer's finding ends the process, so it fails the test it happens in.
# Unoptimised: optimised, g++ 12 with the sanitizers warns of uninitialised
# values inside the standard <regex> that are not there.
UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test build-asan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug \
    -DBMCONV_SANITIZE=address
# Large pictures are converted on several threads that share chunks and
# buffers; the tests that convert them run here under the thread sanitizer.
# Optimised, as the threads then race as in a release build.
TSAN_OPTIONS=halt_on_error=1 \
    build_and_test build-tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBMCONV_SANITIZE=thread
