#!/usr/bin/env python3
"""Draws the VORN DRAVLIN brand mark: vorn_dravlin_logo.png, 1131 x 1172, 8-bit RGBA.

The mark is white on transparent: five rounded bars hanging from one line, their lengths
rising to the middle bar and falling again, so that their lower ends draw a "V" while the bars
read as the level meter of a mix. The windows draw it on a coloured disc at 24 to 48 pixels,
so the shapes are few and thick, and everything stays inside the disc's inscribed circle.

Pure Python (zlib only), deterministic: running it again writes the same bytes.
Usage: make_logo.py [output.png]
"""

import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 1131, 1172
CENTRE_X, CENTRE_Y = WIDTH / 2.0, HEIGHT / 2.0

BAR_WIDTH = 156.0
BAR_GAP = 62.0
BAR_TOP = CENTRE_Y - 420.0
BAR_LENGTHS = (290.0, 570.0, 840.0, 570.0, 290.0)


def bars():
    """The bars as (left, top, right, bottom), centred on the image as a group."""
    total = len(BAR_LENGTHS) * BAR_WIDTH + (len(BAR_LENGTHS) - 1) * BAR_GAP
    left = CENTRE_X - total / 2.0
    result = []
    for length in BAR_LENGTHS:
        result.append((left, BAR_TOP, left + BAR_WIDTH, BAR_TOP + length))
        left += BAR_WIDTH + BAR_GAP
    return result


def capsule_distance(x, y, rect):
    """Signed distance from (x, y) to a bar with fully rounded ends (negative inside)."""
    left, top, right, bottom = rect
    radius = (right - left) / 2.0
    cx = left + radius
    # The bar's spine runs between the centres of its two end caps.
    sy = min(max(y, top + radius), bottom - radius)
    return math.hypot(x - cx, y - sy) - radius


def coverage(x, y, shapes):
    """Anti-aliased coverage of the pixel centred at (x, y): one pixel of soft edge."""
    distance = min(capsule_distance(x, y, shape) for shape in shapes)
    return min(max(0.5 - distance, 0.0), 1.0)


def render():
    shapes = bars()
    rows = []
    for row in range(HEIGHT):
        y = row + 0.5
        near = [s for s in shapes if s[1] - 1.0 <= y <= s[3] + 1.0]
        line = bytearray(b"\x00")  # filter type: none
        for column in range(WIDTH):
            x = column + 0.5
            alpha = round(255 * coverage(x, y, near)) if near else 0
            line += bytes((255, 255, 255, alpha)) if alpha else b"\x00\x00\x00\x00"
        rows.append(bytes(line))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels):
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    density = struct.pack(">IIB", 2835, 2835, 1)  # 72 dpi, in pixels per metre
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"pHYs", density)
            + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "vorn_dravlin_logo.png")
    with open(output, "wb") as f:
        f.write(png(render()))


if __name__ == "__main__":
    main()
