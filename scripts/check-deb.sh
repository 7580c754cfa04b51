#!/usr/bin/env bash
# Builds the Debian package with Debian's hardening flags, and libmbm's
# packages beside it (libmbm1, libmbm-dev, python3-mbm-pillow), lists what
# they hold, runs lintian over them and checks that they work:
#
#   bash scripts/check-deb.sh [--install] [BUILD_FOLDER]     (default build-deb)
#
# - In a throw-away root (the package unpacked into a scratch folder, with a
#   loader cache and MIME database of its own): TINTLO converts a picture
#   with the packaged BMCONV, the manual pages read, and the command of the
#   packaged thumbnailer entry makes a PNG thumbnail of an MBM file through
#   the packaged loader. GIO, reading the packaged MIME database, takes the
#   MBM file for image/x-mbm by its name and by its content alone.
# - With --install (root only, as CI runs it): the package installed for real
#   with apt-get, then TINTLO pic.bmp, man bmconv, the file's MIME type and a
#   thumbnail through the system's own loader cache, which gdk-pixbuf's
#   trigger updated, a C program built with pkg-config mbm and Pillow reading
#   PIC.MBM through mbm_pillow; then dpkg -P, after which none of their files is left and
#   neither the loader cache nor the MIME database knows MBM files.
#
# The MIME type is asked of GIO (gio info), which reads the MIME database;
# xdg-mime without a desktop session falls back to other tools.
#
# The thumbnail of the sample picture stays as BUILD_FOLDER/thumbnail.png.
set -euo pipefail
cd "$(dirname "$0")/.."
install=false
if [ "${1:-}" = --install ]; then
    install=true
    shift
fi
build=${1:-build-deb}
package=bmconv-suite

fail() {
    echo "check-deb.sh: $*" >&2
    exit 1
}

# The build as a distribution makes it: dpkg-buildflags with all hardening.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# Installed under /usr, libmbm goes into the multiarch library folder.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
    -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$build" --parallel "$(nproc)" >/dev/null
# The programs' package, and libmbm's beside it (cmake/debian-library-packages.cmake).
library_packages="libmbm1 libmbm-dev python3-mbm-pillow"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
for name in $library_packages; do
    (cd "$build" && cpack -G DEB --config "CPackConfig-$name.cmake" >/dev/null)
done
deb=$(ls "$build"/${package}_*.deb)
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
library_debs=()
for name in $library_packages; do
    library_debs+=("$(cd "$build" && pwd)/$(cd "$build" && ls "${name}"_*.deb)")
done

echo "== $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Maintainer Depends Recommends
dpkg-deb --contents "$deb" >"$build/contents.txt"
awk '{ printf "%s %8s %s", $1, $3, $6; for (i = 7; i <= NF; i++) printf " %s", $i; print "" }' \
    "$build/contents.txt"
loader_dir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
for path in /usr/bin/TINTLO /usr/bin/tintlo /usr/bin/BMCONV /usr/bin/bmconv \
    /usr/share/man/man1/bmconv.1.gz /usr/share/man/man1/tintlo.1.gz \
    /usr/share/bash-completion/completions/bmconv /usr/share/bash-completion/completions/BMCONV \
    "$loader_dir/libpixbufloader-mbm.so" /usr/share/mime/packages/bmconv-mbm.xml \
    /usr/share/thumbnailers/bmconv-mbm.thumbnailer /usr/share/doc/$package/copyright; do
    grep -q " \.$path\( ->.*\)\?$" "$build/contents.txt" || fail "the package lacks $path"
done

for library_deb in "${library_debs[@]}"; do
    echo "== $(basename "$library_deb")"
    dpkg-deb --field "$library_deb" Package Version Architecture Depends
    dpkg-deb --contents "$library_deb" | awk '{ print $6, $7, $8 }'
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for path in "libmbm1 /usr/lib/$multiarch/libmbm.so.1" "libmbm-dev /usr/include/mbm.h" \
    "libmbm-dev /usr/lib/$multiarch/libmbm.a" "libmbm-dev /usr/lib/$multiarch/pkgconfig/mbm.pc" \
    "python3-mbm-pillow /usr/lib/python3/dist-packages/mbm_pillow/__init__.py"; do
    read -r name file <<<"$path"
    dpkg-deb --contents "$build/${name}"_*.deb >"$build/contents-$name.txt"
    grep -q " \.$file\( ->.*\)\?$" "$build/contents-$name.txt" || fail "$name lacks $file"
