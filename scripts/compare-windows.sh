#!/usr/bin/env bash
# Runs the same commands with the native build (build/) and with the Windows
# build under wine (build-windows/), each in a fresh folder with the same
# files, and compares what they did: the bytes on standard output (redirected,
# so CR LF on both), the exit status, and every file left in the folder by name
# and contents. Standard error is compared with its line ends made LF, since
# the C runtime on Windows writes CR LF there. Prints one line per command and
# exits 1 when anything differs.
#
#   bash scripts/compare-windows.sh [NATIVE_BUILD [WINDOWS_BUILD]]
#
# Both builds must be made first; scripts/windows-suite.sh makes the Windows
# one. Native runs use /bin/sh as COMSPEC, wine runs cmd.exe.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
native=$(cd "${1:-$top/build}" && pwd)
windows=$(cd "${2:-$top/build-windows}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
sample=$top/samples/sunset.bmp

# The command that runs PROGRAM with TAIL from the build folder BUILD (its
# programs named with SUFFIX): a program gets its tail as one argument,
# BMCONV itself the tail split into words.
command_for() {
    local build=$1 suffix=$2 program=$3 tail=$4
    if [ "$program" = BMCONV ]; then
        read -ra command <<<"$tail"
        command=("$build/bmconv/BMCONV$suffix" "${command[@]}")
    else
        command=("$build/programs/$program$suffix" "$tail")
    fi
}

# Runs one program in the folder: natively with BMCONV of the native build
# first on PATH, or under wine with BMCONV.exe's folder on wine's PATH and
# cmd.exe as the interpreter.
run_native() {
    local folder=$1 command
    command_for "$native" "" "$2" "$3"
    (cd "$folder" && PATH="$native/bmconv:$PATH" COMSPEC=/bin/sh \
        "${command[@]}" >../out 2>../err </dev/null) && echo 0 >"$folder/../status" ||
        echo $? >"$folder/../status"
}
run_wine() {
    local folder=$1 command
    command_for "$windows" .exe "$2" "$3"
    (cd "$folder" && WINEPATH="Z:${windows//\//\\}\\bmconv" \
        timeout 120 /bin/sh "$top/cmake/wine-run.sh" "$windows/wine-prefix" \
        "${command[@]}" >../out 2>../err </dev/null) &&
        echo 0 >"$folder/../status" || echo $? >"$folder/../status"
}

# Every file in the folder, with its checksum, sorted by name.
listing() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0r sha256sum); }

failed=0
# compare PROGRAM TAIL FILE=SOURCE...: the folder holds FILE, a copy of SOURCE.
compare() {
    local program=$1 tail=$2
    shift 2
    local side
    for side in native wine; do
        rm -rf "$work/$side"
        mkdir -p "$work/$side/folder"
        local file
        for file in "$@"; do cp "${file#*=}" "$work/$side/folder/${file%%=*}"; done
        "run_$side" "$work/$side/folder" "$program" "$tail"
        listing "$work/$side/folder" >"$work/$side/files"
    done
    local verdict=() same=yes
    local n=$work/native w=$work/wine
    cmp -s "$n/out" "$w/out" && verdict+=("stdout same") || { verdict+=("STDOUT DIFFERS"); same=no; }
    cmp -s "$n/status" "$w/status" && verdict+=("status $(cat "$n/status") same") ||
        { verdict+=("STATUS $(cat "$n/status") AGAINST $(cat "$w/status")"); same=no; }
    cmp -s "$n/files" "$w/files" && verdict+=("files same ($(wc -l <"$n/files"))") ||
        { verdict+=("FILES DIFFER"); same=no; }
    cmp -s "$n/err" <(tr -d '\r' <"$w/err") && verdict+=("stderr same") ||
        { verdict+=("STDERR DIFFERS"); same=no; }
    printf '%-8s %-16s %s\n' "$program" "$tail" "$(IFS=,; echo "${verdict[*]}" | sed 's/,/, /g')"
    # What that was: the output's lines and the files left.
    printf '         output: %s| files: %s\n' "$(tr '\r\n' ' |' <"$n/out" | head -c 90)" \
        "$(sed 's|.*  \./||' "$n/files" | tr '\n' ' ')"
    if [ "$same" = no ]; then
        failed=1
        diff <(od -c "$n/out") <(od -c "$w/out") | head -20 || true
        diff "$n/files" "$w/files" || true
        diff "$n/err" <(tr -d '\r' <"$w/err") || true
    fi
}

# Each program both ways: the sample to MBM, and the MBM that the native
# build made of it back to BMP.
for program in TINTLO TINTMID GREYLVL TINTHI PLAINCV; do
    compare "$program" sunset.bmp "sunset.bmp=$sample"
    cp "$work/native/folder/SUNSET.MBM" "$work/$program.mbm"
    compare "$program" sunset.mbm "sunset.mbm=$work/$program.mbm"
