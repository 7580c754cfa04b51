#!/usr/bin/env bash
# Checks the PNG reader of the format library against PngSuite, the
# standard PNG test images, which Debian's libspng source package holds in
# tests/images/ (fetched into BUILD/_deps by the build, or here when it is
# not there: cmake/fetch-debian-source.sh).
#
#   scripts/check-pngsuite.sh BUILD
#
# Every image whose name does not start with x must read with the pixels
# Pillow reads (8-bit RGBA; 16-bit channels within 1, as Pillow keeps their
# high bytes where the library rounds); every x* image (a broken file) must
# be refused with a reason. Uses BUILD's png_pixels, which reads a file
# through the library. Then BMCONV packs every image: a valid one must pack
# and unpack to a PNG file with the same pixels (nothing is lost without a
# switch), a broken one must be refused with status 1, its name and a reason,
# and no MBM file written. Prints one line a failure and "N passed, N
# failed"; the status is 1 on any failure.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: scripts/check-pngsuite.sh BUILD" >&2
    exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" 2>/dev/null && pwd) || {
    echo "check-pngsuite: no build folder $1" >&2
    exit 2
}
pixels=$(find "$build" -name png_pixels -type f -perm -u+x 2>/dev/null | head -n 1)
if [ ! -x "$build/bmconv/BMCONV" ]; then
    echo "check-pngsuite: no BMCONV in $build/bmconv; build it first" >&2
    exit 2
fi
if [ -z "$pixels" ]; then
    echo "check-pngsuite: no png_pixels in $build; build it first" >&2
    exit 2
fi
source=$(sed -n 's/^BMCONV_LIBSPNG_SOURCE:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null)
if [ -z "$source" ]; then
    source=$(sh "$top/cmake/fetch-debian-source.sh" libspng "$build/_deps" spng/spng.c) || exit 2
fi
images=$source/tests/images
if [ ! -f "$images/basn0g01.png" ]; then
    echo "check-pngsuite: no PngSuite images in $images" >&2
    exit 2
fi
python=/usr/bin/python3
if ! "$python" -c 'import PIL' 2>/dev/null; then
    echo "check-pngsuite: python3-pil is not installed" >&2
    exit 2
fi

exec "$python" - "$pixels" "$images" "$build/bmconv/BMCONV" <<'EOF'
import glob, os, shutil, subprocess, sys, tempfile
from PIL import Image

pixels, images, bmconv = sys.argv[1], sys.argv[2], sys.argv[3]


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    head, body = data.split(b"ENDHDR\n", 1)
    fields = dict(line.split(b" ", 1) for line in head.split(b"\n")[1:] if b" " in line)
    return int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), body


def through_bmconv(path, name, scratch, ours):
    """What went wrong packing the image with BMCONV and unpacking it to a
    PNG file, or None; `ours` are the library's pixels of the image, None for
    a broken one."""
    work = os.path.join(scratch, "bmconv")
    shutil.rmtree(work, ignore_errors=True)
    os.mkdir(work)
    shutil.copy(path, os.path.join(work, name))
    def run(*args):
        return subprocess.run([bmconv] + list(args), cwd=work, capture_output=True, text=True,
                              timeout=60)
    pack = run("OUT.MBM", name)
    if ours is None:
        if pack.returncode != 1 or not pack.stderr.startswith("BMCONV: %s: " % name):
            return "BMCONV: broken file packed or refused wrongly (status %d: %s)" % (
                pack.returncode, pack.stderr.strip())
        if os.listdir(work) != [name]:
            return "BMCONV: refused, but left " + " ".join(sorted(os.listdir(work)))
        return None
    if pack.returncode != 0:
        return "BMCONV: not packed: " + pack.stderr.strip()
    unpack = run("/u", "OUT.MBM", "BACK.PNG")
    if unpack.returncode != 0:
        return "BMCONV: not unpacked: " + unpack.stderr.strip()
    back = os.path.join(scratch, "back.pam")
    if subprocess.run([pixels, os.path.join(work, "BACK.PNG"), back]).returncode != 0:
        return "BMCONV: its PNG file does not read"
    if read_pam(back)[2] != ours:
        return "BMCONV: packed and unpacked to PNG, the pixels differ"
    return None


def pillow_rgba(path):
    """The picture as Pillow reads it, as 8-bit RGBA bytes, and the largest
    difference allowed: Pillow keeps the high bytes of 16-bit colour where
    the library rounds, so 1 for those."""
    with open(path, "rb") as f:
        bit_depth = f.read(25)[24]
    im = Image.open(path)
    im.load()
    transparent = im.info.get("transparency")
    if im.mode in ("I", "I;16", "I;16B"):
        # 16-bit grey: Pillow gives the whole values, and the transparent
        # one as a 16-bit value too.
        out = bytearray()
        for v in im.getdata():
            g = (v + 128) // 257
            out += bytes((g, g, g, 0 if v == transparent else 255))
        return im.size, bytes(out), 0
    if im.mode in ("1", "L") and bit_depth < 8 and isinstance(transparent, int):
        # Pillow widens grey of 1, 2 and 4 bits to 8 but compares the
        # samples with the transparent value as stored.
        level = transparent * 255 // ((1 << bit_depth) - 1)
        out = bytearray()
        for g in im.convert("L").getdata():
            out += bytes((g, g, g, 0 if g == level else 255))
        return im.size, bytes(out), 0
    return im.size, im.convert("RGBA").tobytes(), 1 if bit_depth == 16 else 0


passed = failed = 0
with tempfile.TemporaryDirectory() as scratch:
    out = os.path.join(scratch, "out.pam")
    for path in sorted(glob.glob(os.path.join(images, "*.png"))):
        name = os.path.basename(path)
        run = subprocess.run([pixels, path, out], capture_output=True, text=True, timeout=60)
        problem = None
        ours = None
        if name.startswith("x"):
            if run.returncode != 1 or not run.stderr.strip():
                problem = "broken file read (status %d)" % run.returncode
        elif run.returncode != 0:
            problem = "refused: " + run.stderr.strip()
        else:
            width, height, ours = read_pam(out)
            size, theirs, tolerance = pillow_rgba(path)
            if (width, height) != size:
                problem = "%d x %d, Pillow reads %d x %d" % (width, height, *size)
            else:
                worst = max((abs(a - b) for a, b in zip(ours, theirs)), default=0)
                if worst > tolerance:
                    at = next(i for i, (a, b) in enumerate(zip(ours, theirs)) if abs(a - b) > tolerance)
                    problem = "pixel %d,%d differs from Pillow's by %d" % (
                        at // 4 % width, at // 4 // width, worst)
        if not problem:
            problem = through_bmconv(path, name, scratch, ours)
        if problem:
            print("FAIL %s: %s" % (name, problem))
            failed += 1
        else:
            passed += 1
print("PngSuite: %d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
EOF
