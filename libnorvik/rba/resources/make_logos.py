#!/usr/bin/env python3
"""Writes the idle-screen logos (logos/*) the driver uploads as VNAD.PNG: the word mark VANTREL
drawn with a 5x7 pixel font, centred, in the five kinds of picture the terminal families take:
  vnad_128x64.png   128x64, black and white, 8-bit RGBA
  vnad_128x64.bmp   128x64, 1 bit per pixel
  vnad_320x240.png  320x240, 8-bit RGBA
  vnad_640x480.png  640x480, 8-bit RGB
  vnad_800x480.png  800x480, 8-bit RGB

Standard library only. Run it from this folder; the pictures are committed as written.
"""

import os
import struct
import zlib

WORD = "VANTREL"
FONT = {  # 5 columns x 7 rows, "#" set
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
}

INK = (0x1F, 0x3A, 0x5F)      # the word mark on colour pictures
PAPER = (0xFF, 0xFF, 0xFF)
BAND = (0x2E, 0x8B, 0x57)     # a line under the word on colour pictures


def mask(width, height):
    """True where the word mark (and, for colour, its underline) is drawn."""
    cols = len(WORD) * 6 - 1
    scale = max(1, min(width * 8 // 10 // cols, height // 2 // 7))
    left = (width - cols * scale) // 2
    top = (height - 7 * scale) // 2
    ink = [[False] * width for _ in range(height)]
    for i, letter in enumerate(WORD):
        for row, bits in enumerate(FONT[letter]):
            for col, bit in enumerate(bits):
                if bit != "#":
                    continue
                for y in range(top + row * scale, top + (row + 1) * scale):
                    for x in range(left + (i * 6 + col) * scale, left + (i * 6 + col + 1) * scale):
                        ink[y][x] = True
    underline = (top + 8 * scale, max(1, scale // 2), left, cols * scale)
    return ink, underline


def pixels(width, height, colour):
    ink, (uy, uh, ux, uw) = mask(width, height)
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if ink[y][x]:
                row.append(INK if colour else (0, 0, 0))
            elif colour and uy <= y < uy + uh and ux <= x < ux + uw:
                row.append(BAND)
            else:
                row.append(PAPER)
        rows.append(row)
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, colour, alpha):
    raw = bytearray()
    for row in pixels(width, height, colour):
        raw.append(0)  # filter: none
        for r, g, b in row:
            raw += bytes((r, g, b, 0xFF)) if alpha else bytes((r, g, b))
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def bmp(width, height):
    stride = (width + 31) // 32 * 4
    data = bytearray()
    for row in reversed(pixels(width, height, False)):  # bottom-up
        line = bytearray(stride)
        for x, px in enumerate(row):
            if px != (0, 0, 0):
                line[x // 8] |= 0x80 >> (x % 8)  # index 1: white
        data += line
    palette = bytes((0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0))
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 1, 0, len(data), 2835, 2835, 2, 2)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + palette + bytes(data)


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logos")
    os.makedirs(folder, exist_ok=True)
    pictures = {
        "vnad_128x64.png": png(128, 64, False, True),
        "vnad_128x64.bmp": bmp(128, 64),
        "vnad_320x240.png": png(320, 240, True, True),
        "vnad_640x480.png": png(640, 480, True, False),
        "vnad_800x480.png": png(800, 480, True, False),
    }
    for name, data in pictures.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
