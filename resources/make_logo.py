#!/usr/bin/env python3
"""Draws the VORN DRAVLIN brand mark: vorn_dravlin_logo.png, 1131 x 1172, 8-bit RGBA, and the
desktop icons made of it.

The mark is white on transparent: five rounded bars hanging from one line, their lengths
rising to the middle bar and falling again, so that their lower ends draw a "V" while the bars
read as the level meter of a mix. The windows draw it on a coloured disc at 24 to 48 pixels,
so the shapes are few and thick, and everything stays inside the disc's inscribed circle.

The desktop icon is the mark on that disc, as the window's header shows it, on a transparent
square: icons/hicolor/<size>x<size>/apps/vorn-dravlin.png at the sizes icon themes look for,
and icons/hicolor/scalable/apps/vorn-dravlin.svg.

Pure Python (zlib only), deterministic: running it again writes the same bytes.
Usage: make_logo.py [output.png [icon folder]]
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

# The icon: the window's accent disc (Palette::accent) filling most of the square, and the mark
# fitted into the disc as the window's header fits it (48 of the disc's 62 pixels).
ACCENT = (0x62, 0xC8, 0xDF)
ICON_NAME = "vorn-dravlin"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
DISC_SHARE = 15.0 / 16.0
MARK_SHARE = 48.0 / 62.0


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


def clamped(value):
    return min(max(value, 0.0), 1.0)


def render_icon(size):
    """The mark on its disc, size x size, anti-aliased over one pixel at that size."""
    shapes = bars()
    centre = size / 2.0
    radius = size * DISC_SHARE / 2.0
    scale = size * DISC_SHARE * MARK_SHARE / HEIGHT  # mark units to icon pixels
    rows = []
    for row in range(size):
        y = row + 0.5
        line = bytearray(b"\x00")
        for column in range(size):
            x = column + 0.5
            disc = clamped(0.5 - (math.hypot(x - centre, y - centre) - radius))
            if disc == 0.0:
                line += b"\x00\x00\x00\x00"
                continue
            mark_x, mark_y = CENTRE_X + (x - centre) / scale, CENTRE_Y + (y - centre) / scale
            mark = clamped(0.5 - min(capsule_distance(mark_x, mark_y, shape) for shape in shapes) * scale)
            colour = tuple(round(c + (255 - c) * mark) for c in ACCENT)
            line += bytes(colour + (round(255 * disc),))
        rows.append(bytes(line))
    return b"".join(rows)


def svg_icon():
    """The same icon as a drawing, in the mark's own units."""
    side = HEIGHT / (DISC_SHARE * MARK_SHARE)
    origin_x, origin_y = CENTRE_X - side / 2.0, CENTRE_Y - side / 2.0
    accent = "#%02x%02x%02x" % ACCENT
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="%.1f %.1f %.1f %.1f" width="%.1f" height="%.1f">'
             % (origin_x, origin_y, side, side, side, side),
             '  <circle cx="%.1f" cy="%.1f" r="%.1f" fill="%s"/>' % (CENTRE_X, CENTRE_Y, side * DISC_SHARE / 2.0, accent)]
    for left, top, right, bottom in bars():
        radius = (right - left) / 2.0
        parts.append('  <rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" rx="%.1f" fill="#ffffff"/>'
                     % (left, top, right - left, bottom - top, radius))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels, width=WIDTH, height=HEIGHT):
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    density = struct.pack(">IIB", 2835, 2835, 1)  # 72 dpi, in pixels per metre
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"pHYs", density)
            + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def write_icons(folder):
    for size in ICON_SIZES:
        apps = os.path.join(folder, "hicolor", "%dx%d" % (size, size), "apps")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, ICON_NAME + ".png"), "wb") as f:
            f.write(png(render_icon(size), size, size))
    scalable = os.path.join(folder, "hicolor", "scalable", "apps")
    os.makedirs(scalable, exist_ok=True)
    with open(os.path.join(scalable, ICON_NAME + ".svg"), "w") as f:
        f.write(svg_icon())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "vorn_dravlin_logo.png")
    with open(output, "wb") as f:
        f.write(png(render()))
    write_icons(sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "icons"))


if __name__ == "__main__":
    main()
