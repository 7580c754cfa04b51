"""Times WebP and TIFF packing against the libraries' bare decodes and the
peers; bench/webp-tiff.sh builds what it needs and calls this.

    python3 bench/webp_tiff.py BMCONV WEBP_DECODE TIFF_DECODE

- a 4096 x 4096 photo (scikit-image's astronaut scaled up) saved by Pillow as
  WebP at quality 90 and as TIFF in LZW strips, each packed under no switch,
  /c8 and /c4, against libwebp's and libtiff's bare decodes of it
  (bench/webp_decode.c, bench/tiff_decode.c), on all cores and pinned to
  CPUs 0 and 1; and the peers (ImageMagick, Pillow, libvips) converting each
  to a BMP file;
- BMCONV's peak resident size for 8192 x 8192 pictures: the LZW strip TIFF,
  and the WebP.
Commands run interleaved, RUNS times each (default 9), the peers PEER_RUNS
times (default 3); medians are compared.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402
from measure import interleaved, median, peak_mib, pin_two_cores, tool  # noqa: E402

measure.PEER_NAMES = ["ImageMagick", "Pillow", "libvips"]
RUNS = int(os.environ.get("RUNS", "9"))
measure.PEER_RUNS = int(os.environ.get("PEER_RUNS", "3"))

FILES_SCRIPT = """import sys
from PIL import Image
from skimage import data
photo = Image.fromarray(data.astronaut())
four = photo.resize((4096, 4096), Image.BICUBIC)
four.save("PHOTO.WEBP", quality=90)
four.save("PHOTO.TIF", compression="tiff_lzw")
big = photo.resize((8192, 8192), Image.BICUBIC)
big.save("BIG.TIF", compression="tiff_lzw")
big.save("BIG.WEBP", quality=90)
"""


def ms(samples):
    return median(samples, 0) * 1000


def main():
    bmconv, webp_decode, tiff_decode = sys.argv[1:4]
    python = measure.pillow_python()
    if not python or subprocess.run([python, "-c", FILES_SCRIPT]).returncode != 0:
        sys.exit("webp_tiff.py: Pillow and python3-skimage are needed for the pictures")
    magick, vips = tool("magick", "convert-im6.q16", "convert"), tool("vips")
    pillow = "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2])"

    jobs = []
    for kind, source, decode in (("WebP", "PHOTO.WEBP", webp_decode),
                                 ("TIFF", "PHOTO.TIF", tiff_decode)):
        for switch in ["", "/c8", "/c4"]:
            jobs.append(("%s -> MBM %s" % (kind, switch or "(no switch)"), {
                "decode": ([decode, source], None),
                "BMCONV": ([bmconv, "OUT.MBM", switch + source], "OUT.MBM")}))
    all_cpus = os.sched_getaffinity(0)
    results = {}
    for name in ("all cores", "2 cores"):
        if name == "2 cores" and not pin_two_cores():
            break
        for label, commands in jobs:
            results[(name, label)] = interleaved(commands, RUNS)
    os.sched_setaffinity(0, all_cpus)
    peer_results = {}
    for source in ("PHOTO.WEBP", "PHOTO.TIF"):
        peers = {"BMCONV": ([bmconv, "OUT.MBM", source], "OUT.MBM")}
        if magick:
            peers["ImageMagick"] = ([magick, source, "PEER.BMP"], "PEER.BMP")
        peers["Pillow"] = ([python, "-c", pillow, source, "PEER.BMP"], "PEER.BMP")
        if vips:
            peers["libvips"] = ([vips, "copy", source, "PEER.BMP"], "PEER.BMP")
        peer_results[source] = interleaved(peers, measure.PEER_RUNS)

    print("Machine: %s" % measure.machine())
    print()
    print("## WebP and TIFF packing against the libraries' bare decodes, ms, median of %d runs"
          % RUNS)
    print()
    print("4096 x 4096 photo saved by Pillow as WebP at quality 90 (%d bytes) and as TIFF "
          "in LZW strips (%d bytes)." % (os.path.getsize("PHOTO.WEBP"),
                                         os.path.getsize("PHOTO.TIF")))
    print()
    names = [n for n in ("all cores", "2 cores") if (n, jobs[0][0]) in results]
    print("| job |" + "".join(" decode (%s) | BMCONV | ratio |" % n for n in names))
    print("|---|" + "---:|---:|---:|" * len(names))
    for label, _ in jobs:
        line = "| %s |" % label
        for n in names:
            r = results[(n, label)]
            line += " %.0f | %.0f | %.2f |" % (ms(r["decode"]), ms(r["BMCONV"]),
                                                median(r["BMCONV"], 0) / median(r["decode"], 0))
        print(line)
    for source, kind in (("PHOTO.WEBP", "WebP"), ("PHOTO.TIF", "TIFF")):
        print()
        print("## The %s photo to one file, all cores, ms, median of %d runs"
              % (kind, measure.PEER_RUNS))
        print()
        print("| program | ms | ratio to BMCONV |")
        print("|---|---:|---:|")
        base = ms(peer_results[source]["BMCONV"])
        for name, samples in peer_results[source].items():
            print("| %s | %.0f | %.2f |" % (
                "BMCONV (%s -> MBM)" % kind if name == "BMCONV" else name + " (%s -> BMP)" % kind,
                ms(samples), ms(samples) / base))
    print()
    print("## BMCONV's peak resident size, MiB")
    print()
    print("| source | peak MiB |")
    print("|---|---:|")
    for label, source in (("8192 x 8192 TIFF, LZW strips", "BIG.TIF"),
                          ("8192 x 8192 WebP, quality 90", "BIG.WEBP")):
        peak = peak_mib([bmconv, "OUT.MBM", source], "OUT.MBM")
        print("| %s | %s |" % (label, "–" if peak is None else "%.1f" % peak))


if __name__ == "__main__":
    main()
