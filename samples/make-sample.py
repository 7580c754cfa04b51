#!/usr/bin/env python3
"""Draws the bundled sample picture: a 24-bit BMP of a sunset over hills.

Run it to make the picture anew: python3 samples/make-sample.py samples/sunset.bmp
"""
import math
import struct
import sys

WIDTH, HEIGHT = 160, 120


def pixel(x, y):
    # Sky: a gradient from deep blue at the top to orange at the horizon.
    t = y / HEIGHT
    r, g, b = 30 + 225 * t, 40 + 120 * t, 120 - 80 * t
    # The sun, with a soft edge.
    d = math.hypot(x - 110, y - 62)
    if d < 18:
        r, g, b = 255, 230 - d * 2, 90
    # Two rows of hills, the nearer one darker.
    far = 78 + 10 * math.sin(x / 17.0)
    near = 92 + 8 * math.sin(x / 9.0 + 1.3)
    if y > far:
        r, g, b = 60, 120 + (y - far), 60
    if y > near:
        r, g, b = 25, 70 + (y - near) / 2, 35
    return tuple(max(0, min(255, int(round(c)))) for c in (r, g, b))


def main(path):
    row_bytes = (WIDTH * 3 + 3) // 4 * 4
    data = bytearray()
    for y in reversed(range(HEIGHT)):  # BMP rows run bottom-up
        row = bytearray()
        for x in range(WIDTH):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        data += row + bytes(row_bytes - len(row))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(data), 3780, 3780, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "sunset.bmp")
