#!/usr/bin/env python3
"""Draws Tolvi's window icon (Tolvi128.png): a copier with sound waves, 64 x 64."""
import struct
import sys
import zlib

N = 64
BG, BODY, PAPER, WAVE = (15, 22, 68, 255), (230, 232, 240, 255), (255, 255, 255, 255), (255, 196, 0, 255)
px = [[(0, 0, 0, 0)] * N for _ in range(N)]


def rect(x0, y0, x1, y1, c):
    for y in range(y0, y1):
        for x in range(x0, x1):
            px[y][x] = c


# A rounded square background.
for y in range(N):
    for x in range(N):
        cx, cy = min(x, N - 1 - x), min(y, N - 1 - y)
        if cx >= 8 or cy >= 8 or (8 - cx) ** 2 + (8 - cy) ** 2 <= 64:
            px[y][x] = BG
rect(10, 26, 40, 50, BODY)      # the copier
rect(14, 18, 36, 26, PAPER)     # a sheet coming out
rect(12, 50, 38, 54, BODY)      # its stand
rect(14, 30, 24, 33, BG)        # the panel
# Sound waves to the right.
for r in (8, 14, 20):
    for y in range(N):
        for x in range(40, N):
            d = ((x - 40) ** 2 + (y - 38) ** 2) ** 0.5
            if abs(d - r) < 1.4 and abs(y - 38) < r * 0.8:
                px[y][x] = WAVE

raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in px)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
open(sys.argv[1] if len(sys.argv) > 1 else "Tolvi128.png", "wb").write(png)
