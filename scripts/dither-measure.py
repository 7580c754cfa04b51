#!/usr/bin/env python3
"""How close dithered pictures stay to the photo, for BMCONV's error diffusion
against ImageMagick's and Pillow's Floyd-Steinberg, on scikit-image's sample
photos (Debian's python3-skimage).

    python3 scripts/dither-measure.py DITHER_PICTURE [--variants] [--photos N]

DITHER_PICTURE is bench/dither_picture from a build. The measure: the source
and the result, both as 24-bit pixels, each blurred with a Gaussian of sigma
1.5 pixels (a picture seen at reading distance), then the mean CIE76 colour
difference between them in CIELAB; for the greys, the mean absolute
difference of the blurred luminance (the format's: (299 R + 587 G + 114 B) /
1000, rounded), in 8-bit levels. The grey switches dither each photo's
luminance, the same picture for every tool.

Prints a Markdown table (ΔE for the colour switches, luminance levels for the
greys): each photo without dithering, with ImageMagick's (`convert SRC -dither FloydSteinberg -remap PALETTE.png OUT`),
Pillow's (`quantize(palette=P, dither=Image.Dither.FLOYDSTEINBERG)`; Pillow's
palettes hold 256 colours at most, so it has no figure for /c12 and /c16, and
ImageMagick leaves the picture as it is for the 65536 colours of /c16) and
BMCONV's, marked ✗ where it is not lower than every other figure of its
photo and switch (the status is then 1). With --variants, also the band sizes that
dither_picture offers, each against the default, averaged over the photos.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from scipy.ndimage import gaussian_filter
from skimage import color

DATA = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = ["astronaut.png", "coffee.png", "chelsea.png", "motorcycle_left.png", "rocket.jpg",
          "retina.jpg", "hubble_deep_field.jpg", "ihc.png"]
SWITCHES = ["/c4", "/c8", "/c12", "/c16", "/1", "/2", "/4"]

# What --variants compares, as options of dither_picture; no options is
# BMCONV's. (The other ways of spreading the error that were measured, and
# their figures, are in the benchmark notes; BMCONV's code keeps the two it
# uses.)
VARIANTS = [
    ("BMCONV", []),
    ("one band", ["--band=0"]),
    ("bands of 64 rows", ["--band=64"]),
    ("bands of 16 rows", ["--band=16"]),
]


def widen(v, n):
    top = (1 << n) - 1
    return (2 * v * 255 + top) // (2 * top)


def palette_of(switch):
    """The colours a switch can give, as (r, g, b) tuples."""
    if switch == "/c4":
        hexes = [0x000000, 0x555555, 0x800000, 0x808000, 0x008000, 0xFF0000, 0xFFFF00, 0x00FF00,
                 0x800080, 0x000080, 0x008080, 0xFF00FF, 0x0000FF, 0x00FFFF, 0xAAAAAA, 0xFFFFFF]
        return [(h >> 16, (h >> 8) & 255, h & 255) for h in hexes]
    if switch == "/c8":
        cube = [(51 * r, 51 * g, 51 * b) for r in range(6) for g in range(6) for b in range(6)]
        greys = [51 * g + (2 * 51 * (j + 1) + 9) // 18 for g in range(5) for j in range(8)]
        return cube + [(v, v, v) for v in greys]
    if switch == "/c12":
        return [(17 * r, 17 * g, 17 * b) for r in range(16) for g in range(16) for b in range(16)]
    if switch == "/c16":
        return [(widen(r, 5), widen(g, 6), widen(b, 5))
                for r in range(32) for g in range(64) for b in range(32)]
    bits = int(switch[1:])
    return [(widen(v, bits),) * 3 for v in range(1 << bits)]


def luminance(rgb):
    r, g, b = (rgb[..., i].astype(np.int64) for i in range(3))
    return (2 * (299 * r + 587 * g + 114 * b) + 1000) // 2000


def blurred(channels):
    return gaussian_filter(channels.astype(np.float64), sigma=(1.5, 1.5, 0)[:channels.ndim],
                           mode="reflect")


def measure(source, result, grey):
    """source, result: arrays of (h, w, 3) 8-bit pixels."""
    if grey:
        return float(np.mean(np.abs(blurred(luminance(source)) - blurred(luminance(result)))))
    a = color.rgb2lab(blurred(source) / 255)
    b = color.rgb2lab(blurred(result) / 255)
    return float(np.mean(color.deltaE_cie76(a, b)))


def pixels(name):
    return np.asarray(Image.open(name).convert("RGB"))


class Tools:
    def __init__(self, dither_picture, work):
        self.dither_picture = dither_picture
        self.work = work
        self.magick = shutil.which("convert-im6.q16") or shutil.which("magick") or "/usr/bin/convert"
        self.palettes = {}

    def palette_png(self, switch):
        if switch not in self.palettes:
            colours = palette_of(switch)
            name = os.path.join(self.work, "palette%s.png" % switch.replace("/", "-"))
            Image.frombytes("RGB", (len(colours), 1),
                            bytes(v for c in colours for v in c)).save(name)
            self.palettes[switch] = name
        return self.palettes[switch]

    def ours(self, switch, source_bmp, options):
        out = os.path.join(self.work, "ours.bmp")
        subprocess.run([self.dither_picture] + options + [switch.lstrip("/"), source_bmp, out],
                       check=True)
        return pixels(out)

    def imagemagick(self, switch, source_png):
        out = os.path.join(self.work, "magick.png")
        subprocess.run([self.magick, source_png, "-dither", "FloydSteinberg", "-remap",
                        self.palette_png(switch), "PNG24:" + out], check=True)
        result = pixels(out)
        # It leaves the picture as it is for a palette as large as 65536
        # colours (/c16): no figure then.
        allowed = set(palette_of(switch))
        if any(tuple(c) not in allowed for c in np.unique(result.reshape(-1, 3), axis=0)):
            return None
        return result

    def pillow(self, switch, source):
        colours = palette_of(switch)
        if len(colours) > 256:
            return None
        p = Image.new("P", (1, 1))
        p.putpalette([v for c in colours for v in c])
        image = Image.fromarray(source, "RGB")
        return np.asarray(image.quantize(palette=p, dither=Image.Dither.FLOYDSTEINBERG)
                          .convert("RGB"))


def prepare(photo, work, grey):
    """The photo (its luminance for the greys) as an array, a PNG and a BMP."""
    source = pixels(os.path.join(DATA, photo))
    if grey:
        source = np.repeat(luminance(source).astype(np.uint8)[..., None], 3, axis=2)
    png = os.path.join(work, "source.png")
    bmp = os.path.join(work, "source.bmp")
    Image.fromarray(source, "RGB").save(png)
    Image.fromarray(source, "RGB").save(bmp)
    return source, png, bmp


def main():
    args = sys.argv[1:]
    variants = "--variants" in args
    args = [a for a in args if a != "--variants"]
    photos = PHOTOS
    if "--photos" in args:
        i = args.index("--photos")
        photos = PHOTOS[:int(args[i + 1])]
        del args[i:i + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    work = tempfile.mkdtemp()
    try:
        tools = Tools(os.path.abspath(args[0]), work)
        failures = []
        spread = {}  # (variant, switch) -> [measure per photo]
        names = [photo.split(".")[0] for photo in photos]
        print("| switch | tool | " + " | ".join(names) + " |")
        print("|---|---|" + "---:|" * len(names))
        figure = lambda v: "–" if v is None else "%.3f" % v
        for switch in SWITCHES:
            grey = not switch.startswith("/c")
            rows = {"no dithering": [], "ImageMagick": [], "Pillow": [], "BMCONV --dither": []}
            for photo in photos:
                source, png, bmp = prepare(photo, work, grey)
                plain = measure(source, tools.ours(switch, bmp, ["--plain"]), grey)
                magick = tools.imagemagick(switch, png)
                magick = None if magick is None else measure(source, magick, grey)
                pil = tools.pillow(switch, source)
                pil = None if pil is None else measure(source, pil, grey)
                ours = measure(source, tools.ours(switch, bmp, []), grey)
                peers = [v for v in (magick, pil) if v is not None]
                lost = any(ours >= v for v in peers) or ours >= plain
                if lost:
                    failures.append("%s %s" % (switch, photo))
                rows["no dithering"].append(figure(plain))
                rows["ImageMagick"].append(figure(magick))
                rows["Pillow"].append(figure(pil))
                rows["BMCONV --dither"].append("**%.3f**%s" % (ours, " ✗" if lost else ""))
                if variants:
                    for name, options in VARIANTS:
                        value = ours if not options else measure(
                            source, tools.ours(switch, bmp, options), grey)
                        spread.setdefault((name, switch), []).append(value)
            for tool, cells in rows.items():
                print("| %s | %s | %s |" % (switch, tool, " | ".join(cells)))
        print()
        if variants:
            print("### Ways of spreading the error: mean over the photos")
            print()
            print("| variant | " + " | ".join(SWITCHES) + " |")
            print("|---|" + "---:|" * len(SWITCHES))
            for name, _ in VARIANTS:
                print("| %s | %s |" % (name, " | ".join(
                    "%.3f" % np.mean(spread[(name, s)]) for s in SWITCHES)))
            print()
        if failures:
            print("Not better than both peers: " + ", ".join(failures))
            return 1
        print("Better than both peers on every photo and switch.")
        return 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
