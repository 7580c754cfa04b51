#!/usr/bin/env bash
# Builds every fuzz target with clang for libFuzzer (with the address and
# undefined-behaviour sanitizers) and runs each for SECONDS seconds, as many
# at once as the process has processors (`nproc`, which counts an affinity
# such as taskset's).
#
#   bash scripts/fuzz.sh SECONDS [BUILD_FOLDER]
#
# Each corpus starts from the target's own seeds, the inputs kept in
# fuzz/regressions/TARGET/ and, for the BMP readers, the public BMP test
# images in ../shared/bmpsuite when they are there, for the PNG reader
# PngSuite (from the libspng source the build uses). An input that makes a
# target fail is left in BUILD_FOLDER/artifacts/TARGET/; keep it in
# fuzz/regressions/TARGET/ once the fault is mended, so that every build
# replays it. Prints how many inputs each target ran, and a minute's worth.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [BUILD_FOLDER]}
build=${2:-build-fuzz}
jobs=$(nproc)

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
cmake --build "$build" --parallel "$jobs" \
    --target $(for t in $targets; do echo "${t}_fuzz ${t}_replay"; done) >/dev/null

pngsuite=$(sed -n 's/^BMCONV_LIBSPNG_DIR:INTERNAL=//p' "$build/CMakeCache.txt")/tests/images
for target in $targets; do
    corpus="$build/corpus/$target"
    mkdir -p "$corpus" "$build/artifacts/$target"
    "$build/fuzz/${target}_replay" --write-seeds "$corpus" >/dev/null
    case $target in
        bmp_*) [ -d ../shared/bmpsuite ] &&
            find ../shared/bmpsuite -type f -iname '*.bmp' -exec cp -t "$corpus" {} + ;;
        png_read) [ -d "$pngsuite" ] && cp -t "$corpus" "$pngsuite"/*.png ;;
    esac
done

# One target for SECONDS seconds; its status says whether it found a fault.
run_target() {
    local target=$1
    local folders=("$build/corpus/$target")
    [ -d "fuzz/regressions/$target" ] && folders+=("fuzz/regressions/$target")
    "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target/" "${folders[@]}" >"$build/$target.log" 2>&1
}

echo "== ${seconds}s each, $jobs at a time: $targets"
declare -A pid_of
running=0
for target in $targets; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$target" &
    pid_of[$target]=$!
    running=$((running + 1))
done

failed=0
for target in $targets; do
    log="$build/$target.log"
    if ! wait "${pid_of[$target]}"; then
        tail -n 40 "$log"
        echo "fuzz.sh: $target failed; the input is in $build/artifacts/$target/" >&2
        failed=1
        continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "$target: ${runs:-?} inputs in ${seconds}s ($((${runs:-0} * 60 / seconds)) a minute), no fault"
done
exit $failed
