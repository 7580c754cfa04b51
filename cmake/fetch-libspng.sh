#!/bin/sh
# Fetches the source of Debian's libspng package (the PNG library that
# BMCONV reads with, and whose tests/images/ hold the PngSuite pictures) and
# unpacks it into DIR/libspng, leaving DIR/libspng/spng/spng.c. Debian ships
# libspng only as a shared library; the build compiles spng.c itself, so that
# the programs stay statically linked, natively and with MinGW-w64 alike.
#
#   sh cmake/fetch-libspng.sh DIR
#
# It uses an apt configuration of its own in DIR/apt, with a deb-src line for
# this system's Debian release, so that the system's own apt setup is left as
# it is. apt checks the source lists against the release's signed Release
# file and the downloaded files against the lists' hashes. Runs once: a DIR
# that has the source already is left as it is. CMake runs it when the build
# finds no libspng source (see formats/CMakeLists.txt).
set -eu

dir=${1:?usage: fetch-libspng.sh DIR}
package=libspng
if [ -f "$dir/$package/spng/spng.c" ]; then
    exit 0
fi

. /etc/os-release
suite=${VERSION_CODENAME:?this system names no Debian release}
mirror=${BMCONV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/apt/sources.list.d"
printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$mirror" "$suite" >"$dir/apt/sources.list"
apt_private() {
    apt-get -q \
        -o Dir::Etc::SourceList="$dir/apt/sources.list" \
        -o Dir::Etc::SourceParts="$dir/apt/sources.list.d" \
        -o Dir::State::Lists="$dir/apt/lists" \
        -o Dir::Cache="$dir/apt/cache" \
        -o Debug::NoLocking=1 \
        "$@"
}
apt_private update >&2

# Unpacked beside a temporary name first, so that an interrupted fetch
# leaves no half source behind that the next run would take as whole.
work="$dir/fetching"
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt_private source "$package" >&2)
unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
if [ -z "$unpacked" ] || [ ! -f "$unpacked/spng/spng.c" ]; then
    echo "fetch-libspng.sh: the $package source package holds no spng/spng.c" >&2
    exit 1
fi
rm -rf "$dir/$package"
mv "$unpacked" "$dir/$package"
rm -rf "$work"
echo "fetch-libspng.sh: $package source in $dir/$package" >&2
