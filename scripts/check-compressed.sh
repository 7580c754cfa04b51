#!/usr/bin/env bash
# Checks the compressed MBM files that BMCONV writes with a decoder of its
# own, written from the format's rules alone.
#
#   scripts/check-compressed.sh BUILD [BMP ...]
#
# Each picture (made here: flat, striped, noisy, with alpha, in widths that
# end inside a byte and rows whose runs go on into the padding; the
# sample; and any BMP files named) is packed under every switch into one MBM
# file, once without and once with --compress. The decoder below reads both:
# every bitmap of the compressed file must have the header of its
# uncompressed twin but for its size and compression field, use the scheme
# of its depth, expand to exactly the same bytes, padding included, and be
# smaller than them; one left uncompressed must be one that the plain greedy
# encoding (runs of two or more, literals of up to 128) does not make smaller
# or cannot give back exactly. Its compressed size is no larger than that
# greedy encoding's, give or take a few bytes where a large picture is
# encoded in pieces. Unpacking the compressed file gives byte for byte the
# BMP files that unpacking the uncompressed one gives.
#
# Prints one line for each picture and "N passed, N failed"; the status is
# 1 on any failure, 2 when something it needs is missing.
set -uo pipefail

if [ $# -lt 1 ]; then
    echo "usage: scripts/check-compressed.sh BUILD [BMP ...]" >&2
    exit 2
fi
source "$(dirname "$0")/find-bmconv.sh"
find_bmconv "$1" check-compressed
shift
if ! command -v python3 >/dev/null; then
    echo "check-compressed: python3 is not installed" >&2
    exit 2
fi
sample=$(cd "$(dirname "$0")/.." && pwd)/samples/sunset.bmp

exec python3 - "$bmconv" "$sample" "$@" <<'EOF'
import os, random, struct, subprocess, sys, tempfile

BMCONV = sys.argv[1]
NAMED = sys.argv[2:]
SWITCHES = ("", "/1", "/2", "/4", "/8", "/c4", "/c8", "/c12", "/c16", "/c24", "/c32")
SCHEME = {1: 1, 2: 1, 4: 1, 8: 1, 12: 2, 16: 3, 24: 4, 32: 5}
ITEM = {1: 1, 2: 2, 3: 2, 4: 3, 5: 4}  # bytes of an item; scheme 2 works on words


def u32(b, at): return struct.unpack_from("<I", b, at)[0]


def bmp(width, height, pixel, alpha=False):
    """A bottom-up BMP of 24 bits, or 32 with alpha (a 108-byte header)."""
    bpp = 32 if alpha else 24
    row = (width * bpp + 31) // 32 * 4
    data = bytearray()
    for y in reversed(range(height)):
        line = bytearray()
        for x in range(width):
            r, g, b, a = pixel(x, y)
            line += bytes((b, g, r, a) if alpha else (b, g, r))
        data += line + bytes(row - len(line))
    header = 108 if alpha else 40
    info = struct.pack("<IiiHHIIiiII", header, width, height, 1, bpp, 3 if alpha else 0,
                       len(data), 2835, 2835, 0, 0)
    if alpha:
        info += struct.pack("<IIII", 0xFF0000, 0xFF00, 0xFF, 0xFF000000)
        info += b"BGRs" + bytes(header - 56)
    offset = 14 + header
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + data


def pictures():
    rng = random.Random(16)
    yield "flat 37 x 5", bmp(37, 5, lambda x, y: (90, 160, 30, 255))
    for w in (1, 2, 3, 5, 7, 9, 13, 31, 33):
        yield "stripes %d x 6" % w, bmp(w, 6, lambda x, y: (255 * (y % 2), 0, 255 * (x // 3 % 2), 255))
    noise = [[tuple(rng.randrange(256) for _ in range(3)) + (255,) for _ in range(41)] for _ in range(7)]
    yield "noise 41 x 7", bmp(41, 7, lambda x, y: noise[y][x])
    # Flat on the left, noise on the right, black at the edge: runs into the padding.
    yield "half flat 29 x 9", bmp(29, 9, lambda x, y: (0, 0, 0, 255) if x > 25 else
                                  (200, 200, 200, 255) if x < 12 else noise[y % 7][x])
    yield "alpha 19 x 4", bmp(19, 4, lambda x, y: (x * 13, y * 60, 99, 255 if x < 9 else x * 10), True)
    yield "icons 300 x 40", bmp(300, 40, lambda x, y: (255, 255, 255, 255) if (x // 20 + y // 20) % 2
                                else (x % 7 * 30, 0, y % 5 * 50, 255))
    for name in NAMED:
        with open(name, "rb") as f:
            yield os.path.basename(name), f.read()


def bitmaps(mbm):
    """The header fields and data of each bitmap, from the format's rules."""
    if u32(mbm, 0) != 0x10000037 or u32(mbm, 4) != 0x10000042 or u32(mbm, 12) != 0x47396439:
        raise ValueError("not an MBM file")
    trailer = u32(mbm, 16)
    out = []
    for i in range(u32(mbm, trailer)):
        at = u32(mbm, trailer + 4 + 4 * i)
        fields = struct.unpack_from("<10I", mbm, at)
        out.append((fields, mbm[at + 40:at + fields[0]]))
    return out


def expand(scheme, data, size):
    """The bytes that compressed data stands for; refuses anything but `size` bytes."""
    out, i = bytearray(), 0
    while len(out) < size:
        if scheme == 2:
            word = data[i] | data[i + 1] << 8
            out += struct.pack("<H", word & 0x0FFF) * ((word >> 12) + 1)
            i += 2
            continue
        unit = ITEM[scheme]
        c = data[i] - 256 if data[i] > 127 else data[i]
        i += 1
        if c >= 0:
            out += data[i:i + unit] * (c + 1)
            i += unit
        else:
            out += data[i:i - c * unit]
            i += -c * unit
    if len(out) != size or i != len(data):
        raise ValueError("expands to %d bytes from %d of %d, not %d" % (len(out), i, len(data), size))
    return bytes(out)


def greedy_size(scheme, data):
    """The plain greedy encoding's size, or None when the scheme cannot give the data back."""
    unit = ITEM[scheme]
    if len(data) % unit:
        return None
    items = [data[k:k + unit] for k in range(0, len(data), unit)]
    n, size, i = len(items), 0, 0
    if scheme == 2:
        if any(item[1] >> 4 for item in items):
            return None
        while i < n:
            j = i + 1
            while j < n and j - i < 16 and items[j] == items[i]:
                j += 1
            size, i = size + 2, j
        return size
    while i < n:
        j = i + 1
        if j < n and items[j] == items[i]:
            while j < n and j - i < 128 and items[j] == items[i]:
                j += 1
            size += 1 + unit
        else:
            while j < n and j - i < 128 and not (j + 1 < n and items[j] == items[j + 1]):
                j += 1
            size += 1 + (j - i) * unit
        i = j
    return size


def check(plain, packed):
    problems = []
    a, b = bitmaps(plain), bitmaps(packed)
    if len(a) != len(b):
        return ["%d bitmaps, not %d" % (len(b), len(a))]
    for k, ((fa, da), (fb, db)) in enumerate(zip(a, b), 1):
        where = "bitmap %d (%s)" % (k, SWITCHES[k - 1] or "no switch")
        bits, scheme = fa[6], SCHEME[fa[6]]
        if fa[1:9] != fb[1:9] or fa[9] != 0:
            problems.append("%s: header %s, not %s" % (where, fb, fa))
            continue
        greedy = greedy_size(scheme, da)
        if fb[9] == 0:
            if db != da:
                problems.append("%s: uncompressed data differs" % where)
            if greedy is not None and greedy < len(da):
                problems.append("%s: left uncompressed, greedy runs take %d of %d bytes" %
                                (where, greedy, len(da)))
            continue
        if fb[9] != scheme:
            problems.append("%s: compression %d for %d bits" % (where, fb[9], bits))
            continue
        try:
            if expand(scheme, db, len(da)) != da:
                problems.append("%s: runs expand to other bytes" % where)
        except (ValueError, IndexError) as e:
            problems.append("%s: %s" % (where, e))
        if len(db) >= len(da):
            problems.append("%s: compressed to %d bytes, not fewer than %d" % (where, len(db), len(da)))
        # Pieces of 256 KiB are encoded on their own: each may cost a run's bytes more.
        slack = (1 + ITEM[scheme]) * (len(da) >> 18)
        if greedy is None or len(db) > greedy + slack:
            problems.append("%s: %d bytes, greedy runs take %s" % (where, len(db), greedy))
    return problems


def run(args, folder):
    done = subprocess.run([BMCONV] + args, cwd=folder, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError("BMCONV %s: status %d: %s" % (" ".join(args), done.returncode,
                                                         done.stderr.decode(errors="replace")))


passed = failed = 0
with tempfile.TemporaryDirectory() as folder:
    for name, data in pictures():
        with open(os.path.join(folder, "P.BMP"), "wb") as f:
            f.write(data)
        sources = [s + "P.BMP" for s in SWITCHES]
        try:
            run(["PLAIN.MBM"] + sources, folder)
            run(["--compress", "PACKED.MBM"] + sources, folder)
            with open(os.path.join(folder, "PLAIN.MBM"), "rb") as f:
                plain = f.read()
            with open(os.path.join(folder, "PACKED.MBM"), "rb") as f:
                packed = f.read()
            problems = check(plain, packed)
            targets = ["T%d.BMP" % k for k in range(len(SWITCHES))]
            run(["/u", "PLAIN.MBM"] + targets, folder)
            before = [open(os.path.join(folder, t), "rb").read() for t in targets]
            run(["/u", "PACKED.MBM"] + targets, folder)
            for k, t in enumerate(targets):
                if open(os.path.join(folder, t), "rb").read() != before[k]:
                    problems.append("bitmap %d unpacks to another BMP" % (k + 1))
        except (RuntimeError, ValueError, IndexError, struct.error) as e:
            problems = [str(e)]
        if problems:
            failed += 1
            print("FAIL %s: %s" % (name, "; ".join(problems)))
        else:
            passed += 1
            print("ok   %s: %d bytes, %d compressed" % (name, len(plain), len(packed)))
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
EOF
