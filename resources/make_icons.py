#!/usr/bin/env python3
"""Draws Zenfold's icon (a folder on a rounded indigo square) at the package's sizes: PNG, ICO and ICNS.

Writes into icons/ beside this script; the outputs are committed, so the build needs nothing beyond the files themselves.
"""
import os
import struct
import zlib


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def pixel(u, v):
    """Colour at (u, v) in [0, 1) coordinates, with 4x4 supersampling done by the caller."""
    if not inside_rounded(u, v, 0.03, 0.03, 0.97, 0.97, 0.2):
        return (0, 0, 0, 0)
    # Folder: a tab and a body, white on the indigo ground.
    if inside_rounded(u, v, 0.2, 0.27, 0.48, 0.42, 0.04) or inside_rounded(u, v, 0.2, 0.33, 0.8, 0.74, 0.05):
        if 0.3 <= u <= 0.7 and 0.5 <= v <= 0.53 or 0.3 <= u <= 0.6 and 0.59 <= v <= 0.62:
            return (79, 70, 229, 255)
        return (255, 255, 255, 255)
    shade = int(40 * v)
    return (99 - shade // 2, 102 - shade, 241 - shade, 255)


def render(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(4):
                for sx in range(4):
                    c = pixel((x + (sx + 0.5) / 4) / size, (y + (sy + 0.5) / 4) / size)
                    for i in range(4):
                        acc[i] += c[i] * (c[3] if i < 3 else 255)
            alpha = acc[3] / 16 / 255 / 255
            if alpha == 0:
                row += bytes(4)
            else:
                row += bytes(min(255, int(acc[i] / 16 / 255 / alpha)) for i in range(3)) + bytes([int(alpha * 255)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons"))
    images = {size: render(size) for size in (32, 128, 256)}
    open("32x32.png", "wb").write(images[32])
    open("128x128.png", "wb").write(images[128])
    open("128x128@2x.png", "wb").write(images[256])
    # ICO with PNG entries (Windows Vista and later read them).
    entries = [(32, images[32]), (128, images[128]), (256, images[256])]
    offset = 6 + 16 * len(entries)
    ico = struct.pack("<HHH", 0, 1, len(entries))
    for size, data in entries:
        ico += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    open("icon.ico", "wb").write(ico + b"".join(data for _, data in entries))
    # ICNS with PNG entries: ic07 (128), ic08 (256).
    body = b""
    for kind, data in ((b"ic07", images[128]), (b"ic08", images[256])):
        body += kind + struct.pack(">I", 8 + len(data)) + data
    open("icon.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    main()
