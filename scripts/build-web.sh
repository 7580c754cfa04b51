#!/usr/bin/env bash
# Builds the converter's page: a folder of static files that packs pictures
# into MBM multi-bitmap files and unpacks them in the browser, with the
# format library compiled to WebAssembly by Debian's emscripten.
#
#   bash scripts/build-web.sh [OUT]      (default build-web/site)
#
# OUT gets index.html, style.css, app.js (the page), worker.js (the
# converter: emscripten's loader and the worker's messages in one file) and
# bmconv.wasm. The libraries the format library reads pictures with (zlib,
# libspng, giflib, libjpeg-turbo, libwebp, libtiff) are compiled from Debian's source packages
# in BMCONV_DEBIAN_SOURCES (default build-sources/, fetched there when
# missing; libspng from BMCONV_LIBSPNG_SOURCE when that is set).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build-web/site}
work=$root/build-web
sources=${BMCONV_DEBIAN_SOURCES:-$root/build-sources}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
mkdir -p "$work/objects" "$out" "$sources"
sources=$(cd "$sources" && pwd)

for package_file in zlib:zlib.h giflib:dgif_lib.c libjpeg-turbo:jpeglib.h libspng:spng/spng.c \
    libwebp:src/webp/decode.h tiff:libtiff/tif_dir.c; do
    package=${package_file%%:*} file=${package_file#*:}
    [ "$package" = libspng ] && [ -n "${BMCONV_LIBSPNG_SOURCE:-}" ] && continue
    [ -e "$sources/$package/$file" ] ||
        sh cmake/fetch-debian-source.sh "$package" "$sources" "$file" >"$work/fetch-$package.log" 2>&1 ||
        { cat "$work/fetch-$package.log" >&2; exit 1; }
done
spng=${BMCONV_LIBSPNG_SOURCE:-$sources/libspng}

# libjpeg-turbo, libwebp and libtiff with their own CMake projects, each
# installed into build-web/NAME/install once; zlib (whose Debian source has
# lost a file its CMake project names) by its files. The three are built for
# size: 160 KB less WebAssembly of the 1.35 MB, for readers that are not the
# PNG and BMP ones most pictures take.
nested() {  # NAME SOURCE CMAKE-ARGUMENTS...
    local name=$1 source=$2
    shift 2
    [ -e "$work/$name/install/lib" ] && return 0
    emcmake cmake -S "$source" -B "$work/$name/build" -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_INSTALL_PREFIX="$work/$name/install" "$@" >"$work/$name.log" 2>&1 &&
        cmake --build "$work/$name/build" --target install --parallel 4 >>"$work/$name.log" 2>&1 ||
        { rm -rf "$work/$name/install"; cat "$work/$name.log" >&2; echo "build-web.sh: $name did not build" >&2; exit 1; }
}
zlib=$work/zlib/install
if [ ! -e "$zlib/lib/libz.a" ]; then
    mkdir -p "$work/zlib/build" "$zlib/lib" "$zlib/include"
    for f in adler32 compress crc32 deflate inffast inflate inftrees trees uncompr zutil; do
        emcc -O2 -w -c "$sources/zlib/$f.c" -o "$work/zlib/build/$f.o"
    done
    emar rcs "$zlib/lib/libz.a" "$work/zlib/build/"*.o
    cp "$sources/zlib/zlib.h" "$sources/zlib/zconf.h" "$zlib/include/"
fi
# Without SIMD code (none for WebAssembly), which gives the same pixels for
# the accurate integer DCT. The sizes of size_t and unsigned long are given:
# CMake's check of them under emscripten reads nonsense.
jpeg=$work/libjpeg-turbo/install
nested libjpeg-turbo "$sources/libjpeg-turbo" -DENABLE_SHARED=OFF -DWITH_SIMD=OFF \
    -DWITH_TURBOJPEG=OFF -DHAVE_SIZE_T=1 -DSIZE_T=4 -DHAVE_UNSIGNED_LONG=1 -DUNSIGNED_LONG=4
webp=$work/libwebp/install
nested libwebp "$sources/libwebp" -DBUILD_SHARED_LIBS=OFF -DWEBP_ENABLE_SIMD=OFF \
    -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
    -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF \
    -DWEBP_BUILD_LIBWEBPMUX=OFF
# The codecs the TIFF reader takes, as cmake/debian-libtiff.cmake builds it;
# the size of size_t given as for libjpeg-turbo.
tiff=$work/tiff/install
nested tiff "$sources/tiff" -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF \
    -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF -Dtiff-opengl=OFF -Dld-version-script=OFF \
    -Dzlib=ON -Djpeg=ON -Dccitt=ON -Dpackbits=ON -Dlzw=ON -Dlibdeflate=OFF -Dold-jpeg=OFF \
    -Djpeg12=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dpixarlog=OFF \
    -Dthunder=OFF -Dnext=OFF -Dlogluv=OFF -Dmdi=OFF -Dchunky-strip-read=ON \
    -DHAVE_SIZEOF_SIZE_T=1 -DSIZEOF_SIZE_T=4 \
    -DZLIB_INCLUDE_DIR="$zlib/include" -DZLIB_LIBRARY="$zlib/lib/libz.a" \
    -DJPEG_INCLUDE_DIR="$jpeg/include" -DJPEG_LIBRARY="$jpeg/lib/libjpeg.a"

c_flags="-O2 -w -I$zlib/include -DSPNG_STATIC"
cxx_flags="-O2 -std=c++20 -fexceptions -Wall -Wextra -I$root/formats -I$root/libmbm/include"
cxx_flags+=" -I$spng/spng -I$zlib/include -I$sources/giflib -I$jpeg/include -I$webp/include"
cxx_flags+=" -I$tiff/include -DSPNG_STATIC"
# Every source, with the compiler for it; those newer than their objects (or
# than this script) are compiled, four at once.
c_sources=()
for f in dgif_lib gif_err gif_hash gifalloc openbsd-reallocarray; do
    c_sources+=("$sources/giflib/$f.c")
done
c_sources+=("$spng/spng/spng.c")
cxx_sources=()
for f in $(sed -n 's|^ *\([a-z_]*/[a-z0-9_]*\.cpp\)$|\1|p' formats/CMakeLists.txt); do
    cxx_sources+=("$root/formats/$f")
done
# The format library's one platform layer, which asks for picture memory.
cxx_sources+=("$root/formats/bytes/picture_memory_posix.cpp" "$root/libmbm/mbm.cpp" "$root/web/glue.cpp")
object_of() { echo "$work/objects/$(echo "${1#"$root"/}" | tr / _).o"; }
objects=()
for source in "${c_sources[@]}" "${cxx_sources[@]}"; do objects+=("$(object_of "$source")"); done
commands=$(mktemp)
trap 'rm -f "$commands"' EXIT
for source in "${c_sources[@]}" "${cxx_sources[@]}"; do
    object=$(object_of "$source")
    if [ ! -e "$object" ] || [ "$source" -nt "$object" ] || [ scripts/build-web.sh -nt "$object" ] ||
        { [[ $source == *.cpp ]] && [ -n "$(find formats libmbm/include -newer "$object" -name '*.h*')" ]; }; then
        case $source in
        *.c) echo "emcc $c_flags -c $source -o $object" ;;
        *) echo "em++ $cxx_flags -c $source -o $object" ;;
        esac
    fi
done | tr '\n' '\0' >"$commands"
xargs -0 -r -P 4 -I{} sh -c '{}' <"$commands"

# One module for the worker: no file system, no threads, no eval (the page's
# Content-Security-Policy allows none); memory grows with the picture.
em++ -O2 -fexceptions "${objects[@]}" "$tiff/lib/libtiff.a" "$webp/lib/libwebpdemux.a" \
    "$webp/lib/libwebp.a" "$jpeg/lib/libjpeg.a" "$zlib/lib/libz.a" -o "$work/bmconv.js" \
    -sENVIRONMENT=worker -sFILESYSTEM=0 -sDYNAMIC_EXECUTION=0 -sALLOW_MEMORY_GROWTH=1 \
    -sMAXIMUM_MEMORY=2GB -sEXPORTED_RUNTIME_METHODS=[] -sMODULARIZE=1 -sEXPORT_NAME=createBmconv
cp "$work/bmconv.wasm" "$out/bmconv.wasm"
cat "$work/bmconv.js" web/worker.js >"$out/worker.js"
cp web/index.html web/style.css web/app.js web/icon.svg "$out/"
echo "build-web.sh: the page is in $out ($(stat -c %s "$out/bmconv.wasm") bytes of WebAssembly)"
