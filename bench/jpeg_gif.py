"""Times JPEG and GIF packing against the libraries' bare decodes and the
peers; bench/jpeg-gif.sh builds what it needs and calls this.

    python3 bench/jpeg_gif.py BMCONV JPEG_DECODE GIF_DECODE

- a 4096 x 4096 photo (scikit-image's astronaut scaled up) saved by Pillow at
  quality 90 (4:2:0), packed under no switch, /c8 and /c4, against
  libjpeg-turbo's bare decode of it (bench/jpeg_decode.c), on all cores and
  pinned to CPUs 0 and 1; and the peers (ImageMagick, Pillow, libvips)
  converting it to a BMP file;
- a 640 x 480 GIF animation of 50 frames (the photo panned, each frame with a
  palette of its own) packed against giflib's bare decode and compositing
  (bench/gif_decode.c);
- BMCONV's peak resident size for an 8192 x 8192 baseline JPEG, the same
  progressive, and the animation.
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
photo.resize((4096, 4096), Image.BICUBIC).save("PHOTO.JPG", quality=90)
big = photo.resize((8192, 8192), Image.BICUBIC)
big.save("BIG.JPG", quality=90)
big.save("PROGRESSIVE.JPG", quality=90, progressive=True)
wide = photo.resize((1280, 960), Image.BICUBIC)
frames = [wide.crop((k * 12, k * 9, k * 12 + 640, k * 9 + 480)).quantize(256)
          for k in range(50)]
frames[0].save("ANIMATION.GIF", save_all=True, append_images=frames[1:], duration=40,
               loop=0, optimize=False)
"""


def ms(samples):
    return median(samples, 0) * 1000


def main():
    bmconv, jpeg_decode, gif_decode = sys.argv[1:4]
    python = measure.pillow_python()
    if not python or subprocess.run([python, "-c", FILES_SCRIPT]).returncode != 0:
        sys.exit("jpeg_gif.py: Pillow and python3-skimage are needed for the pictures")
    magick, vips = tool("magick", "convert-im6.q16", "convert"), tool("vips")
    pillow = "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2])"

    jobs = []
    for switch in ["", "/c8", "/c4"]:
        jobs.append(("JPEG -> MBM " + (switch or "(no switch)"), {
            "decode": ([jpeg_decode, "PHOTO.JPG"], None),
            "BMCONV": ([bmconv, "OUT.MBM", switch + "PHOTO.JPG"], "OUT.MBM")}))
    jobs.append(("GIF -> MBM (no switch)", {
        "decode": ([gif_decode, "ANIMATION.GIF"], None),
        "BMCONV": ([bmconv, "OUT.MBM", "ANIMATION.GIF"], "OUT.MBM")}))
    all_cpus = os.sched_getaffinity(0)
    results = {}
    for name in ("all cores", "2 cores"):
        if name == "2 cores" and not pin_two_cores():
            break
        for label, commands in jobs:
            results[(name, label)] = interleaved(commands, RUNS)
    os.sched_setaffinity(0, all_cpus)
    peers = {"BMCONV": ([bmconv, "OUT.MBM", "PHOTO.JPG"], "OUT.MBM")}
    if magick:
        peers["ImageMagick"] = ([magick, "PHOTO.JPG", "PEER.BMP"], "PEER.BMP")
    peers["Pillow"] = ([python, "-c", pillow, "PHOTO.JPG", "PEER.BMP"], "PEER.BMP")
    if vips:
        peers["libvips"] = ([vips, "copy", "PHOTO.JPG", "PEER.BMP"], "PEER.BMP")
    peer_results = interleaved(peers, measure.PEER_RUNS)

    print("Machine: %s" % measure.machine())
    print()
    print("## JPEG and GIF packing against the libraries' bare decodes, ms, median of %d runs"
          % RUNS)
    print()
    print("4096 x 4096 photo saved by Pillow at quality 90 (4:2:0, %d bytes); "
          "640 x 480 GIF of 50 frames (%d bytes)." % (os.path.getsize("PHOTO.JPG"),
                                                       os.path.getsize("ANIMATION.GIF")))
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
    print()
    print("## The photo to one file, all cores, ms, median of %d runs" % measure.PEER_RUNS)
    print()
    print("| program | ms | ratio to BMCONV |")
    print("|---|---:|---:|")
    base = ms(peer_results["BMCONV"])
    for name, samples in peer_results.items():
        print("| %s | %.0f | %.2f |" % (
            "BMCONV (JPEG -> MBM)" if name == "BMCONV" else name + " (JPEG -> BMP)",
            ms(samples), ms(samples) / base))
    print()
    print("## BMCONV's peak resident size, MiB")
    print()
    print("| source | peak MiB |")
    print("|---|---:|")
    for label, source in (("8192 x 8192 baseline JPEG", "BIG.JPG"),
                          ("8192 x 8192 progressive JPEG", "PROGRESSIVE.JPG"),
                          ("640 x 480 GIF, 50 frames", "ANIMATION.GIF")):
        peak = peak_mib([bmconv, "OUT.MBM", source], "OUT.MBM")
        print("| %s | %s |" % (label, "–" if peak is None else "%.1f" % peak))


if __name__ == "__main__":
    main()
