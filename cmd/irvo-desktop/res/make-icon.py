#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico file.

The icon is a white shield on a rounded blue square. Small sizes are stored
as 32-bit bitmaps (what every Windows version reads), the 256-pixel size as
PNG, which is how Windows keeps the large size compact. Only the standard
library is needed, so the file can be redrawn on any build machine:

    python3 make-icon.py irvo-desktop.ico

It also draws the tray's three state icons and writes them as a C++ source
of icon images (the 32-bit bitmaps that CreateIconFromResourceEx takes):

    python3 make-icon.py --tray-states icons.cpp

Each state differs in shape as well as in colour, so that it reads without
colour too: "protected" is the filled shield with a check mark cut out,
"blocked" the filled shield with a cross cut out, "off" only the shield's
outline, struck through, with no square behind it.
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
SUPERSAMPLE = 4
BLUE_TOP = (0x1f, 0x5f, 0xd6)
BLUE_BOTTOM = (0x0b, 0x2f, 0x7a)
WHITE = (0xff, 0xff, 0xff)


def inside_rounded_square(x, y):
    """x, y in 0..1; a square with corners rounded by a fifth of its side."""
    r = 0.2
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_shield(x, y):
    """A shield: flat top, straight sides, sides curving to a point below."""
    left, right, top, waist, tip = 0.26, 0.74, 0.2, 0.52, 0.84
    if y < top or y > tip:
        return False
    if y <= waist:
        return left <= x <= right
    # Below the waist each side follows a quarter ellipse down to the tip.
    t = (y - waist) / (tip - waist)
    half = (right - left) / 2 * (1 - t * t) ** 0.5
    return abs(x - 0.5) <= half


def average(size, px, py, colour_at):
    """Colour and coverage of one pixel, averaged over subsamples; colour_at
    gives a point's colour, or None where the icon is transparent."""
    acc = [0.0, 0.0, 0.0, 0.0]
    n = SUPERSAMPLE
    for sy in range(n):
        for sx in range(n):
            colour = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
            if colour is None:
                continue
            for i in range(3):
                acc[i] += colour[i]
            acc[3] += 1
    if acc[3] == 0:
        return (0, 0, 0, 0)
    cover = acc[3]
    return tuple(round(c / cover) for c in acc[:3]) + (round(255 * cover / (n * n)),)


def program_colour(x, y):
    if not inside_rounded_square(x, y):
        return None
    if inside_shield(x, y):
        return WHITE
    return tuple(round(a + (b - a) * y) for a, b in zip(BLUE_TOP, BLUE_BOTTOM))


def pixel(size, px, py):
    return average(size, px, py, program_colour)


def render(size):
    """Rows top to bottom, each a list of (r, g, b, a)."""
    return [[pixel(size, x, y) for x in range(size)] for y in range(size)]


def bmp_entry(size, rows):
    """A 32-bit DIB as an icon stores it: double height, bottom-up, then an AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all zero: the alpha channel decides
    return header + bytes(pixels) + mask


def png_entry(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = bytearray()
    for row in rows:
        raw.append(0)  # no filter
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


TRAY_SIZES = (16, 20, 24, 32)
GREEN_TOP = (0x2e, 0xa0, 0x4a)
GREEN_BOTTOM = (0x12, 0x5e, 0x28)
RED_TOP = (0xe0, 0x4a, 0x1c)
RED_BOTTOM = (0x96, 0x1c, 0x08)
GREY = (0x8a, 0x8a, 0x8a)


def near_segment(x, y, ax, ay, bx, by, width):
    """Whether x, y lies within width/2 of the segment from a to b."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx - x, ay + t * dy - y
    return px * px + py * py <= (width / 2) ** 2


def check_mark(x, y):
    return near_segment(x, y, 0.36, 0.50, 0.47, 0.62, 0.11) or near_segment(x, y, 0.47, 0.62, 0.66, 0.36, 0.11)


def cross_mark(x, y):
    return near_segment(x, y, 0.38, 0.34, 0.62, 0.62, 0.11) or near_segment(x, y, 0.62, 0.34, 0.38, 0.62, 0.11)


def shield_outline(x, y):
    """The shield's rim: inside it, but not inside a shield shrunk toward its middle."""
    if not inside_shield(x, y):
        return False
    k = 1.45  # how much smaller the hollow is
    return not inside_shield(0.5 + (x - 0.5) * k, 0.52 + (y - 0.52) * k)


def tray_colour(state, x, y):
    """Colour of a point of a state icon, or None where it is transparent."""
    if state == "off":
        if shield_outline(x, y) or near_segment(x, y, 0.2, 0.86, 0.8, 0.16, 0.1):
            return GREY
        return None
    if not inside_rounded_square(x, y):
        return None
    top, bottom = (GREEN_TOP, GREEN_BOTTOM) if state == "protected" else (RED_TOP, RED_BOTTOM)
    background = tuple(round(a + (b - a) * y) for a, b in zip(top, bottom))
    mark = check_mark if state == "protected" else cross_mark
    if inside_shield(x, y) and not mark(x, y):
        return WHITE
    return background


def tray_pixel(state, size, px, py):
    return average(size, px, py, lambda x, y: tray_colour(state, x, y))


def tray_source(states):
    """C++ source with each state's images, smallest first."""
    out = ["// Drawn by cmd/irvo-desktop/res/make-icon.py --tray-states; do not edit.",
           '#include "tray/icons.h"', "", "namespace tray {", "", "namespace {", ""]
    for state in states:
        for size in TRAY_SIZES:
            rows = [[tray_pixel(state, size, x, y) for x in range(size)] for y in range(size)]
            data = bmp_entry(size, rows)
            out.append("const std::uint8_t k_%s_%d[] = {" % (state, size))
            for i in range(0, len(data), 24):
                out.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 24]) + ",")
            out.append("};")
        out.append("const IconImage k_%s[] = {%s};" % (
            state, ", ".join("{%d, k_%s_%d}" % (size, state, size) for size in TRAY_SIZES)))
        out.append("")
    out += ["}  // namespace", "", "std::span<const IconImage> iconImages(Shield s) {", "  switch (s) {"]
    for state in states:
        out += ["    case Shield::%s:" % state.capitalize(), "      return k_%s;" % state]
    out += ["  }", "  return {};", "}", "", "}  // namespace tray", ""]
    return "\n".join(out)


def ico(sizes):
    images = []
    for size in sizes:
        rows = render(size)
        images.append((size, png_entry(size, rows) if size >= 256 else bmp_entry(size, rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return out


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--tray-states":
        with open(sys.argv[2], "w") as f:
            f.write(tray_source(("protected", "blocked", "off")))
        return 0
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make-icon.py OUTPUT.ico | --tray-states OUTPUT.cpp\n")
        return 2
    with open(sys.argv[1], "wb") as f:
        f.write(ico(SIZES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
