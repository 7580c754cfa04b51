"""What the benchmarks of the picture sources share (bench/jpeg_gif.py,
bench/webp_tiff.py): packing against a library's bare decode on all cores and
on two, the peers converting the same file to BMP, and BMCONV's peak
resident size, each printed as a Markdown table."""

import os

import measure
from measure import interleaved, median, peak_mib, pin_two_cores, tool

measure.PEER_NAMES = ["ImageMagick", "Pillow", "libvips"]
RUNS = int(os.environ.get("RUNS", "9"))
measure.PEER_RUNS = int(os.environ.get("PEER_RUNS", "3"))

PILLOW_TO_BMP = "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2])"


def ms(samples):
    return median(samples, 0) * 1000


def decode_job(label, bmconv, decode, source, switch=""):
    """A job that packs SOURCE under SWITCH against DECODE's bare decode of it."""
    return (label, {"decode": ([decode, source], None),
                    "BMCONV": ([bmconv, "OUT.MBM", switch + source], "OUT.MBM")})


def switch_jobs(kind, bmconv, decode, source):
    """SOURCE packed under no switch, /c8 and /c4."""
    return [decode_job("%s -> MBM %s" % (kind, switch or "(no switch)"), bmconv, decode,
                       source, switch) for switch in ["", "/c8", "/c4"]]


def time_decode_jobs(jobs):
    """Each job interleaved RUNS times on all cores, then pinned to two."""
    all_cpus = os.sched_getaffinity(0)
    results = {}
    for name in ("all cores", "2 cores"):
        if name == "2 cores" and not pin_two_cores():
            break
        for label, commands in jobs:
            results[(name, label)] = interleaved(commands, RUNS)
    os.sched_setaffinity(0, all_cpus)
    return results


def time_peers(bmconv, python, source):
    """BMCONV packing SOURCE against the peers converting it to a BMP file."""
    magick, vips = tool("magick", "convert-im6.q16", "convert"), tool("vips")
    peers = {"BMCONV": ([bmconv, "OUT.MBM", source], "OUT.MBM")}
    if magick:
        peers["ImageMagick"] = ([magick, source, "PEER.BMP"], "PEER.BMP")
    peers["Pillow"] = ([python, "-c", PILLOW_TO_BMP, source, "PEER.BMP"], "PEER.BMP")
    if vips:
        peers["libvips"] = ([vips, "copy", source, "PEER.BMP"], "PEER.BMP")
    return interleaved(peers, measure.PEER_RUNS)


def print_decode_table(jobs, results):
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


def print_peer_table(title, kind, samples):
    print()
    print("## %s, all cores, ms, median of %d runs" % (title, measure.PEER_RUNS))
    print()
    print("| program | ms | ratio to BMCONV |")
    print("|---|---:|---:|")
    base = ms(samples["BMCONV"])
    for name, times in samples.items():
        print("| %s | %.0f | %.2f |" % (
            "BMCONV (%s -> MBM)" % kind if name == "BMCONV" else name + " (%s -> BMP)" % kind,
            ms(times), ms(times) / base))


def print_peaks(bmconv, sources):
    """BMCONV's peak resident size packing each (label, file) of SOURCES."""
    print()
    print("## BMCONV's peak resident size, MiB")
    print()
    print("| source | peak MiB |")
    print("|---|---:|")
    for label, source in sources:
        peak = peak_mib([bmconv, "OUT.MBM", source], "OUT.MBM")
        print("| %s | %s |" % (label, "–" if peak is None else "%.1f" % peak))