done

if command -v lintian >/dev/null; then
    echo "== lintian (warnings and errors fail; information is shown)"
    lintian -I "$deb" "${library_debs[@]}" 2>/dev/null | tee "$build/lintian.txt" || true
    ! grep -q '^[EW]:' "$build/lintian.txt" || fail "lintian found faults in the package"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The command of a thumbnailer entry, its %s, %u and %o filled in, run.
run_thumbnailer_entry() {
    local entry=$1 size=$2 uri=$3 out=$4
    local exec_line
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    [ -n "$exec_line" ] || fail "$entry has no Exec line"
    local -a words
    read -r -a words <<<"$exec_line"
    local -a command=()
    for word in "${words[@]}"; do
        case $word in
            %s) command+=("$size") ;;
            %u) command+=("$uri") ;;
            %o) command+=("$out") ;;
            *) command+=("$word") ;;
        esac
    done
    "${command[@]}"
}

# Fails unless GIO takes the MBM file FILE for image/x-mbm, both under its
# own name and copied to a name without an extension (content alone).
check_mime_type() {
    local mbm=$1 type
    cp "$mbm" "$scratch/unnamed"
    for path in "$mbm" "$scratch/unnamed"; do
        type=$(gio info -a standard::content-type "$path" | sed -n 's/.*content-type: //p')
        [ "$type" = image/x-mbm ] || fail "GIO takes $path for ${type:-nothing}, not image/x-mbm"
    done
}

