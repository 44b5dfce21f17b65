#!/usr/bin/env python3
"""Gives VNMSDCLESS.XML the CRC-32 the driver compares terminals' files with (0x698BA27C).

The file ends with the comment "<!-- checksum filler: XXXXXXXX -->": this script rewrites its
eight characters so that the CRC-32 (zlib's) of the whole file is the wanted one. Each filler
character is 0x40 plus five free bits ("@", "A".."Z", "[", "\\", "]", "^", "_"), so the comment
stays valid; CRC-32 is affine over GF(2), so the 40 free bits are found by Gaussian elimination.
Line ends are made CR LF first. Run it from this folder after editing the file.
"""

import os
import sys
import zlib

WANTED = 0x698BA27C
MARK = b"<!-- checksum filler: "
RUN = 8


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def solve(data, at):
    """The filler bytes at `at` that give the wanted CRC, or None."""
    base = bytearray(data)
    base[at:at + RUN] = b"\x40" * RUN
    start = crc(bytes(base))
    # Column for each free bit: how flipping it changes the CRC (the length is unchanged).
    columns = []
    for i in range(RUN):
        for bit in range(5):
            flipped = bytearray(base)
            flipped[at + i] ^= 1 << bit
            columns.append(((i, bit), crc(bytes(flipped)) ^ start))
    target = start ^ WANTED
    # Rows of the system: for each CRC bit, which free bits change it, and the bit wanted.
    rows = []
    for r in range(32):
        mask = 0
        for c, (_, effect) in enumerate(columns):
            if effect >> r & 1:
                mask |= 1 << c
        rows.append([mask, target >> r & 1])
    pivots = []
    row = 0
    for c in range(len(columns)):
        pick = next((k for k in range(row, 32) if rows[k][0] >> c & 1), None)
        if pick is None:
            continue
        rows[row], rows[pick] = rows[pick], rows[row]
        for k in range(32):
            if k != row and rows[k][0] >> c & 1:
                rows[k][0] ^= rows[row][0]
                rows[k][1] ^= rows[row][1]
        pivots.append(c)
        row += 1
    if any(mask == 0 and value for mask, value in rows):
        return None
    chosen = 0
    for k, c in enumerate(pivots):
        if rows[k][1]:
            chosen |= 1 << c
    for c, ((i, bit), _) in enumerate(columns):
        if chosen >> c & 1:
            base[at + i] ^= 1 << bit
    return bytes(base)


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "VNMSDCLESS.XML")
    with open(path, "rb") as f:
        data = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    at = data.rfind(MARK)
    if at < 0 or len(data) < at + len(MARK) + RUN:
        sys.exit("no checksum filler comment in " + path)
    at += len(MARK)
    solved = solve(data, at)
    if solved is None or crc(solved) != WANTED:
        sys.exit("no filler gives the CRC")
    with open(path, "wb") as f:
        f.write(solved)
    print("%s: %d bytes, CRC-32 %08X, filler %s" % (path, len(solved), crc(solved), solved[at:at + RUN].decode()))


if __name__ == "__main__":
    main()
