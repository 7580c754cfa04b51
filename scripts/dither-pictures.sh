#!/usr/bin/env bash
# Makes the README's pictures of --dither: a part of scikit-image's astronaut
# photo (Debian's python3-skimage), packed by BMCONV under /c4 and /c8 with
# and without --dither and unpacked again, as PNG files (written by BMCONV)
# in docs/dither/.
#
#   scripts/dither-pictures.sh [BUILD_DIR]
#
# Needs a built BMCONV (default build/) and Python with Pillow and scikit-image.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
bmconv=$build/bmconv/BMCONV
out=$top/docs/dither
[ -x "$bmconv" ] || { echo "no $bmconv: build first" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# 256 x 256 pixels around the face, as a PNG file.
"$python" - "$out/photo.png" <<'EOF'
import os, sys
import skimage.data
from PIL import Image
photo = os.path.join(os.path.dirname(skimage.data.__file__), "astronaut.png")
Image.open(photo).convert("RGB").crop((128, 0, 384, 256)).save(sys.argv[1], "PNG")
EOF

for switch in c4 c8; do
    "$bmconv" "$work/plain.mbm" "/$switch$out/photo.png"
    "$bmconv" /u "$work/plain.mbm" "$out/photo-$switch.png"
    "$bmconv" --dither "$work/dithered.mbm" "/$switch$out/photo.png"
    "$bmconv" /u "$work/dithered.mbm" "$out/photo-$switch-dither.png"
done
ls -l "$out"
