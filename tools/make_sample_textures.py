#!/usr/bin/env python3
"""Writes the bundled sample palette: data/textures/*.png (tiny generated images).

Usage: tools/make_sample_textures.py [output directory]   (default: data/textures next to tools/)

Only the Python standard library is used. Every image is a 16 x 16 RGBA PNG drawn from a base
colour and a simple pattern, so the output is deterministic and the files are a few hundred bytes.
blocks.txt and blocks_extra.txt are written by hand and name these files.
"""

import os
import struct
import sys
import zlib

SIZE = 16


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(pixels):
    """pixels: SIZE rows of SIZE (r, g, b, a) tuples."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter type: none
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def shade(colour, amount):
    return tuple(max(0, min(255, c + amount)) for c in colour)


def noise(x, y, seed):
    """Small deterministic value in -16..15."""
    value = (x * 374761393 + y * 668265263 + seed * 2147483647) & 0xFFFFFFFF
    value = ((value ^ (value >> 13)) * 1274126177) & 0xFFFFFFFF
    return (value >> 24) % 32 - 16


def draw(pattern, colour, alpha=255, seed=0, second=None):
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            c = colour
            if pattern == "solid":
                pass
            elif pattern == "noise":
                c = shade(colour, noise(x, y, seed))
            elif pattern == "bricks":
                mortar = y % 4 == 3 or (x + (4 if (y // 4) % 2 else 0)) % 8 == 7
                c = second if mortar else shade(colour, noise(x, y, seed) // 2)
            elif pattern == "planks":
                c = shade(colour, -30) if y % 4 == 3 else shade(colour, noise(x, 0, seed + y // 4) // 2)
            elif pattern == "rings":
                d = max(abs(x * 2 - 15), abs(y * 2 - 15)) // 4
                c = shade(colour, -25 if d % 2 else 0)
            elif pattern == "frame":
                edge = x in (0, SIZE - 1) or y in (0, SIZE - 1)
                c = second if edge else colour
            elif pattern == "stripe":
                c = second if y < 4 else shade(colour, noise(x, y, seed))
            elif pattern == "label":
                band = 6 <= y <= 9
                c = second if band else colour
            elif pattern == "gradient":
                c = shade(colour, y * 4 - 30)
            elif pattern == "face":
                eye = y in (5, 6) and x in (4, 5, 10, 11)
                mouth = y == 11 and 4 <= x <= 11
                c = second if eye or mouth else shade(colour, noise(x, y, seed) // 4)
            row.append((c[0], c[1], c[2], alpha))
        rows.append(row)
    return rows


# file name: (pattern, base colour, alpha, seed, second colour)
TEXTURES = {
    "stone.png": ("noise", (128, 128, 128), 255, 1, None),
    "grass_top.png": ("noise", (72, 160, 56), 255, 2, None),
    "grass_side.png": ("stripe", (134, 96, 67), 255, 3, (72, 160, 56)),
    "dirt.png": ("noise", (134, 96, 67), 255, 4, None),
    "cobblestone.png": ("bricks", (110, 110, 110), 255, 5, (70, 70, 70)),
    "planks.png": ("planks", (176, 136, 80), 255, 6, None),
    "sand.png": ("noise", (219, 207, 163), 255, 7, None),
    "gravel.png": ("noise", (136, 126, 126), 255, 8, None),
    "water -1 -1 0.6 3.png": ("noise", (48, 96, 208), 160, 9, None),
    "glass.png": ("frame", (200, 230, 240), 80, 10, (240, 250, 255)),
    "brick.png": ("bricks", (150, 70, 50), 255, 11, (200, 190, 180)),
    "tnt_side.png": ("label", (200, 40, 30), 255, 12, (240, 240, 240)),
    "tnt_top.png": ("rings", (200, 40, 30), 255, 13, None),
    "sidewalk.png": ("bricks", (190, 190, 180), 255, 14, (150, 150, 140)),
    "leaves.png": ("noise", (40, 120, 40), 220, 15, None),
    "log_side.png": ("planks", (100, 75, 45), 255, 16, None),
    "log_top.png": ("rings", (170, 140, 90), 255, 17, None),
    "lamp.png": ("frame", (250, 230, 140), 255, 18, (120, 100, 60)),
    "bedrock.png": ("noise", (50, 50, 50), 255, 19, None),
    "lava.png": ("noise", (230, 90, 20), 255, 20, None),
    "snow.png": ("noise", (240, 245, 250), 255, 21, None),
    "skin_robot.png": ("face", (160, 170, 190), 255, 22, (30, 30, 40)),
    "skin_explorer.png": ("face", (220, 180, 140), 255, 23, (60, 40, 20)),
    "sky_top.png": ("solid", (110, 160, 230), 255, 24, None),
    "sky_bottom.png": ("solid", (70, 90, 120), 255, 25, None),
    "sky_side.png": ("gradient", (140, 180, 235), 255, 26, None),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "data", "textures")
    os.makedirs(out, exist_ok=True)
    for name, (pattern, colour, alpha, seed, second) in sorted(TEXTURES.items()):
        with open(os.path.join(out, name), "wb") as handle:
            handle.write(png_bytes(draw(pattern, colour, alpha, seed, second)))
    print("wrote %d textures to %s" % (len(TEXTURES), os.path.normpath(out)))


if __name__ == "__main__":
    main()
