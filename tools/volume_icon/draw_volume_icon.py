#!/usr/bin/env python3
"""Draws the built-in volume icon and writes it as an Apple icon file.

The picture is the project's own: a rounded tile in a blue gradient that
stands for the volume, with a white cloud on it. It is drawn at 256 x 256
pixels with 4 x 4 samples per pixel for smooth edges, stored as one PNG
element ("ic08", 256 x 256) inside an icon file:

    "icns"  u32 big-endian length of the whole file
    "ic08"  u32 big-endian length of the element (8 + PNG bytes)  PNG bytes

Only the Python standard library is used (zlib and struct for the PNG).
The output is committed; the build embeds it in the program. Run it again
only to change the picture:

    tools/volume_icon/draw_volume_icon.py [OUTPUT]

OUTPUT defaults to src/vemrafs/mount/volume_icon.icns. The script prints the
number of bytes written.
"""

import math
import os
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4  # per axis and pixel
DEFAULT_OUTPUT = os.path.join(os.path.dirname(__file__), "..", "..", "src", "vemrafs", "mount",
                              "volume_icon.icns")

# Tile: a rounded square with a margin, blue from top to bottom.
TILE_MARGIN = 20
TILE_RADIUS = 44
TOP_COLOUR = (86, 170, 245)
BOTTOM_COLOUR = (24, 92, 196)
EDGE_COLOUR = (16, 64, 150)
EDGE_WIDTH = 3.0

# Cloud: three circles over a rounded base, in pixels of the 256 grid.
CLOUD_CIRCLES = ((98.0, 142.0, 30.0), (136.0, 116.0, 40.0), (170.0, 146.0, 26.0))
CLOUD_BASE = (70.0, 140.0, 196.0, 176.0, 18.0)  # left, top, right, bottom, radius
CLOUD_COLOUR = (255, 255, 255)
SHADOW_OFFSET = 5.0
SHADOW_ALPHA = 0.22


def rounded_rect_distance(x, y, left, top, right, bottom, radius):
    """Signed distance to a rounded rectangle: negative inside."""
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return math.hypot(x - cx, y - cy) - radius


def in_cloud(x, y):
    for cx, cy, r in CLOUD_CIRCLES:
        if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
            return True
    return rounded_rect_distance(x, y, *CLOUD_BASE) <= 0


def sample(x, y):
    """RGBA (floats 0..1 for alpha) of one sample point."""
    far = SIZE - TILE_MARGIN
    d = rounded_rect_distance(x, y, TILE_MARGIN, TILE_MARGIN, far, far, TILE_RADIUS)
    if d > 0:
        return (0.0, 0.0, 0.0, 0.0)
    if d > -EDGE_WIDTH:
        return (*EDGE_COLOUR, 1.0)
    if in_cloud(x, y):
        return (*CLOUD_COLOUR, 1.0)
    t = (y - TILE_MARGIN) / (far - TILE_MARGIN)
    colour = [a + (b - a) * t for a, b in zip(TOP_COLOUR, BOTTOM_COLOUR)]
    if in_cloud(x - SHADOW_OFFSET, y - SHADOW_OFFSET):
        colour = [c * (1.0 - SHADOW_ALPHA) for c in colour]
    return (*colour, 1.0)


def draw():
    """Rows of RGBA bytes, alpha-weighted averages of the samples."""
    rows = []
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    sr, sg, sb, sa = sample(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    r += sr * sa
                    g += sg * sa
                    b += sb * sa
                    a += sa
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / SAMPLES ** 2)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rows):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 per row
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def encode_icns(png):
    element = b"ic08" + struct.pack(">I", 8 + len(png)) + png
    return b"icns" + struct.pack(">I", 8 + len(element)) + element


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUTPUT
    data = encode_icns(encode_png(draw()))
    with open(output, "wb") as f:
        f.write(data)
    print(len(data))


if __name__ == "__main__":
    main()
