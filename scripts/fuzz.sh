#!/usr/bin/env bash
# Builds every fuzz target with clang for libFuzzer (with the address and
# undefined-behaviour sanitizers) and runs each for SECONDS seconds.
#
#   bash scripts/fuzz.sh SECONDS [BUILD_FOLDER]
#
# Each corpus starts from the target's own seeds, the inputs kept in
# fuzz/regressions/TARGET/ and, for the BMP reader, the public BMP test images
# in ../shared/bmpsuite when they are there, for the PNG reader PngSuite (from
# the libspng source that the build fetches). An input that makes a target fail
# is left in BUILD_FOLDER/artifacts/TARGET/; keep it in fuzz/regressions/TARGET/
# once the fault is mended, so that every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [BUILD_FOLDER]}
build=${2:-build-fuzz}

# clang and its fuzzer run-time (Debian's default clang), installed when
# missing.
fuzzer_links() {
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        clang++ -fsanitize=fuzzer,address,undefined -x c++ - -o /dev/null >/dev/null 2>&1
}
if ! command -v clang++ >/dev/null || ! fuzzer_links; then
    bash scripts/install-packages.sh clang libclang-rt-dev
    fuzzer_links || { echo "fuzz.sh: clang++ cannot link libFuzzer programs" >&2; exit 1; }
fi

targets=$(sed -n 's/^add_fuzz_target(\([a-z_]*\).*/\1/p' fuzz/CMakeLists.txt)
# libspng (C) is instrumented too, so that the PNG reader's target sees its paths.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBMCONV_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >/dev/null
# A target of a part that the build leaves out (the gdk-pixbuf loader, without
# gdk-pixbuf's development files) is not run.
available=$(cmake --build "$build" --target help)
built=()
for target in $targets; do
    if grep -Eq "^(\.\.\. )?${target}_fuzz(:.*)?$" <<<"$available"; then
        built+=("$target")
    else
        echo "== $target: not in this build, not run"
    fi
done
targets=${built[*]}
# Only the targets and what they link: the rest of the project is not built.
cmake --build "$build" --parallel --target $(for t in $targets; do echo "${t}_fuzz ${t}_replay"; done) >/dev/null

summary=()
for target in $targets; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    "$build/fuzz/${target}_replay" --write-seeds "$corpus" >/dev/null
    if [ "$target" = bmp_read ] && [ -d ../shared/bmpsuite ]; then
        find ../shared/bmpsuite -type f -iname '*.bmp' -exec cp -t "$corpus" {} +
    fi
    if [ "$target" = png_read ] && [ -d "$build/_deps/libspng/tests/images" ]; then
        cp -t "$corpus" "$build"/_deps/libspng/tests/images/*.png
    fi
    folders=("$corpus")
    [ -d "fuzz/regressions/$target" ] && folders+=("fuzz/regressions/$target")
    log="$build/$target.log"
    echo "== $target: ${seconds}s"
    if ! "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${folders[@]}" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "fuzz.sh: $target failed; the input is in $artifacts/" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    summary+=("$target: ${runs:-?} inputs in ${seconds}s, no fault")
done
printf '%s\n' "${summary[@]}"
