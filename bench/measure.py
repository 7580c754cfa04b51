"""Times BMCONV against cp, and against peer image tools where they are
installed; bench/run.sh builds what it needs and calls this.

    python3 bench/measure.py BMCONV TINTLO LEAST_FRONT PNG_DECODE

Every measured command writes a new file: its old output is removed, untimed,
before each run (on ext4, truncating or renaming over an existing file forces
an early write-back that would cost both sides). The jobs marked "replacing"
are the exception: BMCONV replaces the file it wrote in the run before, and
so writes its data through to the disk before the rename, while cp still
writes a new file; beside the job of the same switch without the mark, they
show what that sync costs. The commands of one job run
interleaved, RUNS times each, and the medians are compared. Each job runs once
on all cores and once pinned to CPUs 0 and 1 (what `taskset -c 0,1` does; the
children inherit the pinning), as later machines may have only two cores.

The peers, which take seconds where BMCONV and cp take milliseconds, run in
the all-cores pass only, PEER_RUNS times.

Environment: RUNS (default 9), SMALL_RUNS (default 41) for the 32 x 32 and
front-end figures, PEER_RUNS (default 1), PEERS=0 to leave the peers out,
LARGE=0 to leave out the 16384 x 4096 memory check, PNG=0 to leave out the
PNG jobs, BMP=0 to leave out the BMP jobs, ONLY=TEXT to time only the 4096 x
4096 BMP jobs whose label holds TEXT (ONLY=dither: the --dither jobs).

The --dither jobs pack the photo of the PNG jobs as a 24-bit BMP against cp
of it; the peers there dither with Floyd-Steinberg.
"""

import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import time

RUNS = int(os.environ.get("RUNS", "9"))
SMALL_RUNS = int(os.environ.get("SMALL_RUNS", "41"))
PEER_RUNS = int(os.environ.get("PEER_RUNS", "1"))
SIZE = 4096
SWITCHES = ["/1", "/2", "/4", "/8", "/c4", "/c8", "/c12", "/c16", "/c24", "/c32"]


def make_bmp(name, width, height):
    """A 24-bit BMP with many different colours: a gradient across each row,
    shifted from one row to the next."""
    row = bytearray()
    for x in range(width):
        row += bytes((x & 255, (x >> 4) & 255, (x * 7) & 255))
    row += bytes(-len(row) % 4)
    image = height * len(row)
    with open(name, "wb") as out:
        out.write(b"BM" + struct.pack("<IHHI", 54 + image, 0, 0, 54))
        out.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, image, 2835, 2835, 0, 0))
        for y in range(height):
            out.write(bytes(row).translate(bytes((v + y) & 255 for v in range(256))))


def make_flat_bmp(name, width, height):
    """A 24-bit BMP of flat areas, as icons and screenshots have: squares of
    64 x 64 pixels in eight colours with a black frame each."""
    colours = [bytes((b, g, r)) for r, g, b in ((255, 255, 255), (200, 30, 30), (30, 160, 60),
                                                (20, 60, 200), (250, 220, 0), (120, 120, 120),
                                                (0, 200, 200), (160, 0, 160))]
    stride = (3 * width + 3) & ~3
    image = height * stride
    with open(name, "wb") as out:
        out.write(b"BM" + struct.pack("<IHHI", 54 + image, 0, 0, 54))
        out.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, image, 2835, 2835, 0, 0))
        for y in range(height):
            if y % 64 in (0, 63):
                row = b"\0\0\0" * width
            else:
                row = b"".join(b"\0\0\0" + colours[(x // 64 + y // 64) % 8] * 62 + b"\0\0\0"
                               for x in range(0, width, 64))[:3 * width]
            out.write(row + bytes(stride - len(row)))


def make_bmp32(name, source):
    """The 24-bit BMP `source` again as a 32-bit BMP without masks, every
    fourth byte 0: BMCONV reads all of them before it can tell that the
    picture has no alpha."""
    with open(source, "rb") as f:
        header = f.read(54)
        width, height = struct.unpack("<ii", header[18:26])
        stride = (3 * width + 3) & ~3
        image = 4 * width * height
        with open(name, "wb") as out:
            out.write(b"BM" + struct.pack("<IHHI", 54 + image, 0, 0, 54))
            out.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, image, 2835, 2835, 0, 0))
            for _ in range(height):
                row = f.read(stride)
                wide = bytearray(4 * width)
                for k in range(3):
                    wide[k::4] = row[k:3 * width:3]
                out.write(wide)


