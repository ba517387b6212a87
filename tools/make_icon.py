#!/usr/bin/env python3
"""Draws the launcher's application icon and writes it as a .ico file.

The picture: a rounded tile in a deep teal-to-blue gradient with a white
arrow coming down into an open tray, the usual sign of "install". Every size
is drawn from the same shapes (supersampled for smooth edges), 32 bits per
pixel with alpha. Each frame is stored as a 32-bit RGBA PNG when that is
smaller than the DIB with its mask (Windows has read PNG frames since Vista),
the 256-pixel frame always.

    python3 tools/make_icon.py src/launcher/app.ico
    python3 tools/make_icon.py installer/ui/favicon.ico 16 32 48   (the page's icon)
    python3 tools/make_icon.py --dib OUTPUT.ico [SIZE ...]   (every frame a DIB)
"""
import struct
import sys
import zlib

SIZES = (256, 128, 64, 48, 32, 16)
SUPERSAMPLE = 4
PNG_ALWAYS_FROM = 256


def inside_rounded_square(x, y, radius):
    # Unit square [0,1]^2 with rounded corners.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_arrow(x, y):
    shaft = 0.43 <= x <= 0.57 and 0.16 <= y <= 0.50
    # Head: a triangle pointing down, tip at y = 0.66.
    head = 0.44 <= y <= 0.66 and abs(x - 0.5) <= (0.66 - y) * 1.05
    return shaft or head


def inside_tray(x, y):
    bottom = 0.72 <= y <= 0.82 and 0.22 <= x <= 0.78
    left = 0.22 <= x <= 0.32 and 0.58 <= y <= 0.82
    right = 0.68 <= x <= 0.78 and 0.58 <= y <= 0.82
    return bottom or left or right


def colour_at(x, y):
    """RGBA (0-255) of one sample of the picture at (x, y) in [0,1]^2."""
    margin = 0.04
    u = (x - margin) / (1 - 2 * margin)
    v = (y - margin) / (1 - 2 * margin)
    if not (0 <= u <= 1 and 0 <= v <= 1) or not inside_rounded_square(u, v, 0.2):
        return (0, 0, 0, 0)
    if inside_arrow(u, v) or inside_tray(u, v):
        return (255, 255, 255, 255)
    t = (u + v) / 2
    top, bottom = (0x12, 0x9C, 0x8F), (0x1F, 0x4E, 0xB4)
    return tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)) + (255,)


def render(size):
    """Rows of RGBA pixels, top row first."""
    n = SUPERSAMPLE
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = colour_at((px + (sx + 0.5) / n) / size,
                                           (py + (sy + 0.5) / n) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3]:
                pixel = tuple(round(c / acc[3]) for c in acc[:3])
            else:
                pixel = (0, 0, 0)
            row.append(pixel + (round(alpha),))
        rows.append(row)
    return rows


def dib(rows):
    size = len(rows)
    # Height counts the colour rows and the mask rows together.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_row)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + colour + bytes(mask)


def png(rows):
    """The frame as a PNG: 8-bit RGBA, no filter, one IDAT chunk."""
    size = len(rows)

    def chunk(kind, payload):
        body = kind + payload
        return struct.pack(">I", len(payload)) + body + struct.pack(
            ">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def frame(rows, dib_only=False):
    """The smaller of the two forms; PNG always for the largest frame."""
    if dib_only:
        return dib(rows)
    as_png = png(rows)
    if len(rows) >= PNG_ALWAYS_FROM:
        return as_png
    as_dib = dib(rows)
    return as_png if len(as_png) < len(as_dib) else as_dib


def icon(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dimension = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32,
                               len(data), offset)
        blobs += data
        offset += len(data)
    return directory + entries + blobs


def main(argv):
    dib_only = argv[1:2] == ["--dib"]
    if dib_only:
        argv = argv[1:]
    if len(argv) < 2 or not all(a.isdigit() and 0 < int(a) <= 256 for a in argv[2:]):
        sys.exit("usage: make_icon.py [--dib] OUTPUT.ico [SIZE ...]")
    images = []
    for size in [int(a) for a in argv[2:]] or SIZES:
        rows = render(size)
        images.append((size, frame(rows, dib_only)))
    with open(argv[1], "wb") as out:
        out.write(icon(images))


if __name__ == "__main__":
    main(sys.argv)
