"""Times two BMCONV builds on compressed sources whose rows run the other way
from the target's: a 4096 x 4096 RLE8 BMP packed (bottom-up rows into a
top-down MBM) and a 4096 x 4096 MBM bitmap in 24-bit runs unpacked (top-down
rows into a bottom-up BMP). Prints each job's median wall and CPU time and the
ratio of the second build's wall time to the first's.

    python3 bench/compressed.py BMCONV_A BMCONV_B [RUNS]

The two builds run interleaved, RUNS times each (default 15), in a scratch
folder; each run writes a new file. The RLE8 BMPs come from ImageMagick
(`convert`): one of long runs, one with noise that leaves many literals.
Prefix the command with `taskset -c 0,1` to pin it (children inherit it).
"""

import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SIZE = 4096


def rle8_bmps(folder):
    """Two RLE8 BMPs made by ImageMagick from a small 8-bit picture blown up."""
    seed = os.path.join(folder, "seed.bmp")
    subprocess.run(["convert", "-size", "127x64", "plasma:red-blue", "-colors", "256",
                    "-type", "Palette", "BMP3:" + seed], check=True)
    made = {}
    for name, noise in (("long runs", []), ("noisy", ["-attenuate", "0.3", "+noise", "Uniform"])):
        path = os.path.join(folder, name.replace(" ", "-") + ".bmp")
        subprocess.run(["convert", seed, "-type", "TrueColor", "-filter", "point", "-resize",
                        f"{SIZE}x{SIZE}!"] + noise + ["-dither", "None", "-colors", "256",
                        "-type", "Palette", "-compress", "RLE", "BMP3:" + path], check=True)
        made[name] = path
    return made


def runs24_mbm(path):
    """An MBM bitmap in 24-bit runs (compression 4): each row 64 blocks of 64
    pixels, three of every four one repeated value, the fourth a literal."""
    literals = {}
    rows = []
    for y in range(SIZE):
        parts = []
        for b in range(64):
            if b % 4 == 3:
                key = (b * 7 + y) % 97
                if key not in literals:
                    literals[key] = bytes([256 - 64]) + bytes(
                        (i * 31 + key * 7) & 255 for i in range(192))
                parts.append(literals[key])
            else:
                parts.append(bytes([63, (b * 5 + y) & 255, (b * 3) & 255, (y >> 4) & 255]))
        rows.append(b"".join(parts))
    data = b"".join(rows)
    bitmap = struct.pack("<10I", 40 + len(data), 40, SIZE, SIZE, SIZE * 15, SIZE * 15,
                         24, 1, 0, 4) + data
    head = struct.pack("<5I", 0x10000037, 0x10000042, 0, 0x47396439, 20 + len(bitmap))
    with open(path, "wb") as f:
        f.write(head + bitmap + struct.pack("<II", 1, 20))


def one(command, output):
    """Wall and CPU milliseconds of one run."""
    if os.path.exists(output):
        os.unlink(output)
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    builds = [os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])]
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else 15
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        bmps = rle8_bmps(folder)
        runs24_mbm("runs24.mbm")
        jobs = [(f"pack RLE8 ({name})", ["OUT.MBM", path], "OUT.MBM")
                for name, path in bmps.items()]
        jobs += [(f"pack RLE8 (noisy) /c8", ["OUT.MBM", "/c8" + bmps["noisy"]], "OUT.MBM"),
                 ("unpack 24-bit runs", ["/u", "runs24.mbm", "OUT.BMP"], "OUT.BMP"),
                 ("unpack 24-bit runs /c8", ["/u", "runs24.mbm", "/c8OUT.BMP"], "OUT.BMP")]
        print(f"{SIZE} x {SIZE}, median of {runs} interleaved runs; A = {builds[0]}, "
              f"B = {builds[1]}\n")
        print("| job | A ms | B ms | B / A | A CPU ms | B CPU ms |")
        print("|---|---:|---:|---:|---:|---:|")
        for label, args, output in jobs:
            times = [([], []), ([], [])]
            for i in range(runs):
                for k in (0, 1) if i % 2 == 0 else (1, 0):
                    wall, cpu = one([builds[k]] + args, output)
                    times[k][0].append(wall)
                    times[k][1].append(cpu)
            wall = [statistics.median(t[0]) for t in times]
            cpu = [statistics.median(t[1]) for t in times]
            print(f"| {label} | {wall[0]:.1f} | {wall[1]:.1f} | {wall[1] / wall[0]:.2f} | "
                  f"{cpu[0]:.1f} | {cpu[1]:.1f} |", flush=True)


if __name__ == "__main__":
    main()