def make_palette_images():
    """The 16- and 256-colour palettes of MBM bitmaps as PPM files, for the
    peers' remapping to a fixed palette."""
    p16 = [0x000000, 0x555555, 0x800000, 0x808000, 0x008000, 0xFF0000, 0xFFFF00, 0x00FF00,
           0x800080, 0x000080, 0x008080, 0xFF00FF, 0x0000FF, 0x00FFFF, 0xAAAAAA, 0xFFFFFF]
    p256 = [(51 * r << 16) | (51 * g << 8) | 51 * b
            for r in range(6) for g in range(6) for b in range(6)]
    for g in range(5):
        for j in range(8):
            v = 51 * g + (2 * 51 * (j + 1) + 9) // 18
            p256.append(v << 16 | v << 8 | v)
    for name, colours in (("PAL16.PPM", p16), ("PAL256.PPM", p256)):
        with open(name, "wb") as out:
            out.write(b"P6 %d 1 255\n" % len(colours))
            out.write(b"".join(bytes((c >> 16, (c >> 8) & 255, c & 255)) for c in colours))


def run(argv, output=None):
    """Runs a command with its output file removed first (untimed). Returns
    (wall seconds, CPU seconds)."""
    if output and os.path.lexists(output):
        os.unlink(output)
    actions = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise RuntimeError("failed (%d): %s" % (status, " ".join(argv)))
    return wall, usage.ru_utime + usage.ru_stime


def peak_mib(argv, output):
    """The peak resident size of one run, in MiB, as /usr/bin/time sees it
    (the peak that wait4 reports for a child of this process would include
    this process's own size from before the child's exec); None without it."""
    if not os.path.exists("/usr/bin/time"):
        return None
    run(["/usr/bin/time", "-f", "%M", "-o", "rss.txt"] + argv, output)
    with open("rss.txt") as f:
        return int(f.read().split()[-1]) / 1024


def interleaved(commands, runs):
    """commands: {key: (argv, output)}. Runs each once to warm up, then all of
    them in turn `runs` times (the peers, which are slow, PEER_RUNS times);
    returns {key: [(wall, cpu), ...]}. A peer that fails in its first run is
    left out."""
    results = {}
    for key, (argv, output) in list(commands.items()):
        try:
            run(argv, output)
            results[key] = []
        except (RuntimeError, OSError):
            if key not in PEER_NAMES:
                raise
    for i in range(runs):
        for key in results:
            if key in PEER_NAMES and i >= PEER_RUNS:
                continue
            argv, output = commands[key]
            results[key].append(run(argv, output))
    return results


def median(samples, field):
    return statistics.median(s[field] for s in samples)


