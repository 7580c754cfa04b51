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
import source_bench as sb  # noqa: E402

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


def main():
    bmconv, jpeg_decode, gif_decode = sys.argv[1:4]
    python = measure.pillow_python()
    if not python or subprocess.run([python, "-c", FILES_SCRIPT]).returncode != 0:
        sys.exit("jpeg_gif.py: Pillow and python3-skimage are needed for the pictures")
    jobs = sb.switch_jobs("JPEG", bmconv, jpeg_decode, "PHOTO.JPG")
    jobs.append(sb.decode_job("GIF -> MBM (no switch)", bmconv, gif_decode, "ANIMATION.GIF"))
    results = sb.time_decode_jobs(jobs)
    peers = sb.time_peers(bmconv, python, "PHOTO.JPG")

    print("Machine: %s" % measure.machine())
    print()
    print("## JPEG and GIF packing against the libraries' bare decodes, ms, median of %d runs"
          % sb.RUNS)
    print()
    print("4096 x 4096 photo saved by Pillow at quality 90 (4:2:0, %d bytes); "
          "640 x 480 GIF of 50 frames (%d bytes)." % (os.path.getsize("PHOTO.JPG"),
                                                       os.path.getsize("ANIMATION.GIF")))
    print()
    sb.print_decode_table(jobs, results)
    sb.print_peer_table("The photo to one file", "JPEG", peers)
    sb.print_peaks(bmconv, [("8192 x 8192 baseline JPEG", "BIG.JPG"),
                            ("8192 x 8192 progressive JPEG", "PROGRESSIVE.JPG"),
                            ("640 x 480 GIF, 50 frames", "ANIMATION.GIF")])


if __name__ == "__main__":
    main()
