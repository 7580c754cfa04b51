#!/usr/bin/env python3
"""Sizes and times of the PNG files BMCONV writes, against Pillow's default.

    python3 bench/png-filters.py BMCONV [OTHER_BMCONV] [RUNS]

For each picture, packed into an MBM file at 24 bits: the size of the PNG
file that `BMCONV /u` writes as a ratio to Pillow's (Image.save with its
defaults), and its time, median of RUNS runs (default 9), as a ratio to
Pillow's; with OTHER_BMCONV (another build, such as main's) its size and
time too, and the time of the first as a ratio to the other's.

Pictures: scikit-image's astronaut enlarged to 4096 x 4096 (as bench/run.sh
makes it) and at its own 512 x 512; coffee in 16 colours, plain and
dithered; a sheet of flat icons; the sheet tiled and the plain coffee
enlarged, pictures of flat areas too large for one thread. Needs Pillow and scikit-image
(python3-pil, python3-skimage).
"""
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image
from skimage import data


def icons():
    width, height = 512, 384
    y, x = np.mgrid[0:height, 0:width]
    cx, cy, k = x % 32, y % 32, (x // 32 + 3 * (y // 32)) % 7
    inside = (cx >= 4) & (cx < 28) & (cy >= 4) & (cy < 28)
    edge = inside & ((cx == 4) | (cx == 27) | (cy == 4) | (cy == 27))
    rgb = np.full((height, width, 3), 255, np.uint8)
    rgb[inside] = np.stack([40 * k, 255 - 30 * k, np.full_like(k, 90)], -1)[inside]
    rgb[edge] = 0
    return Image.fromarray(rgb)


def pictures():
    astronaut = Image.fromarray(data.astronaut())
    coffee = Image.fromarray(data.coffee())
    yield "photo 4096 x 4096 (enlarged)", astronaut.resize((4096, 4096), Image.BICUBIC)
    yield "photo 512 x 512", astronaut
    yield "coffee, 16 colours", coffee.quantize(16).convert("RGB")
    sixteen = coffee.quantize(16)
    yield "coffee, 16 colours dithered", coffee.quantize(
        palette=sixteen, dither=Image.Dither.FLOYDSTEINBERG).convert("RGB")
    yield "icons 512 x 384", icons()
    tiled = np.tile(np.asarray(icons()), (11, 8, 1))[:4096, :4096]
    yield "icons tiled to 4096 x 4096", Image.fromarray(tiled)
    flat = coffee.quantize(16).convert("RGB")
    yield "coffee, 16 colours, 8 times enlarged", flat.resize((flat.width * 8, flat.height * 8),
                                                              Image.NEAREST)


def interleaved_ms(commands, runs, cwd):
    """The median time of each command, run in turn, `runs` rounds."""
    times = [[] for _ in commands]
    for _ in range(runs):
        for command, kept in zip(commands, times):
            start = time.perf_counter()
            subprocess.run(command, cwd=cwd, check=True)
            kept.append((time.perf_counter() - start) * 1000)
    return [statistics.median(kept) for kept in times]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    programs = [os.path.abspath(p) for p in sys.argv[1:3] if not p.isdigit()]
    runs = int(sys.argv[-1]) if sys.argv[-1].isdigit() else 9
    work = tempfile.mkdtemp()
    head = "| picture | Pillow bytes | Pillow ms |"
    for n, _ in enumerate(programs):
        head += f" BMCONV{n + 1} bytes | / Pillow | ms | / Pillow |"
    if len(programs) == 2:
        head += " time 1 / 2 |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for name, picture in pictures():
        picture.save(os.path.join(work, "in.bmp"))
        pillow_times = []
        for _ in range(3):
            buffer = io.BytesIO()
            start = time.perf_counter()
            picture.save(buffer, "PNG")
            pillow_times.append((time.perf_counter() - start) * 1000)
        pillow_ms = statistics.median(pillow_times)
        pillow = len(buffer.getvalue())
        row = f"| {name} | {pillow} | {pillow_ms:.0f} |"
        subprocess.run([programs[0], "IN.MBM", "in.bmp"], cwd=work, check=True)
        times = interleaved_ms([[p, "/u", "IN.MBM", f"out{n}.png"] for n, p in enumerate(programs)],
                               runs, work)
        for n, ms in enumerate(times):
            size = os.path.getsize(os.path.join(work, f"out{n}.png"))
            row += f" {size} | {size / pillow:.3f} | {ms:.0f} | {ms / pillow_ms:.3f} |"
        if len(programs) == 2:
            row += f" {times[0] / times[1]:.2f} |"
        print(row, flush=True)
    shutil.rmtree(work)


main()
