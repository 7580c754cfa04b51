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
import source_bench as sb  # noqa: E402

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


def main():
    bmconv, webp_decode, tiff_decode = sys.argv[1:4]
    python = measure.pillow_python()
    if not python or subprocess.run([python, "-c", FILES_SCRIPT]).returncode != 0:
        sys.exit("webp_tiff.py: Pillow and python3-skimage are needed for the pictures")
    jobs = (sb.switch_jobs("WebP", bmconv, webp_decode, "PHOTO.WEBP") +
            sb.switch_jobs("TIFF", bmconv, tiff_decode, "PHOTO.TIF"))
    results = sb.time_decode_jobs(jobs)
    peers = {source: sb.time_peers(bmconv, python, source)
             for source in ("PHOTO.WEBP", "PHOTO.TIF")}

    print("Machine: %s" % measure.machine())
    print()
    print("## WebP and TIFF packing against the libraries' bare decodes, ms, median of %d runs"
          % sb.RUNS)
    print()
    print("4096 x 4096 photo saved by Pillow as WebP at quality 90 (%d bytes) and as TIFF "
          "in LZW strips (%d bytes)." % (os.path.getsize("PHOTO.WEBP"),
                                         os.path.getsize("PHOTO.TIF")))
    print()
    sb.print_decode_table(jobs, results)
    for source, kind in (("PHOTO.WEBP", "WebP"), ("PHOTO.TIF", "TIFF")):
        sb.print_peer_table("The %s photo to one file" % kind, kind, peers[source])
    sb.print_peaks(bmconv, [("8192 x 8192 TIFF, LZW strips", "BIG.TIF"),
                            ("8192 x 8192 WebP, quality 90", "BIG.WEBP")])


if __name__ == "__main__":
    main()
