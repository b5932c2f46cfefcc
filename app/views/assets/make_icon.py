#!/usr/bin/env python3
"""Draws the window icon, icon.png: a 1024 x 1024 RGBA square with rounded
corners, a waveform and the line of a split through its quiet middle."""
import math
import struct
import sys
import zlib

N = 1024
R = 200  # corner radius


def coverage_rounded(x, y):
    # 4 x 4 supersampling at the corners only; everywhere else it is 0 or 1.
    def inside(px, py):
        cx = min(max(px, R), N - R)
        cy = min(max(py, R), N - R)
        return (px - cx) ** 2 + (py - cy) ** 2 <= R * R
    if R <= x < N - R or R <= y < N - R:
        return 1.0
    hits = sum(inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4) for j in range(4))
    return hits / 16


def envelope(x):
    # Loud, then a silence in the middle, then loud again.
    t = x / N
    quiet = math.exp(-((t - 0.5) / 0.045) ** 2)
    loud = 0.55 + 0.25 * math.sin(t * 23.0) * math.sin(t * 7.0 + 1.0)
    return max(0.03, loud * (1 - 0.95 * quiet))


def pixel(x, y):
    a = coverage_rounded(x, y)
    if a == 0:
        return (0, 0, 0, 0)
    # Background: the panel colour with a faint vertical shade.
    shade = y / N
    r, g, b = 31 + 10 * (1 - shade), 31 + 10 * (1 - shade), 35 + 14 * (1 - shade)
    mid = N / 2
    bar = 24
    col = (x - 112) // bar
    in_bars = 112 <= x < N - 112 and (x - 112) % bar < bar - 8
    if in_bars:
        h = envelope(112 + col * bar + bar / 2) * 330
        if abs(y - mid) <= h:
            r, g, b = 94, 179, 246
    if abs(x - mid) <= 10 and 150 <= y <= N - 150:
        r, g, b = 255, 107, 91
    return (int(r), int(g), int(b), int(round(a * 255)))


def main(out):
    rows = bytearray()
    for y in range(N):
        rows.append(0)
        for x in range(N):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "icon.png")
