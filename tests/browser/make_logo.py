#!/usr/bin/env python3
"""Writes logo.gif, the sample service logo of the browser test (40 x 40, a
white shield on a blue tile, transparent corners). Plain Python: the image is
drawn pixel by pixel and stored with one-symbol LZW codes (a clear code every
100 codes keeps the code size at 8 bits)."""
import math
import struct
import sys

W = H = 40
SHADES = 16


def dist_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixel(x, y):
    cx, cy = x + 0.5, y + 0.5
    r = 9.0
    qx = min(max(cx, r), W - r)
    qy = min(max(cy, r), H - r)
    if math.hypot(cx - qx, cy - qy) > r:
        return 0  # transparent corner
    tick = min(dist_segment(cx, cy, 15, 20.5, 18.5, 24), dist_segment(cx, cy, 18.5, 24, 25, 16.5))
    half = 8.5 if cy < 21 else 8.5 * (33 - cy) / 12
    in_shield = 8.5 <= cy <= 33 and abs(cx - 20) <= half
    if in_shield and tick > 1.4:
        return 1  # white
    return 2 + min(SHADES - 1, int(cy * SHADES / H))  # blue, darker downwards


def palette():
    colours = [(255, 255, 255), (255, 255, 255)]
    top, bottom = (0x4F, 0x8E, 0xF7), (0x1D, 0x4E, 0xD8)
    for i in range(SHADES):
        t = i / (SHADES - 1)
        colours.append(tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)))
    colours += [(0, 0, 0)] * (128 - len(colours))
    return b"".join(struct.pack("BBB", *c) for c in colours)


def image_data(indices):
    clear, end, size = 128, 129, 8
    codes = []
    for i, v in enumerate(indices):
        if i % 100 == 0:
            codes.append(clear)
        codes.append(v)
    codes.append(end)
    data = bytes(codes)  # 8-bit codes are whole bytes
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                      for i in range(0, len(data), 255))
    return bytes([7]) + blocks + b"\x00"


def main(path):
    indices = [pixel(x, y) for y in range(H) for x in range(W)]
    gif = b"GIF89a" + struct.pack("<HHBBB", W, H, 0xF6, 0, 0) + palette()
    gif += b"\x21\xF9\x04\x01\x00\x00\x00\x00"  # transparent colour index 0
    gif += b"\x2C" + struct.pack("<HHHHB", 0, 0, W, H, 0) + image_data(indices) + b"\x3B"
    with open(path, "wb") as f:
        f.write(gif)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "logo.gif")
