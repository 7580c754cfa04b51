#!/usr/bin/env bash
# Checks BMCONV against the BMP, PNG, JPEG and GIF files of common image
# tools, and its BMP and PNG files against them.
#
#   scripts/check-interop.sh BUILD
#
# Producers: BMP files written by ImageMagick, Pillow and netpbm in many
# settings, widths 1 to 33 and a few heights, are packed without a switch and
# with every switch, then unpacked. The pixels of each MBM file and of each
# BMP unpacked from it must be exactly what the MBM format's rules make of the
# producer's pixels.
#
# PNG producers: PNG files of ImageMagick (PNG8, PNG24, PNG32, PNG48, PNG64,
# greyscale of 1, 2, 4, 8 and 16 bits, interlaced), Pillow (modes 1, L, LA, P,
# RGB, RGBA) and libvips (interlaced), the same way under every switch.
#
# JPEG and GIF producers: JPEG files of ImageMagick (4:2:0, progressive, grey,
# YCCK, which it writes for CMYK, in two samplings), Pillow (4:2:0, 4:4:4,
# progressive, turned by EXIF orientation 6, CMYK), libvips (baseline,
# progressive) and cjpeg (baseline, progressive, grey, restart markers); GIF
# animations of ImageMagick, Pillow (transparency) and gifsicle (each disposal
# method, interlaced, offset frames with transparency), the same way under
# every switch, each frame a bitmap. Their pixels are not worked out here but
# taken from Pillow's decoding (EXIF orientation applied, frames composited),
# and BMCONV's must equal both Pillow's and libvips' (libvips is left out for
# CMYK and YCCK, which it turns to RGB through a colour profile). Transparent
# pixels count as transparent black.
#
# Consumers: MBM files of every depth, made here, are unpacked with /u and the
# BMP files opened with Pillow, netpbm's bmptopnm, gdk-pixbuf and ImageMagick;
# each must show the MBM file's pixels (of 16-bit files, the 5- and 6-bit
# channels widened as each reader is known to: see WIDENING_16). They are unpacked to PNG
# files too, which Pillow, ImageMagick, libvips and gdk-pixbuf must open with
# the MBM file's pixels exactly, headless Chromium where it is installed too
# (compared as its canvas keeps them, multiplied by alpha), and pngcheck must
# pass without a warning.
#
# WebP producers: cwebp and img2webp (lossy, lossless, alpha, animations),
# ImageMagick, Pillow and libvips; TIFF producers: tiffcp (every compression,
# tiles, planes, big-endian, JPEG, pages), ImageMagick, Pillow and libvips,
# the same way under every switch, every frame and page a bitmap, the pixels
# those of Pillow's decoding, which libvips' must match.
#
# Every file is read by the small BMP, PNG and MBM decoders below, written
# from the format rules alone: neither the converter's code nor any of the tools decide
# what the right pixels are. Prints a producer x switch and a consumer x depth
# matrix, the failures, and "N passed, N failed"; the status is 1 on any
# failure, 2 when something it needs is missing.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: scripts/check-interop.sh BUILD" >&2
    exit 2
fi
source "$(dirname "$0")/find-bmconv.sh"
find_bmconv "$1" check-interop
# Debian's own Python, which has the Debian packages of Pillow and gi.
python=/usr/bin/python3
for tool in convert ppmtobmp bmptopnm vips pngcheck cjpeg gifsicle cwebp img2webp tiffcp "$python"; do
    if ! command -v "$tool" >/dev/null; then
        echo "check-interop: $tool is not installed" >&2
        exit 2
    fi
done
if ! "$python" -c 'import PIL, gi; gi.require_version("GdkPixbuf", "2.0")' 2>/dev/null; then
    echo "check-interop: python3-pil, python3-gi or gir1.2-gdkpixbuf-2.0 is not installed" >&2
    exit 2
fi

exec "$python" - "$bmconv" <<'EOF'
import base64, multiprocessing, os, random, re, shutil, struct, subprocess, sys, tempfile, zlib

BMCONV = sys.argv[1]
WIDTHS = range(1, 34)
HEIGHTS = (1, 2, 5)  # width w gets height HEIGHTS[w % 3]
SWITCHES = ("", "/1", "/2", "/4", "/8", "/c4", "/c8", "/c12", "/c16", "/c24", "/c32")


def u16(b, at): return struct.unpack_from("<H", b, at)[0]
def u32(b, at): return struct.unpack_from("<I", b, at)[0]
def s32(b, at): return struct.unpack_from("<i", b, at)[0]


def rnd(a, b):
    """round(a / b), halves up, in whole numbers."""
    return (2 * a + b) // (2 * b)


def widen(v, bits):
    return rnd(v * 255, (1 << bits) - 1)


def narrow(v, bits):
    return rnd(v * ((1 << bits) - 1), 255)


class Bad(Exception):
    pass


# ---- BMP decoder --------------------------------------------------------
# Returns (width, height, pixels top row first as (r, g, b, a), has_alpha).

def mask_field(mask):
    if mask == 0:
        return None
    shift = (mask & -mask).bit_length() - 1
    return shift, bin(mask).count("1")


