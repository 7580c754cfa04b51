#!/usr/bin/env bash
# Prints, in Markdown, the sizes of MBM files packed with and without
# --compress under every switch, against gzip -1 of the uncompressed file.
#
#   scripts/compression-sizes.sh BUILD
#
# Pictures: the benchmark's 4096 x 4096 picture of many colours
# (bench/measure.py), a photo (scikit-image's astronaut.png, when
# python3-skimage and ImageMagick are there), and pictures with flat areas:
# ImageMagick's built-in logo and a sheet of icons made here.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: scripts/compression-sizes.sh BUILD" >&2
    exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/find-bmconv.sh"
find_bmconv "$1" compression-sizes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$top" <<'EOF'
import struct, sys
sys.path.insert(0, sys.argv[1] + "/bench")
import measure
measure.make_bmp("bench.bmp", measure.SIZE, measure.SIZE)
# Icons: 32 x 32 cells of few flat colours on white, 16 x 12 of them.
width, height = 512, 384
row = bytearray()
rows = []
for y in range(height):
    line = bytearray()
    for x in range(width):
        cx, cy, k = x % 32, y % 32, (x // 32 + 3 * (y // 32)) % 7
        inside = 4 <= cx < 28 and 4 <= cy < 28
        edge = inside and (cx in (4, 27) or cy in (4, 27))
        colour = (0, 0, 0) if edge else (40 * k, 255 - 30 * k, 90) if inside else (255, 255, 255)
        line += bytes(reversed(colour))
    rows.append(bytes(line))
image = height * len(rows[0])
with open("icons.bmp", "wb") as out:
    out.write(b"BM" + struct.pack("<IHHI", 54 + image, 0, 0, 54))
    out.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, image, 2835, 2835, 0, 0))
    for line in reversed(rows):
        out.write(line)
EOF
if command -v convert >/dev/null; then
    convert logo: BMP3:logo.bmp
    photo=/usr/lib/python3/dist-packages/skimage/data/astronaut.png
    if [ -f "$photo" ]; then convert "$photo" -type TrueColor BMP3:photo.bmp; fi
fi

echo "| picture | switch | uncompressed | --compress | gzip -1 of uncompressed |"
echo "|---|---|---:|---:|---:|"
for picture in bench photo logo icons; do
    [ -f "$picture.bmp" ] || continue
    size=$(python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(26); print('%d x %d' % struct.unpack('<ii', d[18:26]))" "$picture.bmp")
    for switch in "" /1 /2 /4 /8 /c4 /c8 /c12 /c16 /c24 /c32; do
        "$bmconv" PLAIN.MBM "$switch$picture.bmp"
        "$bmconv" --compress PACKED.MBM "$switch$picture.bmp"
        plain=$(stat -c %s PLAIN.MBM)
        packed=$(stat -c %s PACKED.MBM)
        gzipped=$(gzip -1 -c PLAIN.MBM | wc -c)
        awk -v p="$picture ($size)" -v s="${switch:-none}" -v u="$plain" -v c="$packed" -v g="$gzipped" \
            'BEGIN { printf "| %s | %s | %d | %d (%.1f %%) | %d (%.1f %%) |\n", p, s, u, c, 100 * c / u, g, 100 * g / u }'
    done
done