def tool(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def pillow_python():
    for python in ("python3", "/usr/bin/python3"):
        path = shutil.which(python)
        if path and subprocess.run([path, "-c", "import PIL"], capture_output=True).returncode == 0:
            return path
    return None


# What each peer does for each job: read the 24-bit source and write a BMP of
# the depth the switch asks for (or the nearest it writes), or, for unpacking,
# read the BMP BMCONV writes and write it again.
PILLOW_JOBS = {
    "": "im",
    "/c24": "im",
    "/c32": "im.convert('RGBA')",
    "/8": "im.convert('L')",
    "/4": "im.convert('L').point(lambda v: (v * 15 + 127) // 255 * 17)",
    "/2": "im.convert('L').point(lambda v: (v * 3 + 127) // 255 * 85)",
    "/1": "im.convert('1', dither=Image.Dither.NONE)",
    "/c8": "im.quantize(palette=palette('PAL256.PPM'), dither=Image.Dither.NONE)",
    "/c4": "im.quantize(palette=palette('PAL16.PPM'), dither=Image.Dither.NONE)",
    "--dither /c8": "im.quantize(palette=palette('PAL256.PPM'), dither=Image.Dither.FLOYDSTEINBERG)",
    "--dither /c4": "im.quantize(palette=palette('PAL16.PPM'), dither=Image.Dither.FLOYDSTEINBERG)",
}
PILLOW_SCRIPT = """import sys
from PIL import Image
def palette(name):
    p = Image.new('P', (1, 1)); p.putpalette(Image.open(name).tobytes()); return p
im = Image.open(sys.argv[1])
(%s).save(sys.argv[2], 'BMP')
"""
MAGICK_JOBS = {
    "": "BMP3:",
    "/c24": "BMP3:",
    "/c32": "-alpha set BMP:",
    "/c16": "-define bmp:subtype=RGB565 BMP:",
    "/8": "-colorspace Gray -type Palette BMP3:",
    "/4": "-colorspace Gray +dither -posterize 16 -type Palette BMP3:",
    "/2": "-colorspace Gray +dither -posterize 4 -type Palette BMP3:",
    "/1": "-colorspace Gray -threshold 50% -type Bilevel BMP3:",
    "/c8": "+dither -remap PAL256.PPM -type Palette BMP3:",
    "/c4": "+dither -remap PAL16.PPM -type Palette BMP3:",
    "--dither /c8": "-dither FloydSteinberg -remap PAL256.PPM -type Palette BMP3:",
    "--dither /c4": "-dither FloydSteinberg -remap PAL16.PPM -type Palette BMP3:",
}
NETPBM_JOBS = {
    "": "",
    "/c24": "",
    "/c12": "| pnmdepth 15",
    "/8": "| ppmtopgm",
    "/4": "| ppmtopgm | pnmdepth 15",
    "/2": "| ppmtopgm | pnmdepth 3",
    "/1": "| ppmtopgm | pgmtopbm -threshold",
    "/c8": "| pnmremap -nofloyd -mapfile=PAL256.PPM",
    "/c4": "| pnmremap -nofloyd -mapfile=PAL16.PPM",
}


def peer_commands(switch, source, output, unpacking):
    """{peer: (argv, output)} for the peers installed that do this job."""
    commands = {}
    if os.environ.get("PEERS", "1") == "0":
        return commands
    magick = tool("magick", "convert-im6.q16", "convert")
    key = "" if unpacking else switch
    if magick and key in MAGICK_JOBS:
        commands["ImageMagick"] = ([magick, source] + MAGICK_JOBS[key].split()[:-1] +
                                   [MAGICK_JOBS[key].split()[-1] + output], output)
    python = pillow_python()
    if python and key in PILLOW_JOBS:
        commands["Pillow"] = ([python, "-c", PILLOW_SCRIPT % PILLOW_JOBS[key], source, output],
                              output)
    if tool("bmptopnm") and tool("ppmtobmp") and key in NETPBM_JOBS:
        pipeline = "bmptopnm %s 2>/dev/null %s | ppmtobmp >%s 2>/dev/null" % (
            source, NETPBM_JOBS[key], output)
        commands["netpbm"] = (["/bin/sh", "-c", pipeline], output)
    return commands


PEER_NAMES = ["ImageMagick", "Pillow", "netpbm"]


def big_jobs(bmconv, peers):
    """(label, {key: (argv, output)}) for every switch packing and unpacking."""
    cp = shutil.which("cp")
    jobs = []
    for switch in [""] + SWITCHES:
        commands = {"cp": ([cp, "PIC.BMP", "COPY.BMP"], "COPY.BMP"),
                    "BMCONV": ([bmconv, "OUT.MBM", switch + "PIC.BMP"], "OUT.MBM")}
        if peers:
            commands.update(peer_commands(switch, "PIC.BMP", "PEER.BMP", False))
        jobs.append(("pack " + (switch or "(no switch)"), commands))
    jobs.append(("pack 32-bit BMP without masks", {
        "cp": ([cp, "PIC32.BMP", "COPY.BMP"], "COPY.BMP"),
        "BMCONV": ([bmconv, "OUT.MBM", "PIC32.BMP"], "OUT.MBM")}))
    for switch in SWITCHES:
        depth = switch[1:].upper()
        mbm, reference = "D%s.MBM" % depth, "D%s.BMP" % depth
        run([bmconv, mbm, switch + "PIC.BMP"], mbm)
        run([bmconv, "/u", mbm, reference], reference)
        commands = {"cp": ([cp, reference, "COPY.BMP"], "COPY.BMP"),
                    "BMCONV": ([bmconv, "/u", mbm, "OUT.BMP"], "OUT.BMP")}
        if peers:
            commands.update(peer_commands(switch, reference, "PEER.BMP", True))
        jobs.append(("unpack " + switch, commands))
    jobs += replacing_jobs(bmconv, cp)
    if os.path.exists("DITHER.BMP"):
        for switch in DITHER_SWITCHES:
            commands = {"cp": ([cp, "DITHER.BMP", "COPY.BMP"], "COPY.BMP"),
                        "BMCONV": ([bmconv, "--dither", "OUT.MBM", switch + "DITHER.BMP"],
                                   "OUT.MBM")}
            if peers:
                commands.update(peer_commands("--dither " + switch, "DITHER.BMP", "PEER.BMP",
                                              False))
            jobs.append(("pack --dither %s (photo)" % switch, commands))
    only = os.environ.get("ONLY")
    return [job for job in jobs if not only or only in job[0]]


DITHER_SWITCHES = ["/c4", "/c8"]


def make_photo(name):
    """The photo of the PNG jobs as a 24-bit BMP, for the --dither jobs;
    False without Pillow and scikit-image."""
    python = pillow_python()
    return bool(python) and subprocess.run([python, "-c", PHOTO_SCRIPT % (SIZE, SIZE), name],
                                           capture_output=True).returncode == 0


def replacing_jobs(bmconv, cp):
    """Jobs whose BMCONV replaces an existing target, with cp writing a new
    file as in the others."""
    return [(label + ", replacing", {
        "cp": ([cp, source, "COPY.BMP"], "COPY.BMP"),
        "BMCONV": (argv, None)})
        for label, source, argv in (
            ("pack (no switch)", "PIC.BMP", [bmconv, "OUT.MBM", "PIC.BMP"]),
            ("unpack /c24", "DC24.BMP", [bmconv, "/u", "DC24.MBM", "OUT.BMP"]))]


def pin_two_cores():
    """Pins this process (and so every command it starts) to CPUs 0 and 1;
    False when the machine has no more than those."""
    cpus = os.sched_getaffinity(0)
    if len(cpus) <= 2 or not {0, 1} <= cpus:
        return False
    os.sched_setaffinity(0, {0, 1})
    return True


def ratio(results, key, base="cp"):
    if key not in results:
        return "–"
    return "%.2f" % (median(results[key], 0) / median(results[base], 0))


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", "."], capture_output=True, text=True)
    return "%s, %d CPUs, Linux %s, %s file system (page cache warm)" % (
        model, len(os.sched_getaffinity(0)), platform.release(), fs.stdout.strip() or "unknown")


PHOTO_SCRIPT = """import sys
import numpy
from PIL import Image
from skimage import data
Image.fromarray(data.astronaut()).resize((%d, %d), Image.BICUBIC).save(sys.argv[1])
"""


def png_jobs(bmconv, decode):
    """PNG packing against libspng's bare decode and the peers, and PNG
    writing against the peers, on a photo; both on all cores and on two."""
    python = pillow_python()
    if not python or subprocess.run([python, "-c", PHOTO_SCRIPT % (SIZE, SIZE), "PHOTO.PNG"],
                                    capture_output=True).returncode != 0:
        print("(PNG jobs left out: Pillow and python3-skimage are needed for the photo)")
        print()
        return
    peers = os.environ.get("PEERS", "1") != "0"
    magick, vips = tool("magick", "convert-im6.q16", "convert"), tool("vips")
    pillow = "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2])"
    run([bmconv, "PHOTO.MBM", "PHOTO.PNG"], "PHOTO.MBM")
    run([bmconv, "/u", "PHOTO.MBM", "PHOTO.BMP"], "PHOTO.BMP")
    if vips:
        run([vips, "copy", "PHOTO.BMP", "PHOTO.v"], "PHOTO.v")

    def peer_set(source, output):
        commands = {}
        if magick:
            commands["ImageMagick"] = ([magick, source, output], output)
        commands["Pillow"] = ([python, "-c", pillow, source, output], output)
        if vips:
            commands["libvips"] = ([vips, "copy", source, output], output)
        return commands

    packing = []
    for switch in ["", "/c8", "/c4"]:
        commands = {"decode": ([decode, "PHOTO.PNG"], None),
                    "BMCONV": ([bmconv, "OUT.MBM", switch + "PHOTO.PNG"], "OUT.MBM")}
        packing.append(("PNG -> MBM " + (switch or "(no switch)"), commands))
    writing = {"BMCONV": ([bmconv, "/u", "PHOTO.MBM", "OUT.PNG"], "OUT.PNG")}
    peers_packing = peer_set("PHOTO.PNG", "PEER.BMP")
    peers_packing["libvips"] = ([vips, "copy", "PHOTO.PNG", "PEER.v"], "PEER.v") if vips else None
    peers_writing = peer_set("PHOTO.BMP", "PEER.PNG")
    if vips:
        peers_writing["libvips"] = ([vips, "copy", "PHOTO.v", "PEER.PNG"], "PEER.PNG")
    peers_packing = {k: v for k, v in peers_packing.items() if v}

    all_cpus = os.sched_getaffinity(0)
    results = {}
    for name in ("all cores", "2 cores"):
        if name == "2 cores" and not pin_two_cores():
            break
        for label, commands in packing + [("MBM -> PNG", writing)]:
            results[(name, label)] = interleaved(commands, RUNS)
    os.sched_setaffinity(0, all_cpus)
    peer_results = {}
    if peers:
        peer_results["pack"] = interleaved(peers_packing, PEER_RUNS)
        peer_results["write"] = interleaved(peers_writing, PEER_RUNS)

    def ms(samples):
        return median(samples, 0) * 1000

    print("## %d x %d photo as PNG (%d bytes, Pillow's default): PNG -> MBM, ms, median of %d runs"
          % (SIZE, SIZE, os.path.getsize("PHOTO.PNG"), RUNS))
    print()
    names = [n for n in ("all cores", "2 cores") if (n, "MBM -> PNG") in results]
    print("| job |" + "".join(" decode ms (%s) | BMCONV ms | ratio to decode |" % n for n in names) +
          " BMCONV peak MiB |")
    print("|---|" + "---:|---:|---:|" * len(names) + "---:|")
    for label, commands in packing:
        line = "| %s |" % label
        for n in names:
            r = results[(n, label)]
            line += " %.0f | %.0f | %.2f |" % (ms(r["decode"]), ms(r["BMCONV"]),
                                                median(r["BMCONV"], 0) / median(r["decode"], 0))
        peak = peak_mib(*commands["BMCONV"])
        print(line + (" %.1f |" % peak if peak is not None else " – |"))
    print()
    if peer_results:
        fastest = min(ms(r) for r in peer_results["pack"].values())
        best = ms(results[("all cores", "PNG -> MBM (no switch)")]["BMCONV"])
        print("Peers reading the PNG and writing a BMP (libvips: its own .v), ms, all cores: " +
              ", ".join("%s %.0f" % (k, ms(r)) for k, r in peer_results["pack"].items()) +
              "; BMCONV (no switch) / fastest: %.2f" % (best / fastest))
        print()

    raw = SIZE * SIZE * 3
    print("## MBM -> PNG of that photo (24 bits), ms and file size")
    print()
    print("| writer | ms (all cores) | ms (2 cores) | % of raw size | size / Pillow's |")
    print("|---|---:|---:|---:|---:|")
    run(*writing["BMCONV"])
    sizes = {"BMCONV": os.path.getsize("OUT.PNG")}
    for key, (argv, output) in peers_writing.items():
        if key in peer_results.get("write", {}):
            run(argv, output)
            sizes[key] = os.path.getsize(output)
    pillow_size = sizes.get("Pillow")
    rows = [("BMCONV", results[("all cores", "MBM -> PNG")]["BMCONV"],
             results.get(("2 cores", "MBM -> PNG"), {}).get("BMCONV"))]
    rows += [(k, r, None) for k, r in peer_results.get("write", {}).items()]
    for key, all_cores, two in rows:
        print("| %s | %.0f | %s | %.1f | %s |" % (
            key, ms(all_cores), "%.0f" % ms(two) if two else "–", 100.0 * sizes[key] / raw,
            "%.3f" % (sizes[key] / pillow_size) if pillow_size else "–"))
    if peer_results:
        fastest = min(ms(r) for r in peer_results["write"].values())
        print()
        print("BMCONV / fastest peer: %.2f" % (ms(results[("all cores", "MBM -> PNG")]["BMCONV"]) /
                                               fastest))
    print()


def main():
    bmconv, tintlo, least, decode = (os.path.abspath(p) for p in sys.argv[1:5])
    print("Machine: " + machine())
    print()
    if os.environ.get("PNG", "1") != "0":
        png_jobs(bmconv, decode)
    if os.environ.get("BMP", "1") == "0":
        return
    make_bmp("PIC.BMP", SIZE, SIZE)
    make_bmp32("PIC32.BMP", "PIC.BMP")
    make_palette_images()
    if not make_photo("DITHER.BMP"):
        print("(No photo: the --dither jobs need Pillow and scikit-image.)")
        print()
    for name in ("PIC.BMP", "DITHER.BMP"):
        if os.path.exists(name):
            with open(name, "rb") as f:
                while f.read(1 << 20):
                    pass

    all_cpus = os.sched_getaffinity(0)
    tables = {}
    for name in ("all cores", "2 cores"):
        if name == "2 cores" and not pin_two_cores():
            break
        jobs = big_jobs(bmconv, name == "all cores")
        tables[name] = [(label, interleaved(commands, RUNS)) for label, commands in jobs]
    os.sched_setaffinity(0, all_cpus)

    print("## %d x %d 24-bit BMP (%d bytes): time as a ratio to cp's, median of %d runs"
          % (SIZE, SIZE, os.path.getsize("PIC.BMP"), RUNS))
    print()
    header = "| job |"
    rule = "|---|"
    for name in tables:
        peers = PEER_NAMES if name == "all cores" else []
        header += " cp ms (%s) | BMCONV |%s" % (name, "".join(" %s |" % p for p in peers))
        rule += "---:|---:|" + "---:|" * len(peers)
    header += " BMCONV peak MiB |"
    rule += "---:|"
    print(header)
    print(rule)
    for i, (label, _) in enumerate(jobs):
        line = "| %s |" % label
        for name in tables:
            results = tables[name][i][1]
            line += " %.1f | %s |" % (median(results["cp"], 0) * 1000, ratio(results, "BMCONV"))
            if name == "all cores":
                line += "".join(" %s |" % ratio(results, peer) for peer in PEER_NAMES)
        peak = peak_mib(*jobs[i][1]["BMCONV"])
        print(line + (" %.1f |" % peak if peak is not None else " – |"))
    print()

    compress_figures(bmconv, all_cpus)
    small_figures(bmconv, tintlo, least, all_cpus)
    if os.environ.get("LARGE", "1") != "0":
        large_memory(bmconv)


def compress_figures(bmconv, all_cpus):
    """Packing with --compress against packing the same without it."""
    make_flat_bmp("FLAT.BMP", SIZE, SIZE)
    print("## --compress: packing time against packing without it, 4096 x 4096, median of %d runs"
          % RUNS)
    print()
    print("| picture | switch | cores | without ms | --compress ms | ratio |")
    print("|---|---|---|---:|---:|---:|")
    for name in ("all cores", "2 cores"):
        if name == "2 cores" and not pin_two_cores():
            break
        for picture, label in (("PIC.BMP", "many colours"), ("FLAT.BMP", "flat areas")):
            for switch in [""] + SWITCHES:
                results = interleaved({
                    "without": ([bmconv, "OUT.MBM", switch + picture], "OUT.MBM"),
                    "compress": ([bmconv, "--compress", "OUTC.MBM", switch + picture], "OUTC.MBM"),
                }, RUNS)
                a, b = median(results["without"], 0), median(results["compress"], 0)
                print("| %s | %s | %s | %.1f | %.1f | %.2f |" % (label, switch or "none", name,
                                                             a * 1000, b * 1000, b / a))
    os.sched_setaffinity(0, all_cpus)
    print()


def small_figures(bmconv, tintlo, least, all_cpus):
    cp = shutil.which("cp")
    make_bmp("SMALL.BMP", 32, 32)
    print("## 32 x 32 picture: CPU time (user + system) of one call, median of %d runs"
          % SMALL_RUNS)
    print()
    print("| job | BMCONV ms | cp ms | ratio |")
    print("|---|---:|---:|---:|")
    jobs = [("pack " + (s or "(no switch)"), [bmconv, "SMALL.MBM", s + "SMALL.BMP"], "SMALL.MBM")
            for s in [""] + SWITCHES]
    run([bmconv, "SMALLU.MBM", "SMALL.BMP"], "SMALLU.MBM")
    jobs.append(("unpack /c24", [bmconv, "/u", "SMALLU.MBM", "SMALLU.BMP"], "SMALLU.BMP"))
    for label, argv, output in jobs:
        results = interleaved({"cp": ([cp, "SMALL.BMP", "COPY.BMP"], "COPY.BMP"),
                               "BMCONV": (argv, output)}, SMALL_RUNS)
        b, c = median(results["BMCONV"], 1), median(results["cp"], 1)
        print("| %s | %.2f | %.2f | %.2f |" % (label, b * 1000, c * 1000, b / c))
    print()

    # TINTLO against the least front end, both running the same BMCONV
    # through /bin/sh on a 32 x 32 picture named in lower case.
    os.makedirs("front", exist_ok=True)
    os.chdir("front")
    shutil.copy("../SMALL.BMP", "pic.bmp")
    os.environ["PATH"] = os.path.dirname(bmconv) + os.pathsep + os.environ["PATH"]
    print("## `TINTLO pic.bmp` (32 x 32) against a static C front end doing the least, "
          "wall time, median of %d runs" % SMALL_RUNS)
    print()
    print("| cores | TINTLO ms | least ms | ratio |")
    print("|---|---:|---:|---:|")
    commands = {"least": ([least, "pic.bmp"], "PIC.MBM"), "TINTLO": ([tintlo, "pic.bmp"], "PIC.MBM")}
    for name in ("all cores", "2 cores"):
        if name == "2 cores" and not pin_two_cores():
            break
        results = interleaved(commands, SMALL_RUNS)
        t, m = median(results["TINTLO"], 0), median(results["least"], 0)
        print("| %s | %.2f | %.2f | %.3f |" % (name, t * 1000, m * 1000, t / m))
    os.sched_setaffinity(0, all_cpus)
    os.chdir("..")
    print()


def large_memory(bmconv):
    if not os.path.exists("/usr/bin/time"):
        return
    make_bmp("LARGE.BMP", 16384, 4096)
    print("## 16384 x 4096 24-bit BMP: peak resident size of one BMCONV call")
    print()
    print("| job | peak MiB |")
    print("|---|---:|")
    for switch in ["", "/c4", "/8", "/c32", "--dither /c4", "--dither /c8", "--dither /c16"]:
        words = switch.split()
        argv = [bmconv] + words[:-1] + ["LARGE.MBM", (words[-1] if words else "") + "LARGE.BMP"]
        peak = peak_mib(argv, "LARGE.MBM")
        print("| pack %s | %.1f |" % (switch or "(no switch)", peak))
    run([bmconv, "LARGE.MBM", "LARGE.BMP"], "LARGE.MBM")
    peak = peak_mib([bmconv, "/u", "LARGE.MBM", "BACK.BMP"], "BACK.BMP")
    print("| unpack /c24 | %.1f |" % peak)
    print()


if __name__ == "__main__":
    main()
