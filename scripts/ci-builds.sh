#!/usr/bin/env bash
# Builds the project again and runs its whole test suite, in one build folder
# beside build/ for each of these, all with warnings as errors:
#
#   clang   clang, optimised                                  (build-clang/)
#   asan    g++ under the address and undefined-behaviour sanitizers (build-asan/)
#   tsan    clang under the thread sanitizer                  (build-tsan/)
#
#   bash scripts/ci-builds.sh [NAME...]      (default: all three)
#
# libspng, which is C, is built with the matching C compiler. Builds and
# tests run on as many processors as the process may use (`nproc`); clang is
# installed when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-packages.sh clang
jobs=$(nproc)

# Configures, builds and tests one build folder with the given CMake options.
build_and_test() {
    local folder=$1
    shift
    echo "== $folder: $*"
    cmake -S . -B "$folder" -DBMCONV_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "$folder" --parallel "$jobs"
    ctest --test-dir "$folder" --parallel "$jobs" --output-on-failure
}

build() {
    case $1 in
        clang)
            build_and_test build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
                -DCMAKE_BUILD_TYPE=Release ;;
        # A sanitizer's finding ends the process, so it fails the test it
        # happens in. Unoptimised: optimised, g++ 12 with the sanitizers warns
        # of uninitialised values inside the standard <regex> that are not
        # there.
        asan)
            UBSAN_OPTIONS=print_stacktrace=1 \
                build_and_test build-asan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
                -DCMAKE_BUILD_TYPE=Debug -DBMCONV_SANITIZE=address ;;
        # Large pictures are converted on several threads that share chunks
        # and buffers; the tests that convert them run here under the thread
        # sanitizer. Optimised, as the threads then race as in a release build.
        tsan)
            TSAN_OPTIONS=halt_on_error=1 \
                build_and_test build-tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
                -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBMCONV_SANITIZE=thread ;;
    esac
}

all=(clang asan tsan)
names=("${@:-${all[@]}}")
for name in "${names[@]}"; do
    [[ " ${all[*]} " == *" $name "* ]] || {
        echo "ci-builds.sh: no build named $name (${all[*]})" >&2
        exit 2
    }
done
for name in "${names[@]}"; do build "$name"; done