def read_bmp(data):
    if data[:2] != b"BM":
        raise Bad("not a BMP file")
    offset, header = u32(data, 10), u32(data, 14)
    h = 14
    if header == 12:
        width, height = u16(data, h + 4), u16(data, h + 6)
        bits, compression, used, entry = u16(data, h + 10), 0, 0, 3
    else:
        width, height = s32(data, h + 4), s32(data, h + 8)
        bits, compression = u16(data, h + 14), u32(data, h + 16)
        used, entry = u32(data, h + 32), 4
    top_down = height < 0
    height = abs(height)
    masks, after = None, 14 + header
    if compression in (3, 6):
        count = 4 if header >= 56 or (header < 52 and compression == 6) else 3
        at = 14 + 40 if header >= 52 else 14 + header
        masks = [u32(data, at + 4 * i) for i in range(count)] + [0] * (4 - count)
        if header < 52:
            after += 4 * count
    elif compression == 0 and bits == 16:
        masks = [0x7C00, 0x03E0, 0x001F, 0]
    elif compression == 0 and bits == 32:
        masks = [0xFF0000, 0xFF00, 0xFF, 0xFF000000]  # alpha only if any is set
    palette = []
    if bits <= 8:
        room = (offset - after) // entry
        for i in range(min(used or room, room, 1 << bits)):
            p = data[after + entry * i:]
            palette.append((p[2], p[1], p[0], 255))

    def colour(index):
        if index >= len(palette):
            raise Bad("colour %d past the palette" % index)
        return palette[index]

    rows = [[(0, 0, 0, 255)] * width for _ in range(height)]  # file order
    if compression in (1, 2):
        rle_rows(data[offset:], width, height, 8 if compression == 1 else 4, colour, rows)
    else:
        stride = (width * bits + 31) // 32 * 4
        for i in range(height):
            row = data[offset + stride * i: offset + stride * (i + 1)]
            if len(row) < stride:
                raise Bad("truncated")
            for x in range(width):
                if bits <= 8:
                    at = x * bits
                    rows[i][x] = colour(row[at // 8] >> (8 - bits - at % 8) & ((1 << bits) - 1))
                elif bits == 24:
                    rows[i][x] = (row[3 * x + 2], row[3 * x + 1], row[3 * x], 255)
                else:
                    word = u16(row, 2 * x) if bits == 16 else u32(row, 4 * x)
                    channels = []
                    for mask in masks:
                        field = mask_field(mask)
                        channels.append(255 if field is None else
                                        widen((word & mask) >> field[0], field[1]))
                    rows[i][x] = tuple(channels)
    has_alpha = masks is not None and masks[3] != 0
    if has_alpha and compression == 0 and all(p[3] == 0 for r in rows for p in r):
        has_alpha = False  # 32 bits without masks: a fourth byte of 0 is no alpha
        rows = [[p[:3] + (255,) for p in r] for r in rows]
    if not top_down:
        rows.reverse()
    return width, height, [p for r in rows for p in r], has_alpha


def rle_rows(data, width, height, bits, colour, rows):
    """RLE8 and RLE4. A run may cover the row's padding (its stored width in
    pixels); those pixels are dropped. Pixels no run sets stay black."""
    padded = (width * bits + 31) // 32 * 32 // bits
    x = y = at = 0

    def put(index):
        nonlocal x
        if y >= height or x >= padded:
            raise Bad("a run goes past the row's padded width")
        if x < width:
            rows[y][x] = colour(index)
        x += 1

    while at + 1 < len(data):
        count, value = data[at], data[at + 1]
        at += 2
        if count:
            for k in range(count):
                put(value if bits == 8 else (value >> 4 if k % 2 == 0 else value & 15))
        elif value == 0:
            x, y = 0, y + 1
        elif value == 1:
            return
        elif value == 2:
            x, y, at = x + data[at], y + data[at + 1], at + 2
        else:
            size = value if bits == 8 else (value + 1) // 2
            for k in range(value):
                b = data[at + (k if bits == 8 else k // 2)]
                put(b if bits == 8 else (b >> 4 if k % 2 == 0 else b & 15))
            at += size + size % 2
    raise Bad("no end-of-bitmap code")


# ---- PNG decoder ----------------------------------------------------------
# Returns (width, height, pixels top row first as (r, g, b, a), has_alpha),
# 16-bit samples as round(v * 255 / 65535).

ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2))


def unfilter(data, at, width, rows, channels, depth):
    """The rows of one picture or pass, as lists of samples; and where they end."""
    bpp = max(1, channels * depth // 8)
    stride = (width * channels * depth + 7) // 8
    prior, out = bytearray(stride), []
    for _ in range(rows):
        kind, line = data[at], bytearray(data[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prior[i], prior[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif kind != 0:
                raise Bad("filter type %d" % kind)
        prior = line
        if depth == 16:
            samples = [line[i] << 8 | line[i + 1] for i in range(0, 2 * width * channels, 2)]
        elif depth == 8:
            samples = list(line[:width * channels])
        else:
            samples = [line[k * depth // 8] >> (8 - depth - k * depth % 8) & ((1 << depth) - 1)
                       for k in range(width * channels)]
        out.append(samples)
    return out, at


def read_png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Bad("not a PNG file")
    at, chunks, idat = 8, {}, b""
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        if zlib.crc32(data[at + 4:at + 8 + length]) != struct.unpack_from(">I", data, at + 8 + length)[0]:
            raise Bad("CRC of %s" % kind)
        if kind == b"IDAT":
            idat += body
        else:
            chunks.setdefault(kind, body)
        at += 12 + length
    width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    raw = zlib.decompress(idat)
    grid = [[None] * width for _ in range(height)]
    passes = ADAM7 if interlace else ((0, 0, 1, 1),)
    at = 0
    for x0, y0, dx, dy in passes:
        w, h = (width - x0 + dx - 1) // dx, (height - y0 + dy - 1) // dy
        if w <= 0 or h <= 0:
            continue
        rows, at = unfilter(raw, at, w, h, channels, depth)
        for j, samples in enumerate(rows):
            for i in range(w):
                grid[y0 + j * dy][x0 + i * dx] = samples[i * channels:(i + 1) * channels]
    trns = chunks.get(b"tRNS")
    plte = chunks.get(b"PLTE", b"")
    eight = (lambda v: rnd(v * 255, 65535)) if depth == 16 else (lambda v: widen(v, depth))
    key = (list(struct.unpack(">%dH" % (len(trns) // 2), trns)) if trns and ctype in (0, 2)
           else None)
    pixels = []
    for row in grid:
        for s in row:
            if ctype == 3:
                a = trns[s[0]] if trns and s[0] < len(trns) else 255
                pixels.append(tuple(plte[3 * s[0]:3 * s[0] + 3]) + (a,))
                continue
            a = 0 if key is not None and list(s) == key else 255
            if ctype == 0:
                pixels.append((eight(s[0]),) * 3 + (a,))
            elif ctype == 2:
                pixels.append(tuple(eight(v) for v in s) + (a,))
            elif ctype == 4:
                pixels.append((eight(s[0]),) * 3 + (eight(s[1]),))
            else:
                pixels.append(tuple(eight(v) for v in s))
    return width, height, pixels, ctype in (4, 6) or trns is not None


# ---- MBM decoder and writer ---------------------------------------------

PALETTE16 = [(v >> 16, v >> 8 & 255, v & 255) for v in (
    0x000000, 0x555555, 0x800000, 0x808000, 0x008000, 0xFF0000, 0xFFFF00, 0x00FF00,
    0x800080, 0x000080, 0x008080, 0xFF00FF, 0x0000FF, 0x00FFFF, 0xAAAAAA, 0xFFFFFF)]
PALETTE256 = [(51 * r, 51 * g, 51 * b) for r in range(6) for g in range(6) for b in range(6)]
PALETTE256 += [(v, v, v) for v in (51 * g + rnd(51 * (j + 1), 9)
                                   for g in range(5) for j in range(8))]


def storage_bits(bits):
    return 16 if bits == 12 else bits


def mbm_pixel(bits, colour, value):
    """The colour an MBM pixel value shows as."""
    if colour == 0:
        v = widen(value, bits)
        return (v, v, v, 255)
    if bits == 4:
        return PALETTE16[value] + (255,)
    if bits == 8:
        return PALETTE256[value] + (255,)
    if bits == 12:
        return (widen(value >> 8, 4), widen(value >> 4 & 15, 4), widen(value & 15, 4), 255)
    if bits == 16:
        return (widen(value >> 11, 5), widen(value >> 5 & 63, 6), widen(value & 31, 5), 255)
    r, g, b, a = value >> 16 & 255, value >> 8 & 255, value & 255, value >> 24
    return (r, g, b, a if colour == 2 else 255)


def read_mbm(data):
    """The bitmaps of an MBM file: (width, height, bits, colour, pixels)."""
    if u32(data, 0) != 0x10000037 or u32(data, 4) != 0x10000042 or u32(data, 12) != 0x47396439:
        raise Bad("not an MBM file")
    trailer = u32(data, 16)
    bitmaps = []
    for i in range(u32(data, trailer)):
        at = u32(data, trailer + 4 + 4 * i)
        width, height, bits, colour, compression = (u32(data, at + k) for k in (8, 12, 24, 28, 36))
        if compression != 0:
            raise Bad("compression %d" % compression)
        cell = storage_bits(bits)
        stride = (width * cell + 31) // 32 * 4
        pixels = []
        for y in range(height):
            row = data[at + 40 + stride * y:]
            for x in range(width):
                if cell < 8:
                    value = row[x * cell // 8] >> (x * cell % 8) & ((1 << cell) - 1)
                else:
                    value = int.from_bytes(row[x * cell // 8:(x + 1) * cell // 8], "little")
                    if bits == 32:  # blue, green, red, alpha as a little-endian word
                        value = value & 0xFFFFFF | value >> 24 << 24
                pixels.append(mbm_pixel(bits, colour, value))
        bitmaps.append((width, height, bits, colour, pixels))
    return bitmaps


def mbm_bytes(width, height, bits, colour, values):
    """One uncompressed bitmap of pixel values, top row first."""
    cell = storage_bits(bits)
    stride = (width * cell + 31) // 32 * 4
    data = bytearray()
    for y in range(height):
        row = bytearray(stride)
        for x in range(width):
            v = values[y * width + x]
            if cell < 8:
                row[x * cell // 8] |= v << (x * cell % 8)
            else:
                row[x * cell // 8:(x + 1) * cell // 8] = v.to_bytes(cell // 8, "little")
        data += row
    header = struct.pack("<10I", 40 + len(data), 40, width, height, 15 * width, 15 * height,
                         bits, colour, 0, 0)
    trailer = 20 + 40 + len(data)
    return (struct.pack("<5I", 0x10000037, 0x10000042, 0, 0x47396439, trailer) + header + data +
            struct.pack("<2I", 1, 20))


# ---- What a switch makes of a pixel ---------------------------------------

nearest_memo = {}


def nearest(palette, c):
    key = (len(palette), c[:3])
    if key not in nearest_memo:
        d = [sum((p[i] - c[i]) ** 2 for i in range(3)) for p in palette]
        nearest_memo[key] = palette[d.index(min(d))]
    return nearest_memo[key]


def depth_of(switch, has_alpha):
    """(bits, colour) of the MBM bitmap a switch makes."""
    if switch == "":
        return (32, 2) if has_alpha else (24, 1)
    if switch.startswith("/c"):
        bits = int(switch[2:])
        return bits, 2 if bits == 32 else 1
    return int(switch[1:]), 0


def quantise(c, bits, colour):
    r, g, b, a = c
    if colour == 0:
        level = narrow(rnd(299 * r + 587 * g + 114 * b, 1000), bits)
        return mbm_pixel(bits, 0, level)
    if bits == 4:
        return nearest(PALETTE16, c) + (255,)
    if bits == 8:
        return nearest(PALETTE256, c) + (255,)
    if bits in (12, 16):
        sizes = (4, 4, 4) if bits == 12 else (5, 6, 5)
        return tuple(widen(narrow(v, n), n) for v, n in zip((r, g, b), sizes)) + (255,)
    return (r, g, b, a if colour == 2 else 255)


# ---- Producers ------------------------------------------------------------

def source_picture(width, height, colours, alpha, seed):
    """A picture with runs of 1, 3 and 5 equal pixels and literal stretches,
    of at most `colours` colours (None: any), with varied alpha or none."""
    rng = random.Random(seed * 1000 + width * 10 + height)
    pool = [((k * 73) % 256, (k * 151 + 40) % 256, (k * 29 + 200) % 256)
            for k in range(colours or 256)]
    pixels = []
    for y in range(height):
        run = 1 + 2 * (y % 3)
        for x in range(width):
            k = (x // run * 5 + 3 * y) % len(pool)
            c = pool[k] if colours else (rng.randrange(256), rng.randrange(256), rng.randrange(256))
            if colours is None and x % run:
                c = pixels[-1][:3]
            a = (0, 255, 128, 7, 200)[(x + y) % 5] if alpha else 255
            pixels.append(c + (a,))
    return pixels


def pam_bytes(width, height, pixels, alpha):
    depth, kind = (4, "RGB_ALPHA") if alpha else (3, "RGB")
    head = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n" % (
        width, height, depth, kind)
    return head.encode() + bytes(v for p in pixels for v in p[:depth])


def ppm_bytes(width, height, pixels):
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(v for p in pixels for v in p[:3])


def grey_picture(width, height):
    return [((x * 37 + y * 11) % 256,) * 3 + (255,) for y in range(height) for x in range(width)]


def magick(prefix, options, colours=None, alpha=False, grey=False):
    """ImageMagick writing the picture as PREFIX: (BMP3, PNG8, ...)."""
    def make(width, height, out):
        pixels = (grey_picture(width, height) if grey else
                  source_picture(width, height, colours, alpha, 1))
        with open("in.pam", "wb") as f:
            f.write(pam_bytes(width, height, pixels, alpha))
        run(["convert", "in.pam"] + options + [prefix + ":" + out])
    return make


def pillow(mode):
    def make(width, height, out):
        from PIL import Image
        if mode in ("1", "L"):
            values = [p[0] for p in grey_picture(width, height)]
            if mode == "1":
                values = [255 if v & 64 else 0 for v in values]
            image = Image.new(mode, (width, height))
            image.putdata(values)
        elif mode == "P":
            image = Image.new("P", (width, height))
            pool = [v for k in range(256) for v in ((k * 73) % 256, (k * 151 + 40) % 256, k)]
            image.putpalette(pool)
            image.putdata([(x * 3 + y * 7) % 256 for y in range(height) for x in range(width)])
        else:
            pixels = source_picture(width, height, None, mode == "RGBA", 2)
            image = Image.new(mode, (width, height))
            image.putdata([p[:len(mode)] for p in pixels])
        image.save(out, "BMP")
    return make


def netpbm(bpp, form):
    def make(width, height, out):
        pixels = source_picture(width, height, {1: 2, 4: 16, 8: 256}.get(bpp), False, 3)
        with open("in.ppm", "wb") as f:
            f.write(ppm_bytes(width, height, pixels))
        with open(out, "wb") as f:
            run(["ppmtobmp", "-bpp", str(bpp), form, "in.ppm"], stdout=f)
    return make


def pillow_png(mode):
    def make(width, height, out):
        from PIL import Image
        pixels = source_picture(width, height, None, True, 5)
        if mode in ("1", "L", "LA"):
            image = Image.new(mode, (width, height))
            grey = [p[0] for p in grey_picture(width, height)]
            if mode == "1":
                image.putdata([255 if v & 64 else 0 for v in grey])
            elif mode == "L":
                image.putdata(grey)
            else:
                image.putdata([(v, p[3]) for v, p in zip(grey, pixels)])
        elif mode == "P":
            image = Image.new("P", (width, height))
            pool = [v for k in range(256) for v in ((k * 73) % 256, (k * 151 + 40) % 256, k)]
            image.putpalette(pool)
            image.putdata([(x * 3 + y * 7) % 256 for y in range(height) for x in range(width)])
            image.info["transparency"] = bytes((0, 128, 255, 7))
        else:
            image = Image.new(mode, (width, height))
            image.putdata([p[:len(mode)] for p in pixels])
        image.save(out, "PNG", **({"transparency": image.info["transparency"]} if mode == "P" else {}))
    return make


def vips_png(width, height, out):
    from PIL import Image
    image = Image.new("RGBA", (width, height))
    image.putdata(source_picture(width, height, None, True, 6))
    image.save("in.png")
    run(["vips", "pngsave", "in.png", out, "--interlace"])


PRODUCERS = []
for prefix in ("BMP2", "BMP3", "BMP"):
    PRODUCERS.append(("ImageMagick %s: true colour" % prefix, magick(prefix, ["-type", "TrueColor"])))
    for n in (2, 16, 256):
        for label, extra in (("", []), (" none", ["-compress", "None"])):
            PRODUCERS.append(("ImageMagick %s: palette %d%s" % (prefix, n, label),
                              magick(prefix, ["-type", "Palette"] + extra, colours=n)))
    PRODUCERS.append(("ImageMagick %s: greyscale" % prefix,
                      magick(prefix, ["-type", "Grayscale"], grey=True)))
PRODUCERS.append(("ImageMagick BMP: alpha", magick("BMP", ["-type", "TrueColorAlpha"], alpha=True)))
PRODUCERS.append(("ImageMagick BMP3: alpha",
                  magick("BMP3", ["-define", "bmp3:alpha=true"], alpha=True)))
for subtype, alpha in (("RGB565", False), ("RGB555", False), ("ARGB4444", True), ("ARGB1555", True)):
    PRODUCERS.append(("ImageMagick BMP: " + subtype,
                      magick("BMP", ["-define", "bmp:subtype=" + subtype], alpha=alpha)))
for mode in ("1", "L", "P", "RGB", "RGBA"):
    PRODUCERS.append(("Pillow " + mode, pillow(mode)))
for bpp in (1, 4, 8, 24):
    for form in ("-windows", "-os2"):
        PRODUCERS.append(("ppmtobmp -bpp %d %s" % (bpp, form), netpbm(bpp, form)))
PRODUCERS.append(("ImageMagick PNG8", magick("PNG8", [], colours=200)))
PRODUCERS.append(("ImageMagick PNG8 alpha", magick("PNG8", [], colours=100, alpha=True)))
PRODUCERS.append(("ImageMagick PNG24", magick("PNG24", [])))
PRODUCERS.append(("ImageMagick PNG32", magick("PNG32", [], alpha=True)))
PRODUCERS.append(("ImageMagick PNG48", magick("PNG48", [])))
PRODUCERS.append(("ImageMagick PNG64", magick("PNG64", [], alpha=True)))
for bits in (1, 2, 4, 8, 16):
    PRODUCERS.append(("ImageMagick PNG grey %d" % bits, magick(
        "PNG", ["-colorspace", "Gray", "-define", "png:color-type=0", "-define",
                "png:bit-depth=%d" % bits], grey=True)))
PRODUCERS.append(("ImageMagick PNG32 interlaced", magick("PNG32", ["-interlace", "PNG"],
                                                             alpha=True)))
PRODUCERS.append(("ImageMagick PNG grey 2 interlaced", magick(
    "PNG", ["-interlace", "PNG", "-colorspace", "Gray", "-define", "png:color-type=0",
            "-define", "png:bit-depth=2"], grey=True)))
for mode in ("1", "L", "LA", "P", "RGB", "RGBA"):
    PRODUCERS.append(("Pillow PNG " + mode, pillow_png(mode)))
PRODUCERS.append(("libvips PNG interlaced", vips_png))


# ---- WebP and TIFF producers ------------------------------------------------
# Each writes a WebP or TIFF file (of one picture, or of several frames or
# pages); the pixels it must give are those of Pillow's decoding, and those
# of libvips' (its 16-bit samples narrowed as round(v * 255 / 65535)) must
# agree where libvips reads the kind the same way.

PICTURE_WIDTHS = (1, 3, 16, 17, 33)


def save_source(width, height, mode, path, seed=7):
    """A picture of Pillow mode 1, L, P, RGB or RGBA (or I;16), saved by Pillow."""
    from PIL import Image
    pixels = source_picture(width, height, None, mode == "RGBA", seed)
    grey = [p[0] for p in grey_picture(width, height)]
    image = Image.new(mode, (width, height))
    if mode == "1":
        image.putdata([255 if v & 64 else 0 for v in grey])
    elif mode == "L":
        image.putdata(grey)
    elif mode == "I;16":
        image.putdata([(v * 257 + x * 13) % 65536 for x, v in enumerate(grey)])
    elif mode == "P":
        image.putpalette([v for k in range(256) for v in ((k * 73) % 256, (k * 151 + 40) % 256, k)])
        image.putdata([(x * 3 + y * 7) % 256 for y in range(height) for x in range(width)])
    else:
        image.putdata([p[:len(mode)] for p in pixels])
    image.save(path)


def pillow_pages(path):
    """Every frame or page as Pillow decodes it: (pixels, has_alpha), or None
    for a frame of a mode Pillow does not give in 8 bits."""
    from PIL import Image, ImageSequence
    out = []
    with Image.open(path) as image:
        for frame in ImageSequence.Iterator(image):
            if frame.mode.startswith("I"):
                out.append(None)
                continue
            alpha = frame.mode in ("RGBA", "LA", "PA", "RGBa", "La") or (
                frame.mode == "P" and "transparency" in frame.info)
            out.append((list(frame.convert("RGBA").getdata()), alpha))
    return out


def vips_frame(path, page):
    run(["vips", "copy", "%s[page=%d]" % (path, page), "ref.png"])
    with open("ref.png", "rb") as f:
        w, h, pixels, alpha = read_png(f.read())
    return pixels, alpha


def cwebp(options, alpha=False):
    def make(width, height, out):
        save_source(width, height, "RGBA" if alpha else "RGB", "in.png")
        run(["cwebp", "-quiet"] + options + ["in.png", "-o", out])
    return make


def img2webp(options):
    def make(width, height, out):
        names = []
        for k in range(3):
            save_source(width, height, "RGBA" if k != 1 else "RGB", "f%d.png" % k, seed=10 + k)
            names.append("f%d.png" % k)
        run(["img2webp", "-q", "90"] + options + names + ["-o", out])
    return make


def magick_picture(prefix, options, mode="RGB"):
    def make(width, height, out):
        save_source(width, height, mode, "in.png")
        run(["convert", "in.png"] + options + [prefix + ":" + out])
    return make


def pillow_picture(mode, pages=1, **options):
    def make(width, height, out):
        from PIL import Image
        images = []
        for k in range(pages):
            save_source(width, height, mode, "p%d.png" % k if mode != "I;16" else "p%d.tif" % k,
                        seed=20 + k)
            images.append(Image.open("p%d.png" % k if mode != "I;16" else "p%d.tif" % k))
        images[0].save(out, save_all=pages > 1, append_images=images[1:], **options)
    return make


def vips_picture(saver, options, mode="RGB"):
    def make(width, height, out):
        save_source(width, height, mode, "in.png")
        run(["vips", saver, "in.png", out] + options)
    return make


def tiffcp(mode, options, pages=1):
    def make(width, height, out):
        names = []
        for k in range(pages):
            save_source(width, height, mode, "p%d.tif" % k, seed=30 + k)
            names.append("p%d.tif" % k)
        run(["tiffcp"] + options + names + [out])
    return make


PICTURE_PRODUCERS = [
    ("cwebp lossy", cwebp(["-q", "90"])),
    ("cwebp lossy alpha", cwebp(["-q", "90"], alpha=True)),
    ("cwebp lossless", cwebp(["-lossless"])),
    ("cwebp lossless alpha", cwebp(["-lossless", "-exact"], alpha=True)),
    ("img2webp lossless", img2webp(["-lossless"])),
    ("img2webp lossy", img2webp(["-lossy"])),
    ("ImageMagick WebP lossy", magick_picture("WEBP", ["-quality", "90"])),
    ("ImageMagick WebP lossless alpha", magick_picture(
        "WEBP", ["-define", "webp:lossless=true", "-define", "webp:exact=true"], "RGBA")),
    ("Pillow WebP lossy", pillow_picture("RGB", quality=90)),
    ("Pillow WebP lossless alpha", pillow_picture("RGBA", lossless=True, exact=True)),
    ("Pillow WebP animation", pillow_picture("RGBA", pages=3, lossless=True)),
    ("libvips WebP lossy", vips_picture("webpsave", ["--Q", "90"])),
    ("libvips WebP lossless alpha", vips_picture("webpsave", ["--lossless"], "RGBA")),
]
for mode in ("1", "L", "P", "RGB", "RGBA"):
    # (libtiff's horizontal predictor, lzw:2, takes 8 bits and more.)
    for compression in ("none", "packbits", "lzw", "zip") + (("lzw:2",) if mode != "1" else ()):
        PICTURE_PRODUCERS.append(("tiffcp %s -c %s" % (mode, compression),
                                  tiffcp(mode, ["-c", compression])))
    PICTURE_PRODUCERS.append(("tiffcp %s tiles -B" % mode,
                              tiffcp(mode, ["-t", "-w", "16", "-l", "16", "-B", "-c", "lzw"])))
    if mode in ("RGB", "RGBA"):
        PICTURE_PRODUCERS.append(("tiffcp %s planes" % mode,
                                  tiffcp(mode, ["-p", "separate", "-c", "zip", "-r", "2"])))
        PICTURE_PRODUCERS.append(("tiffcp %s planes tiles" % mode,
                                  tiffcp(mode, ["-p", "separate", "-t", "-w", "16", "-l", "16"])))
PICTURE_PRODUCERS += [
    ("tiffcp RGB -c jpeg", tiffcp("RGB", ["-c", "jpeg:90", "-r", "16"])),
    ("tiffcp RGB -c jpeg:r", tiffcp("RGB", ["-c", "jpeg:r:90", "-r", "16"])),
    ("tiffcp L -c g4", tiffcp("1", ["-c", "g4"])),
    ("tiffcp three pages", tiffcp("RGBA", ["-c", "lzw"], pages=3)),
    ("tiffcp I;16 -B", tiffcp("I;16", ["-B", "-c", "zip"])),
    ("ImageMagick TIFF none", magick_picture("TIFF", ["-compress", "None"])),
    ("ImageMagick TIFF RLE", magick_picture("TIFF", ["-compress", "RLE"])),
    ("ImageMagick TIFF LZW MSB", magick_picture("TIFF", ["-compress", "LZW", "-endian", "MSB"])),
    ("ImageMagick TIFF Zip tiles", magick_picture(
        "TIFF", ["-compress", "Zip", "-define", "tiff:tile-geometry=16x16"], "RGBA")),
    ("ImageMagick TIFF JPEG", magick_picture("TIFF", ["-compress", "JPEG", "-quality", "90"])),
    ("ImageMagick TIFF associated alpha", magick_picture(
        "TIFF", ["-define", "tiff:alpha=associated"], "RGBA")),
    ("ImageMagick TIFF 16 bits", magick_picture("TIFF", ["-depth", "16"], "RGBA")),
    ("ImageMagick TIFF grey 2 bits", magick_picture(
        "TIFF", ["-colorspace", "Gray", "-depth", "2"], "L")),
    ("ImageMagick TIFF grey 4 bits", magick_picture(
        "TIFF", ["-colorspace", "Gray", "-depth", "4"], "L")),
    ("ImageMagick TIFF palette", magick_picture("TIFF", ["-type", "Palette"], "P")),
    ("ImageMagick TIFF min-is-white", magick_picture(
        "TIFF", ["-colorspace", "Gray", "-define", "quantum:polarity=min-is-white"], "L")),
    ("Pillow TIFF 1 group4", pillow_picture("1", compression="group4")),
    ("Pillow TIFF L packbits", pillow_picture("L", compression="packbits")),
    ("Pillow TIFF P lzw", pillow_picture("P", compression="tiff_lzw")),
    ("Pillow TIFF RGB jpeg", pillow_picture("RGB", compression="jpeg", quality=90)),
    ("Pillow TIFF RGBA deflate", pillow_picture("RGBA", compression="tiff_adobe_deflate")),
    ("Pillow TIFF pages", pillow_picture("RGB", pages=3, compression="tiff_lzw")),
    ("libvips TIFF LZW predictor", vips_picture("tiffsave", ["--compression", "lzw",
                                                              "--predictor", "horizontal"])),
    ("libvips TIFF tiles deflate", vips_picture("tiffsave", ["--tile", "--tile-width", "16",
                                                              "--tile-height", "16",
                                                              "--compression", "deflate"], "RGBA")),
    ("libvips TIFF jpeg", vips_picture("tiffsave", ["--compression", "jpeg", "--Q", "90"])),
    ("libvips TIFF grey 4 bits", vips_picture("tiffsave", ["--bitdepth", "4"], "L")),
    ("libvips TIFF packbits", vips_picture("tiffsave", ["--compression", "packbits"], "L")),
]


def picture_job(job):
    """Every switch over one WebP or TIFF producer and width."""
    index, width = job
    name, make = PICTURE_PRODUCERS[index]
    height = HEIGHTS[width % 3] + 3
    # The tools choose the format by the name's ending.
    path = "in.webp" if "webp" in name.lower() else "in.tif"
    results = []
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        try:
            make(width, height, path)
            pages = pillow_pages(path)
            references = []
            for k, page in enumerate(pages):
                # ImageMagick leaves associated alpha as libtiff's RGBA
                # interface does: libvips does not undo it, Pillow does.
                # and libvips reads no tiles of a plane a sample.
                vips = None
                if "associated" not in name and "planes tiles" not in name:
                    vips = vips_frame(path, k)
                if page is None:
                    page = vips
                elif vips is not None and vips[0] != page[0]:
                    results.append((name, "Pillow = libvips", "%dx%d page %d: %s" % (
                        width, height, k + 1, first_difference(vips[0], page[0]))))
                references.append(page)
        except (Bad, subprocess.SubprocessError, OSError, struct.error, IndexError,
                zlib.error, KeyError, ValueError) as e:
            return [(name, s or "none", "%dx%d: making or reading the file: %s" % (width, height, e))
                    for s in SWITCHES]
        for switch in SWITCHES:
            label = "%dx%d %s" % (width, height, switch or "no switch")
            try:
                bmconv("out.mbm", switch + path)
                with open("out.mbm", "rb") as f:
                    bitmaps = read_mbm(f.read())
                problem = None
                if len(bitmaps) != len(references):
                    problem = "%d bitmaps, expected %d" % (len(bitmaps), len(references))
                for k, ((mw, mh, mbits, mcolour, pixels), (source, has_alpha)) in enumerate(
                        zip(bitmaps, references)):
                    if problem:
                        break
                    bits, colour = depth_of(switch, has_alpha)
                    want = [quantise(c, bits, colour) for c in source]
                    if (mbits, mcolour) != (bits, colour):
                        problem = "bitmap %d: depth %d colour %d, expected %d colour %d" % (
                            k + 1, mbits, mcolour, bits, colour)
                    else:
                        difference = first_difference(pixels, want)
                        if difference:
                            problem = "bitmap %d: %s" % (k + 1, difference)
            except (Bad, subprocess.SubprocessError, OSError, struct.error, IndexError) as e:
                problem = str(e)
            results.append((name, switch or "none", problem and label + ": " + problem))
    return results


def photo_picture(width, height):
    """Smooth shades with some noise, as photos have, and a few edges."""
    rng = random.Random(width * 7 + height)
    return [(min(255, x * 255 // max(width - 1, 1) + rng.randrange(16)),
             (y * 40 + x * 3) % 256, 255 - (x * y) % 256, 255)
            for y in range(height) for x in range(width)]


def pillow_image(pixels, width, height, mode="RGB"):
    from PIL import Image
    image = Image.new("RGBA", (width, height))
    image.putdata(pixels)
    return image.convert(mode)


def magick_jpeg(options):
    def make(width, height, out):
        with open("in.ppm", "wb") as f:
            f.write(ppm_bytes(width, height, photo_picture(width, height)))
        run(["convert", "in.ppm"] + options + ["JPEG:" + out])
    return make


def adobe_transform(transform, make):
    """A JPEG producer whose files must carry this Adobe colour transform
    (0 CMYK as it is, 2 YCCK), so that each case stays the kind it names."""
    def checked(width, height, out):
        make(width, height, out)
        from PIL import Image
        got = Image.open(out).info.get("adobe_transform")
        if got != transform:
            raise Bad("Adobe transform %s, not %d" % (got, transform))
    return checked


def pillow_jpeg(mode="RGB", **options):
    def make(width, height, out):
        image = pillow_image(photo_picture(width, height), width, height, mode)
        if options.pop("turned", False):
            exif = image.getexif()
            exif[0x0112] = 6
            options["exif"] = exif
        image.save(out, "JPEG", **options)
    return make


def vips_jpeg(options):
    def make(width, height, out):
        with open("in.ppm", "wb") as f:
            f.write(ppm_bytes(width, height, photo_picture(width, height)))
        run(["vips", "jpegsave", "in.ppm", out] + options)
    return make


def cjpeg(options):
    def make(width, height, out):
        with open("in.ppm", "wb") as f:
            f.write(ppm_bytes(width, height, photo_picture(width, height)))
        with open(out, "wb") as f:
            run(["cjpeg"] + options + ["in.ppm"], stdout=f)
    return make


def gif_frames(width, height, count):
    """Palette frames of the whole size, of 40 colours each, shifting."""
    from PIL import Image
    frames = []
    for k in range(count):
        frame = Image.new("P", (width, height))
        frame.putpalette([v for i in range(256)
                          for v in ((i * 6 + k * 50) % 256, (i * 97) % 256, (255 - i * 6) % 256)])
        frame.putdata([(x * 3 + y * 5 + k * 7) % 40 + 1 for y in range(height) for x in range(width)])
        frames.append(frame)
    return frames


def pillow_gif(width, height, out):
    frames = gif_frames(width, height, 3)
    for frame in frames[1:]:  # index 1 as transparent: holes in later frames
        frame.info["transparency"] = 1
    frames[0].save(out, "GIF", save_all=True, append_images=frames[1:], transparency=1,
                   disposal=[1, 2, 3], optimize=False)


def magick_gif(width, height, out):
    for k, frame in enumerate(gif_frames(width, height, 3)):
        frame.save("f%d.gif" % k)
    run(["convert", "-dispose", "Background", "f0.gif", "-dispose", "None", "f1.gif",
         "f2.gif", "GIF:" + out])


def gifsicle(disposal, options=()):
    def make(width, height, out):
        frames = gif_frames(width, height, 3)
        for k, frame in enumerate(frames):
            frame.save("f%d.gif" % k, transparency=(k * 5) % 40 + 1)
        cw, ch = max(width // 2, 1), max(height // 2, 1)
        run(["gifsicle", "--disposal=" + disposal, "-O0", "--no-warnings"] + list(options) +
            ["f0.gif", "--crop", "0,0+%dx%d" % (cw, ch), "--position", "%d,0" % (width - cw),
             "f1.gif", "--crop", "0,0+%dx%d" % (cw, ch), "--position", "0,%d" % (height - ch),
             "f2.gif", "-o", out])
    return make


PRODUCERS += [
    ("ImageMagick JPEG 4:2:0", magick_jpeg(["-quality", "90", "-sampling-factor", "2x2"])),
    ("ImageMagick JPEG progressive", magick_jpeg(["-interlace", "JPEG"])),
    ("ImageMagick JPEG grey", magick_jpeg(["-colorspace", "Gray"])),
    # ImageMagick writes CMYK as YCCK; below quality 90 with Y and K
    # subsampled, as libjpeg's defaults for YCCK are.
    ("ImageMagick JPEG YCCK", adobe_transform(2, magick_jpeg(["-colorspace", "CMYK"]))),
    ("ImageMagick JPEG YCCK subsampled",
     adobe_transform(2, magick_jpeg(["-colorspace", "CMYK", "-quality", "80"]))),
    ("Pillow JPEG 4:2:0", pillow_jpeg(quality=90)),
    ("Pillow JPEG 4:4:4", pillow_jpeg(quality=95, subsampling=0)),
    ("Pillow JPEG progressive", pillow_jpeg(progressive=True)),
    ("Pillow JPEG EXIF turned", pillow_jpeg(turned=True)),
    ("Pillow JPEG CMYK", adobe_transform(0, pillow_jpeg("CMYK", quality=90))),
    ("libvips JPEG", vips_jpeg([])),
    ("libvips JPEG progressive", vips_jpeg(["--interlace"])),
    ("cjpeg", cjpeg([])),
    ("cjpeg progressive", cjpeg(["-progressive"])),
    ("cjpeg grey", cjpeg(["-grayscale"])),
    ("cjpeg restart markers", cjpeg(["-restart", "1B"])),
    ("ImageMagick GIF", magick_gif),
    ("Pillow GIF transparency", pillow_gif),
] + [("gifsicle GIF disposal %s" % d, gifsicle(d)) for d in ("none", "asis", "background",
                                                              "previous")] + [
    ("gifsicle GIF interlaced", gifsicle("background", ["--interlace"])),
]


def transparent_black(p):
    return p if p[3] else (0, 0, 0, 0)


def pillow_frames(path):
    """Each frame as Pillow shows it, turned as EXIF says: (width, height,
    pixels, has_alpha); and whether the file is CMYK."""
    from PIL import Image, ImageOps
    image = Image.open(path)
    cmyk = image.mode == "CMYK"
    frames = []
    for k in range(getattr(image, "n_frames", 1)):
        image.seek(k)
        shown = ImageOps.exif_transpose(image) if image.format == "JPEG" else image
        pixels = [transparent_black(p) for p in shown.convert("RGBA").getdata()]
        frames.append((shown.width, shown.height, pixels, any(p[3] != 255 for p in pixels)))
    return frames, cmyk


def vips_frames(path, count):
    """Each frame as libvips shows it (all pages of a GIF, one above the
    other; a JPEG turned as EXIF says)."""
    from PIL import Image
    if count > 1:
        run(["vips", "copy", path + "[n=-1]", "vips.png"])
    else:
        run(["vips", "autorot", path, "vips.png"])
    strip = Image.open("vips.png").convert("RGBA")
    height = strip.height // count
    return [[transparent_black(p) for p in strip.crop((0, k * height, strip.width,
                                                        (k + 1) * height)).getdata()]
            for k in range(count)]


def decoded_job(name, width, data):
    """Every switch over a JPEG or GIF file in in.bmp: each frame a bitmap
    with Pillow's and libvips' pixels."""
    height = HEIGHTS[width % 3]
    try:
        frames, cmyk = pillow_frames("in.bmp")
        vips = None if cmyk else vips_frames("in.bmp", len(frames))
    except Exception as e:  # a reader's failure is the case's
        return [(name, s or "none", "%dx%d: reading the file: %s: %s" % (
            width, height, type(e).__name__, e)) for s in SWITCHES]
    results = []
    packed = packed_under_every_switch(len(frames))
    for switch in SWITCHES:
        label = "%dx%d %s" % (width, height, switch or "no switch")
        problem = None
        try:
            bitmaps, backs, failure = packed[switch]
            if failure:
                raise failure
            if len(bitmaps) != len(frames):
                problem = "%d bitmaps for %d frames" % (len(bitmaps), len(frames))
            for k, ((w, h, source, has_alpha), bitmap) in enumerate(zip(frames, bitmaps)):
                if problem:
                    break
                bits, colour = depth_of(switch, has_alpha)
                mw, mh, mbits, mcolour, pixels = bitmap
                if (mbits, mcolour) != (bits, colour):
                    problem = "frame %d: MBM depth %d colour %d, expected %d colour %d" % (
                        k + 1, mbits, mcolour, bits, colour)
                    break
                if (mw, mh) != (w, h):
                    problem = "frame %d: MBM size %dx%d, expected %dx%d" % (k + 1, mw, mh, w, h)
                    break
                for reader, decoded in (("Pillow", source), ("libvips", vips and vips[k])):
                    if decoded is None:
                        continue
                    want = [quantise(c, bits, colour) for c in decoded]
                    problem = first_difference(pixels, want)
                    if problem:
                        problem = "frame %d: MBM, against %s: %s" % (k + 1, reader, problem)
                        break
                    with open(backs[k], "rb") as f:
                        problem = first_difference(read_bmp(f.read())[2], want)
                    if problem:
                        problem = "frame %d: unpacked BMP, against %s: %s" % (k + 1, reader, problem)
                        break
        except (Bad, subprocess.SubprocessError, OSError, struct.error, IndexError) as e:
            problem = str(e)
        results.append((name, switch or "none", problem and label + ": " + problem))
    return results


# ---- Consumers ------------------------------------------------------------

def open_pillow(path):
    from PIL import Image
    with Image.open(path) as image:
        return list(image.convert("RGBA").getdata())


def open_bmptopnm(path):
    result = subprocess.run(["bmptopnm", path], capture_output=True, timeout=30)
    if result.returncode != 0:
        raise Bad("bmptopnm: " + result.stderr.decode(errors="replace").strip())
    warnings = [l for l in result.stderr.decode(errors="replace").splitlines() if "warning" in l]
    if warnings:
        raise Bad(warnings[0])
    data = result.stdout
    head = re.match(rb"(P4)\s+(\d+)\s+(\d+)\s()|(P[56])\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not head:
        raise Bad("bmptopnm wrote no PNM image")
    kind, width, height, top = (v for v in head.groups() if v is not None)
    width, height, top, at = int(width), int(height), int(top or 1), head.end()
    if kind == b"P6":
        pixels = [tuple(data[at + 3 * i:at + 3 * i + 3]) + (255,) for i in range(width * height)]
    elif kind == b"P5":
        pixels = [(v, v, v, 255) for v in data[at:at + width * height]]
    elif kind == b"P4":
        stride = (width + 7) // 8
        pixels = [((0, 0, 0, 255) if data[at + y * stride + x // 8] >> (7 - x % 8) & 1
                   else (255, 255, 255, 255)) for y in range(height) for x in range(width)]
    else:
        raise Bad("bmptopnm wrote " + kind.decode())
    if top != 255 and kind != b"P4":
        pixels = [tuple(rnd(v * 255, top) for v in p[:3]) + (255,) for p in pixels]
    return pixels


def open_gdk(path):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    n, stride, data = pixbuf.get_n_channels(), pixbuf.get_rowstride(), pixbuf.get_pixels()
    pixels = []
    for y in range(pixbuf.get_height()):
        for x in range(pixbuf.get_width()):
            p = data[y * stride + n * x:y * stride + n * x + n]
            pixels.append(tuple(p[:3]) + ((p[3],) if n == 4 else (255,)))
    return pixels


def open_magick(path):
    result = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True,
                            timeout=30)
    if result.returncode != 0:
        raise Bad("convert: " + result.stderr.decode(errors="replace").strip())
    data = result.stdout
    return [tuple(data[i:i + 4]) for i in range(0, len(data), 4)]


def open_vips(path):
    bands = int(subprocess.run(["vipsheader", "-f", "bands", path], capture_output=True,
                               text=True, timeout=30).stdout)
    run(["vips", "rawsave", path, "out.raw"])
    with open("out.raw", "rb") as f:
        data = f.read()
    grey = bands <= 2
    step = bands
    pixels = []
    for i in range(0, len(data), step):
        p = data[i:i + step]
        c = (p[0],) * 3 if grey else tuple(p[:3])
        pixels.append(c + ((p[-1],) if bands in (2, 4) else (255,)))
    return pixels


CHROMIUM_PAGE = """<!DOCTYPE html><body><script>
const sources = [%s];
const lines = [];
let left = sources.length;
const done = (i, line) => {
  lines[i] = i + ' ' + line;
  if (--left === 0) document.body.textContent = lines.join('\\n');
};
sources.forEach((source, i) => {
  const img = new Image();
  img.onload = () => {
    const canvas = document.createElement('canvas');
    canvas.width = img.width; canvas.height = img.height;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const data = context.getImageData(0, 0, img.width, img.height).data;
    done(i, 'PIXELS ' + Array.from(data).join(','));
  };
  img.onerror = () => done(i, 'REFUSED');
  img.src = 'data:image/png;base64,' + source;
});
</script></body>"""


def open_chromium(pngs):
    """The pixels headless Chromium draws into a canvas for each of the PNG
    files given as bytes, all in one page, so that Chromium starts once: a
    list of pixel lists, or of Bad where it refused a file. A canvas keeps
    colours multiplied by alpha, so those of pixels that are not opaque come
    back rounded (see CONSUMERS)."""
    with tempfile.TemporaryDirectory() as work:
        page = os.path.join(work, "page.html")
        with open(page, "w") as f:
            f.write(CHROMIUM_PAGE % ",".join("'%s'" % base64.b64encode(png).decode()
                                             for png in pngs))
        result = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                 "--virtual-time-budget=20000",
                                 "--user-data-dir=" + os.path.join(work, "profile"),
                                 "--dump-dom", "file://" + page],
                                capture_output=True, text=True, timeout=300)
    found = dict((int(i), line) for i, line in re.findall(r"(?:^|>)(\d+) (PIXELS [\d,]*|REFUSED)\b",
                                                          result.stdout, re.M))
    pictures = []
    for i in range(len(pngs)):
        line = found.get(i)
        if line is None or not line.startswith("PIXELS"):
            pictures.append(Bad("chromium: " + ("refused the file" if line else "no pixels")))
            continue
        values = [int(v) for v in line[7:].split(",")] if len(line) > 7 else []
        pictures.append([tuple(values[k:k + 4]) for k in range(0, len(values), 4)])
    return pictures


def premultiplied(p):
    """A pixel as a canvas keeps it, its colours multiplied by alpha: what
    Chromium shows and what the file holds agree there."""
    return tuple(rnd(v * p[3], 255) for v in p[:3]) + (p[3],)


def open_pngcheck(path):
    result = subprocess.run(["pngcheck", path], capture_output=True, text=True, timeout=30)
    if result.returncode != 0 or not result.stdout.startswith("OK:") or result.stderr:
        raise Bad("pngcheck: " + (result.stdout + result.stderr).strip())
    return None


# Name, how it opens a file into (r, g, b, a) pixels, whether it shows alpha
# (bmptopnm writes no alpha: only its colours are compared).
CONSUMERS = (("Pillow", open_pillow, True), ("bmptopnm", open_bmptopnm, False),
             ("gdk-pixbuf", open_gdk, True), ("ImageMagick", open_magick, True))
# The same for PNG files, which hold every depth's pixels exactly; pngcheck
# only checks the file.
PNG_CONSUMERS = (("Pillow PNG", open_pillow, True), ("ImageMagick PNG", open_magick, True),
                 ("libvips PNG", open_vips, True), ("gdk-pixbuf PNG", open_gdk, True),
                 ("pngcheck", open_pngcheck, True))
# Chromium, where it is installed, opens every width of one depth in one
# page (chromium_job).
CHROMIUM = ("Chromium PNG",) if shutil.which("chromium") else ()

# (label, bits, colour) of every MBM depth; "c32 opaque" is 32-bit colour
# without alpha, which no switch makes.
DEPTHS = (("grey1", 1, 0), ("grey2", 2, 0), ("grey4", 4, 0), ("grey8", 8, 0), ("c4", 4, 1),
          ("c8", 8, 1), ("c12", 12, 1), ("c16", 16, 1), ("c24", 24, 1), ("c32 opaque", 32, 1),
          ("c32", 32, 2))


def depth_values(width, height, bits, colour):
    rng = random.Random(width * 100 + bits * 3 + colour)
    top = (1 << storage_bits(bits)) - 1 if bits != 12 else 0xFFF
    values = []
    for i in range(width * height):
        if bits <= 8:
            v = i % (top + 1)
        else:
            v = rng.randrange(top + 1)
            if i < 4:  # black, white and the ends of each channel
                v = (0, top, top & 0x5555, top & 0xAAAA)[i]
        if bits == 32:
            v = v & 0xFFFFFF | (rng.choice((0, 1, 128, 254, 255)) if colour == 2 else 255) << 24
        values.append(v)
    return values


def top_bits(p):
    """A 5-6-5 pixel as the bits it was stored with: readers widen them each
    their own way, and every such way keeps the top bits."""
    return (p[0] >> 3, p[1] >> 2, p[2] >> 3, p[3])


# How each BMP consumer widens the 5- and 6-bit channels of 16-bit BMP files,
# as bmconv(1) says: Pillow and bmptopnm truncate v * 255 / (2^bits - 1),
# gdk-pixbuf and ImageMagick repeat the top bits; the MBM format rounds.
WIDENING_16 = {"Pillow": "truncate", "bmptopnm": "truncate", "gdk-pixbuf": "repeat",
               "ImageMagick": "repeat"}


def widened(p, how):
    """A 5-6-5 pixel, given as the MBM format widens it, as a reader widens it."""
    out = []
    for v, bits in zip(top_bits(p)[:3], (5, 6, 5)):
        top = (1 << bits) - 1
        out.append(v * 255 // top if how == "truncate" else v << (8 - bits) | v >> (2 * bits - 8))
    return tuple(out) + (p[3],)


# ---- Running the cases ------------------------------------------------------

def run(command, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    result = subprocess.run(command, stderr=subprocess.PIPE, timeout=60, **kwargs)
    if result.returncode != 0:
        message = (result.stderr or b"").decode(errors="replace").strip()
        raise Bad("%s: status %d %s" % (command[0], result.returncode, message))


def bmconv(*args):
    result = subprocess.run([BMCONV] + list(args), capture_output=True, timeout=60)
    if result.returncode != 0:
        raise Bad("BMCONV %s: %s" % (" ".join(args), result.stderr.decode(errors="replace").strip()))


def first_difference(got, want):
    if len(got) != len(want):
        return "%d pixels, expected %d" % (len(got), len(want))
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return "pixel %d is %s, expected %s" % (i, g, w)
    return None


def packed_under_every_switch(frames):
    """BMCONV's work on in.bmp under every switch: for each switch, the
    bitmaps it packs the file into, the BMP files it unpacks them to, and the
    failure of either run (None, or the Bad). Process starts are most of this
    check's time, so one run packs the file under all switches into one MBM
    file and one more unpacks them all; when that fails or gives another
    count than `frames` bitmaps a switch, each switch runs alone, so that a
    failure is its own."""
    errors = (Bad, subprocess.SubprocessError, OSError, struct.error, IndexError)
    try:
        bmconv("all.mbm", *[switch + "in.bmp" for switch in SWITCHES])
        with open("all.mbm", "rb") as f:
            bitmaps = read_mbm(f.read())
        if len(bitmaps) == frames * len(SWITCHES):
            backs = ["all%d.bmp" % k for k in range(len(bitmaps))]
            bmconv("/u", "all.mbm", *backs)
            return {switch: (bitmaps[i * frames:(i + 1) * frames],
                             backs[i * frames:(i + 1) * frames], None)
                    for i, switch in enumerate(SWITCHES)}
    except errors:
        pass
    packed = {}
    for i, switch in enumerate(SWITCHES):
        out, bitmaps, backs = "out%d.mbm" % i, [], []
        try:
            bmconv(out, switch + "in.bmp")
            with open(out, "rb") as f:
                bitmaps = read_mbm(f.read())
            backs = ["back%d-%d.bmp" % (i, k) for k in range(len(bitmaps))]
            bmconv("/u", out, *backs)
            packed[switch] = (bitmaps, backs, None)
        except errors as e:
            packed[switch] = (bitmaps, backs, e)
    return packed


def producer_job(job):
    """Every switch over one producer setting and width."""
    index, width = job
    name, make = PRODUCERS[index]
    height = HEIGHTS[width % 3]
    results = []
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        try:
            # PNG files too go by this name: BMCONV knows them by their first bytes.
            make(width, height, "in.bmp")
            with open("in.bmp", "rb") as f:
                data = f.read()
            if data[:3] == b"\xff\xd8\xff" or data[:4] == b"GIF8":
                return decoded_job(name, width, data)
            w, h, source, has_alpha = (read_png if data[:4] == b"\x89PNG" else read_bmp)(data)
        except (Bad, subprocess.SubprocessError, OSError, struct.error, IndexError,
                zlib.error, KeyError) as e:
            return [(name, s or "none", "%dx%d: making or reading the file: %s" % (width, height, e))
                    for s in SWITCHES]
        packed = packed_under_every_switch(1)
        for switch in SWITCHES:
            label = "%dx%d %s" % (width, height, switch or "no switch")
            try:
                bits, colour = depth_of(switch, has_alpha)
                want = [quantise(c, bits, colour) for c in source]
                bitmaps, backs, failure = packed[switch]
                if not bitmaps and failure:
                    raise failure
                (mw, mh, mbits, mcolour, pixels), = bitmaps
                problem = None
                if (mbits, mcolour) != (bits, colour):
                    problem = "MBM depth %d colour %d, expected %d colour %d" % (
                        mbits, mcolour, bits, colour)
                elif (mw, mh) != (w, h):
                    problem = "MBM size %dx%d" % (mw, mh)
                else:
                    problem = first_difference(pixels, want)
                    if problem:
                        problem = "MBM " + problem
                if not problem:
                    if failure:
                        raise failure
                    with open(backs[0], "rb") as f:
                        bw, bh, back, _ = read_bmp(f.read())
                    problem = first_difference(back, want)
                    if problem:
                        problem = "unpacked BMP " + problem
            except (Bad, subprocess.SubprocessError, OSError, struct.error, IndexError) as e:
                problem = str(e)
            results.append((name, switch or "none", problem and label + ": " + problem))
    return results


def consumer_job(job):
    """Every consumer but Chromium over one depth and width; also the PNG
    file and the pixels it must show, for chromium_job (None when BMCONV
    did not write it)."""
    index, width = job
    label, bits, colour = DEPTHS[index]
    height = HEIGHTS[width % 3]
    results = []
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        values = depth_values(width, height, bits, colour)
        with open("in.mbm", "wb") as f:
            f.write(mbm_bytes(width, height, bits, colour, values))
        want = [mbm_pixel(bits, colour, v) for v in values]
        try:
            bmconv("/u", "in.mbm", "out.bmp")
            bmconv("/u", "in.mbm", "out.png")
        except (Bad, subprocess.SubprocessError) as e:
            names = [name for name, _, _ in CONSUMERS + PNG_CONSUMERS] + list(CHROMIUM)
            return [(name, label, "%dx%d: %s" % (width, height, e)) for name in names], None
        for name, open_with, shows_alpha in CONSUMERS + PNG_CONSUMERS:
            case = "%dx%d" % (width, height)
            png = (name, open_with, shows_alpha) in PNG_CONSUMERS
            try:
                got = open_with("out.png" if png else "out.bmp")
                if got is None:  # a check of the file alone
                    results.append((name, label, None))
                    continue
                expected = want
                if bits == 16 and not png:
                    expected = [widened(p, WIDENING_16[name]) for p in expected]
                if not shows_alpha:
                    got, expected = [p[:3] for p in got], [p[:3] for p in expected]
                problem = first_difference(got, expected)
            except Exception as e:  # any failure to open is the consumer's verdict
                problem = "%s: %s" % (type(e).__name__, e)
            results.append((name, label, problem and case + ": " + problem))
        with open("out.png", "rb") as f:
            png = f.read()
    return results, (index, "%dx%d" % (width, height), png, want)


def chromium_job(files):
    """Chromium over the PNG files of one depth, (depth index, case, PNG
    bytes, pixels) each, started once for all of them."""
    results = []
    try:
        pictures = open_chromium([png for _, _, png, _ in files])
    except (OSError, subprocess.SubprocessError) as e:
        pictures = [Bad("chromium: %s" % e)] * len(files)
    for (index, case, _, want), got in zip(files, pictures):
        if isinstance(got, Bad):
            problem = str(got)
        else:
            problem = first_difference([premultiplied(p) for p in got],
                                       [premultiplied(p) for p in want])
        results.append((CHROMIUM[0], DEPTHS[index][0], problem and case + ": " + problem))
    return results


def print_matrix(title, rows, columns, results):
    cells = {}
    for row, column, problem in results:
        ok, total = cells.get((row, column), (0, 0))
        cells[(row, column)] = (ok + (problem is None), total + 1)
    width = max(len(r) for r in rows) + 2
    cell = max(max(len(c) for c in columns), 7) + 1
    print(title)
    print("".ljust(width) + "".join(c.rjust(cell) for c in columns))
    for row in rows:
        line = row.ljust(width)
        for column in columns:
            ok, total = cells.get((row, column), (0, 0))
            line += ("ok" if ok == total else "%d/%d" % (ok, total)).rjust(cell)
        print(line)
    print()


def main():
    jobs = [(i, w) for i in range(len(PRODUCERS)) for w in WIDTHS]
    # As many workers as the processors this process may use (an affinity
    # such as taskset's counts), not as the machine has.
    with multiprocessing.Pool(len(os.sched_getaffinity(0))) as pool:
        produced = [r for rs in pool.map(producer_job, jobs, chunksize=4) for r in rs]
        consumer_runs = pool.map(consumer_job, [(i, w) for i in range(len(DEPTHS))
                                                for w in WIDTHS])
        consumed = [r for rs, _ in consumer_runs for r in rs]
        if CHROMIUM:
            pngs = [png for _, png in consumer_runs if png]
            by_depth = [[f for f in pngs if f[0] == i] for i in range(len(DEPTHS))]
            consumed += [r for rs in pool.map(chromium_job, [f for f in by_depth if f])
                         for r in rs]
        pictured = [r for rs in pool.map(picture_job, [(i, w) for i in range(len(PICTURE_PRODUCERS))
                                                       for w in PICTURE_WIDTHS]) for r in rs]
    print("Producer x switch: BMP, PNG, JPEG and GIF files read by BMCONV, widths %d to %d "
          "(cells: ok, or cases right/cases)" % (WIDTHS[0], WIDTHS[-1]))
    print_matrix("", [p[0] for p in PRODUCERS], [s or "none" for s in SWITCHES], produced)
    print("WebP and TIFF producer x switch: every frame and page read by BMCONV as Pillow and "
          "libvips decode it, widths %s" % ", ".join(map(str, PICTURE_WIDTHS)))
    print_matrix("", [p[0] for p in PICTURE_PRODUCERS],
                 ["Pillow = libvips"] + [s or "none" for s in SWITCHES], pictured)
    print("Consumer x depth: BMP and PNG files BMCONV /u writes, opened elsewhere")
    print_matrix("", [c[0] for c in CONSUMERS + PNG_CONSUMERS] + list(CHROMIUM),
                 [d[0] for d in DEPTHS], consumed)
    failures = [r for r in produced + consumed + pictured if r[2]]
    shown = {}
    for row, column, problem in failures:
        shown.setdefault((row, column), []).append(problem)
    for (row, column), problems in shown.items():
        print("FAIL %s, %s: %s%s" % (row, column, problems[0],
                                     " (and %d more)" % (len(problems) - 1) if len(problems) > 1 else ""))
    total = len(produced) + len(consumed) + len(pictured)
    print("%d passed, %d failed" % (total - len(failures), len(failures)))
    sys.exit(1 if failures else 0)


main()
EOF