# The throw-away root.
echo "== in a throw-away root"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
work=$scratch/work
mkdir -p "$work"
cp samples/sunset.bmp "$work/sunset.bmp"
(cd "$work" && PATH="$root/usr/bin:$PATH" TINTLO sunset.bmp >/dev/null) || fail "TINTLO failed"
[ -s "$work/SUNSET.MBM" ] || fail "TINTLO wrote no SUNSET.MBM"
man -l "$root/usr/share/man/man1/bmconv.1.gz" 2>/dev/null | grep -q BMCONV || fail "no manual page"
mkdir -p "$scratch/xdg/mime/packages"
cp "$root"/usr/share/mime/packages/*.xml "$scratch/xdg/mime/packages/"
XDG_DATA_DIRS=$scratch/xdg update-mime-database "$scratch/xdg/mime"
"$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0 2>/dev/null ||
    echo gdk-pixbuf-query-loaders)" "$root$loader_dir/libpixbufloader-mbm.so" >"$scratch/loaders.cache"
GDK_PIXBUF_MODULE_FILE=$scratch/loaders.cache XDG_DATA_DIRS=$scratch/xdg:/usr/share \
    run_thumbnailer_entry "$root/usr/share/thumbnailers/bmconv-mbm.thumbnailer" 128 \
    "file://$work/SUNSET.MBM" "$build/thumbnail.png"
file "$build/thumbnail.png" | grep -q 'PNG image data, 128 x 96' ||
    fail "no 128 x 96 thumbnail: $(file "$build/thumbnail.png")"
XDG_DATA_DIRS=$scratch/xdg XDG_DATA_HOME=$scratch/none check_mime_type "$work/SUNSET.MBM"
echo "TINTLO converts, the manual page reads, the thumbnailer made $build/thumbnail.png," \
    "GIO says image/x-mbm"

$install || exit 0

# Installed for real, then removed.
echo "== installed with apt-get"
[ "$(id -u)" = 0 ] || fail "--install needs root"
if dpkg -s $package >/dev/null 2>&1; then
    fail "$package is installed already; remove it first"
fi
for name in $package $library_packages; do
    if dpkg -s "$name" >/dev/null 2>&1; then fail "$name is installed already; purge it first"; fi
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=300 "$deb" \
    "${library_debs[@]}" >/dev/null
work=$scratch/installed
mkdir -p "$work"
cp samples/sunset.bmp "$work/pic.bmp"
check_installed() {
    [ "$(command -v TINTLO)" = /usr/bin/TINTLO ] || fail "TINTLO is not on PATH"
    (cd "$work" && TINTLO pic.bmp >/dev/null) || fail "TINTLO pic.bmp failed"
    [ -s "$work/PIC.MBM" ] || fail "TINTLO wrote no PIC.MBM"
    if [ -e /usr/share/man/man1/bmconv.1.gz ]; then
        man -P cat bmconv 2>/dev/null | grep -q BMCONV || fail "man bmconv shows nothing"
        man -P cat TINTLO 2>/dev/null | grep -q TINTLO || fail "man TINTLO shows nothing"
    elif grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
        echo "dpkg is set to leave manual pages out (/etc/dpkg/dpkg.cfg.d): man not tried"
    else
        fail "the manual pages were not installed"
    fi
    if [ -f /usr/share/bash-completion/bash_completion ]; then
        bash -c 'source /usr/share/bash-completion/bash_completion && __load_completion BMCONV &&
            complete -p BMCONV' | grep -q _bmconv || fail "bash-completion does not find BMCONV's"
    fi
    check_mime_type "$work/PIC.MBM"
    grep -q libpixbufloader-mbm "$loader_dir/../loaders.cache" || fail "the loader cache lacks MBM"
    run_thumbnailer_entry /usr/share/thumbnailers/bmconv-mbm.thumbnailer 64 \
        "file://$work/PIC.MBM" "$work/thumb.png"
    file "$work/thumb.png" | grep -q 'PNG image data, 64 x 48' || fail "no thumbnail"
}
# libmbm as its users take it: a C program built with pkg-config, and
# Pillow opening the MBM file TINTLO wrote.
check_library_installed() {
    cat >"$work/count.c" <<'C'
#include <mbm.h>
#include <stdio.h>
int main(void)
{
    mbm_reader *reader = mbm_reader_new();
    size_t count = 0;
    FILE *file = fopen("PIC.MBM", "rb");
    static unsigned char bytes[1 << 20];
    size_t size = file ? fread(bytes, 1, sizeof bytes, file) : 0;
    if (mbm_reader_set_buffer(reader, bytes, size) != MBM_OK ||
        mbm_reader_count(reader, &count) != MBM_OK) {
        fprintf(stderr, "%s\n", mbm_reader_message(reader));
        return 1;
    }
    printf("%lu\n", (unsigned long)count);
    mbm_reader_free(reader);
    return 0;
}
C
    # shellcheck disable=SC2046
    cc -std=c99 -o "$work/count" "$work/count.c" $(pkg-config --cflags --libs mbm) ||
        fail "a program of libmbm does not build with pkg-config"
    [ "$(cd "$work" && ./count)" = 1 ] || fail "libmbm does not read PIC.MBM"
    [ "$(cd "$work" && /usr/bin/python3 -c 'import mbm_pillow; from PIL import Image
im = Image.open("PIC.MBM"); print(im.format, im.size)')" = "MBM (160, 120)" ] ||
        fail "Pillow does not open PIC.MBM through mbm_pillow"
}
status=0
(check_installed && check_library_installed) || status=1
files=$(dpkg -L $package $library_packages)
# Purged: libmbm1's maintainer scripts (CPack's ldconfig calls) would leave
# it known to dpkg after dpkg -r.
# shellcheck disable=SC2086
dpkg -P $library_packages $package >/dev/null
[ $status = 0 ] || fail "the installed packages do not work (they are removed again)"
echo "TINTLO pic.bmp, man bmconv, the MIME type, a thumbnail, a libmbm program and" \
    "mbm_pillow work"

echo "== removed with dpkg -P"
while read -r path; do
    if [ -e "$path" ] && [ ! -d "$path" ]; then fail "$path is left"; fi
done <<<"$files"
! grep -q libpixbufloader-mbm "$loader_dir/../loaders.cache" || fail "the loader cache still has MBM"
[ ! -e /usr/share/mime/image/x-mbm.xml ] || fail "the MIME database still has image/x-mbm"
type=$(gio info -a standard::content-type "$work/PIC.MBM" | sed -n 's/.*content-type: //p')
[ "$type" != image/x-mbm ] || fail "GIO still takes PIC.MBM for image/x-mbm"
echo "nothing of $package or $library_packages is left"
