#!/usr/bin/env python3
"""The studio's desktop entry and icon as a desktop meets them: the build's "desktop" install
component put into a prefix of its own, the entry naming its icon by name, and a square icon of
that name at every size of the hicolor theme (and as a drawing): the white mark on the accent
disc, with transparent corners, so that it shows on light and dark panels alike.

Usage: desktop_icon_test.py <cmake> <build folder>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

from display_checks import check, finish, near, run

CMAKE, BUILD = sys.argv[1:3]
ACCENT = (0x62, 0xC8, 0xDF)   # the window's accent, the disc the header draws the mark on
WHITE = (255, 255, 255)
SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def read_rgba(path):
    """The image's size and its pixels as (red, green, blue, alpha), row by row."""
    size = run("/usr/bin/identify", "-format", "%w %h", path, check=True).stdout.split()
    width, height = int(size[0]), int(size[1])
    data = subprocess.run(["/usr/bin/convert", path, "-depth", "8", "rgba:-"], check=True, capture_output=True).stdout
    return width, height, lambda x, y: tuple(data[4 * (y * width + x):4 * (y * width + x) + 4])


def main():
    prefix = tempfile.mkdtemp(prefix="tolv-desktop-")
    try:
        run(CMAKE, "--install", BUILD, "--prefix", prefix, "--component", "desktop", check=True)
        share = os.path.join(prefix, "share")
        entry = open(os.path.join(share, "applications", "vorn-dravlin.desktop")).read().splitlines()
        icons = [line.split("=", 1)[1] for line in entry if line.startswith("Icon=")]
        check(icons == ["vorn-dravlin"], "the desktop entry names its icon by name: %s" % icons)
        name = icons[0] if icons else "vorn-dravlin"
        check(not os.path.exists(os.path.join(share, "pixmaps")), "no unthemed picture besides")

        for size in SIZES:
            path = os.path.join(share, "icons", "hicolor", "%dx%d" % (size, size), "apps", name + ".png")
            if not check(os.path.isfile(path), "a %d-pixel icon in the hicolor theme" % size):
                continue
            width, height, pixel = read_rgba(path)
            check((width, height) == (size, size), "the %d-pixel icon is square at its size: %d x %d" % (size, width, height))
            corners = [pixel(x, y)[3] for x in (0, size - 1) for y in (0, size - 1)]
            check(corners == [0, 0, 0, 0], "%d: transparent corners %s" % (size, corners))
            # Left of the bars, and below the middle bar's end: the opaque disc.
            for x, y in ((size // 10, size // 2), (size // 2, size * 17 // 20)):
                check(near(pixel(x, y), ACCENT + (255,), 12), "%d: the accent disc at (%d, %d): %s" % (size, x, y, pixel(x, y)))
            # The middle of the middle bar: white, at small sizes at least lighter than the disc.
            middle = pixel(size // 2, size // 2)
            if size >= 32:
                check(near(middle, WHITE + (255,), 12), "%d: the mark's middle bar in white: %s" % (size, middle))
            else:
                check(middle[3] == 255 and sum(middle[:3]) > sum(ACCENT) + 120, "%d: the mark shows: %s" % (size, middle))

        drawing = os.path.join(share, "icons", "hicolor", "scalable", "apps", name + ".svg")
        if check(os.path.isfile(drawing), "the icon as a drawing in the hicolor theme"):
            root = ElementTree.parse(drawing).getroot()
            box = [float(v) for v in root.get("viewBox", "0 0 0 0").split()]
            check(root.tag.endswith("svg") and box[2] == box[3] > 0, "a square drawing: %s" % box)
            fills = [element.get("fill") for element in root]
            check(fills[0] == "#62c8df" and fills[1:] == ["#ffffff"] * 5, "the disc, then the mark's five bars: %s" % fills)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