done
# A target that is there already is replaced under its own name.
compare TINTLO sunset.mbm "sunset.mbm=$work/TINTLO.mbm" "sunset.bmp=$sample"
# Names and failures: a blank, names beyond ASCII, two steps in one run, a
# missing file, a refused character, no name at all.
compare TINTLO "my pic.bmp" "my pic.bmp=$sample"
compare GREYLVL "café.bmp" "café.bmp=$sample"
compare TINTMID "日本.mbm" "日本.mbm=$work/TINTMID.mbm"
compare PLAINCV "x.mbm.bmp" "x.mbm.bmp=$sample"
compare TINTHI "missing.bmp"
compare TINTLO "a*b.bmp" "a*b.bmp=$sample"
compare PLAINCV ""
# BMCONV with PNG files, both ways: the sample as a PNG file (by the native
# build) packed with and without a switch, and unpacked at two depths and
# at the smallest level; where ImageMagick is there, an interlaced 16-bit
# grey PNG file too; and a broken one.
"$native/bmconv/BMCONV" "$work/sample.mbm" "$sample"
"$native/bmconv/BMCONV" /u "$work/sample.mbm" "$work/sample.png"
compare BMCONV "OUT.MBM sunset.png /c8SUNSET.PNG" "sunset.png=$work/sample.png"
cp "$work/native/folder/OUT.MBM" "$work/two.mbm"
compare BMCONV "/u two.mbm A.png /c4B.PNG" "two.mbm=$work/two.mbm"
compare BMCONV "--smallest /u sample.mbm SMALL.png" "sample.mbm=$work/sample.mbm"
if command -v convert >/dev/null; then
    convert "$sample" -colorspace Gray -depth 16 -interlace PNG "PNG:$work/grey16.png"
    compare BMCONV "OUT.MBM grey16.png" "grey16.png=$work/grey16.png"
fi
head -c 1000 "$work/sample.png" >"$work/cut.png"
compare BMCONV "OUT.MBM cut.png" "cut.png=$work/cut.png"
# JPEG and GIF files, where ImageMagick is there to make them: baseline and
# progressive, CMYK, turned by EXIF, an animation of three frames with
# transparency, under a switch and with masks; and a cut one of each.
if command -v convert >/dev/null; then
    convert "$sample" -quality 90 "JPEG:$work/photo.jpg"
    convert "$sample" -interlace JPEG -sampling-factor 1x1 "JPEG:$work/prog.jpg"
    convert "$sample" -colorspace CMYK "JPEG:$work/cmyk.jpg"
    convert "$sample" -orient RightTop "JPEG:$work/turned.jpg"
    convert "$sample" \( +clone -rotate 180 \) \( +clone -transparent white \) \
        -set dispose background -loop 0 "GIF:$work/anim.gif"
    compare BMCONV "OUT.MBM photo.jpg /c8prog.jpg cmyk.jpg turned.jpg" \
        "photo.jpg=$work/photo.jpg" "prog.jpg=$work/prog.jpg" "cmyk.jpg=$work/cmyk.jpg" \
        "turned.jpg=$work/turned.jpg"
    compare BMCONV "--mask OUT.MBM anim.gif /c8anim.gif" "anim.gif=$work/anim.gif"
    head -c 3000 "$work/photo.jpg" >"$work/cut.jpg"
    head -c 3000 "$work/anim.gif" >"$work/cut.gif"
    compare BMCONV "OUT.MBM cut.jpg" "cut.jpg=$work/cut.jpg"
    compare BMCONV "OUT.MBM cut.gif" "cut.gif=$work/cut.gif"
fi
if command -v cwebp >/dev/null && command -v img2webp >/dev/null && command -v tiffcp >/dev/null; then
    convert "$sample" "PNG:$work/still.png"
    convert "$sample" -alpha set -channel A -fx "i/w" "PNG32:$work/alpha.png"
    cwebp -quiet -q 90 "$work/still.png" -o "$work/lossy.webp"
    cwebp -quiet -lossless "$work/alpha.png" -o "$work/lossless.webp"
    img2webp -q 90 -lossy "$work/still.png" "$work/alpha.png" -o "$work/anim.webp" >/dev/null
    convert "$sample" -compress LZW "TIFF:$work/lzw.tif"
    tiffcp -c jpeg -r 16 "$work/lzw.tif" "$work/jpeg.tif"
    tiffcp -t -w 16 -l 16 -c zip -B "$work/lzw.tif" "$work/jpeg.tif" "$work/pages.tif"
    compare BMCONV "OUT.MBM lossy.webp /c8lossless.webp anim.webp" "lossy.webp=$work/lossy.webp" \
        "lossless.webp=$work/lossless.webp" "anim.webp=$work/anim.webp"
    compare BMCONV "--compress OUT.MBM lzw.tif /c12jpeg.tif pages.tif" "lzw.tif=$work/lzw.tif" \
        "jpeg.tif=$work/jpeg.tif" "pages.tif=$work/pages.tif"
    head -c 1000 "$work/lossy.webp" >"$work/cut.webp"
    tiffcp -c none "$work/lzw.tif" "$work/plain.tif"
    head -c 20000 "$work/plain.tif" >"$work/cut.tif"
    compare BMCONV "OUT.MBM cut.webp" "cut.webp=$work/cut.webp"
    compare BMCONV "OUT.MBM cut.tif" "cut.tif=$work/cut.tif"
fi

if [ "$failed" = 0 ]; then
    echo "Windows under wine and native Linux: the same output, status and files for every command"
fi
exit "$failed"
