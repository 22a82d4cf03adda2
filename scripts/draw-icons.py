#!/usr/bin/env python3
"""Draws the status icons of the menu into data/icons/: 44 x 44 pixels, black
with an alpha channel, one picture per look of the icon:

  kelo-idle          the app glyph (a microphone)
  kelo-recording     the glyph with a solid dot at the lower right
  kelo-transcribing  the glyph with three small dots at the lower right
  kelo-polishing     the glyph with a ring at the lower right
  kelo-signed-out    the glyph at 35 % opacity
  kelo-warning       the glyph with a warning triangle (an exclamation mark)

Each is written as NAME.png, and twice more under its symbolic name so that
panels draw it in their own colour: NAME-symbolic.symbolic.png, which GTK
recolours (black stands for the foreground colour), and NAME-symbolic.png for
every other reader of an icon folder. Pure Python; run it again after changing a shape:

  scripts/draw-icons.py [OUTPUT_DIR]
"""

import os
import struct
import sys
import zlib

SIZE = 44
SAMPLES = 4  # per side of a pixel, for smooth edges


# --- shapes: functions of a point (x, y) in pixels, true when inside ---

def capsule(x0, y0, x1, y1):
    r = (x1 - x0) / 2
    cx = x0 + r

    def inside(x, y):
        if y < y0 or y > y1:
            return False
        yc = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - yc) ** 2 <= r * r
    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_out, r_in, lower_half=False):
    def inside(x, y):
        d = (x - cx) ** 2 + (y - cy) ** 2
        return r_in * r_in <= d <= r_out * r_out and (not lower_half or y >= cy)
    return inside


def triangle(ax, ay, bx, by, cx, cy):
    def side(px, py, qx, qy, x, y):
        return (qx - px) * (y - py) - (qy - py) * (x - px)

    def inside(x, y):
        d1 = side(ax, ay, bx, by, x, y)
        d2 = side(bx, by, cx, cy, x, y)
        d3 = side(cx, cy, ax, ay, x, y)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


# The microphone: capsule, holder, stem and foot.
GLYPH = union(
    capsule(15, 3, 27, 26),
    ring(21, 19, 11.5, 9, lower_half=True),
    rect(19.75, 30, 22.25, 36),
    rect(13, 35.5, 29, 38.5),
)

BADGE = (35, 35)  # centre of every badge
CLEAR = disc(BADGE[0], BADGE[1], 10)  # the gap kept around a badge


def badged(badge):
    return union(minus(GLYPH, CLEAR), badge)


def warning_badge():
    cx, cy = BADGE
    tri = triangle(cx, cy - 9, cx + 9.5, cy + 7.5, cx - 9.5, cy + 7.5)
    mark = union(rect(cx - 1.2, cy - 4, cx + 1.2, cy + 2), disc(cx, cy + 4.6, 1.3))
    return minus(tri, mark)


PICTURES = {
    "kelo-idle": (GLYPH, 1.0),
    "kelo-recording": (badged(disc(BADGE[0], BADGE[1], 7)), 1.0),
    "kelo-transcribing": (badged(union(*(disc(BADGE[0] - 0.5 + dx, BADGE[1] + 2, 2.5)
                                         for dx in (-6, 0, 6)))), 1.0),
    "kelo-polishing": (badged(ring(BADGE[0], BADGE[1], 7.5, 4.5)), 1.0),
    "kelo-signed-out": (GLYPH, 0.35),
    "kelo-warning": (badged(warning_badge()), 1.0),
}


def render(shape, opacity):
    """Rows of RGBA bytes: black, alpha from the share of samples inside."""
    rows = []
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    if shape(px + (sx + 0.5) * step, py + (sy + 0.5) * step):
                        hits += 1
            alpha = round(255 * opacity * hits / (SAMPLES * SAMPLES))
            row += bytes((0, 0, 0, alpha))
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "data", "icons")
    os.makedirs(out, exist_ok=True)
    for name, (shape, opacity) in PICTURES.items():
        data = png(render(shape, opacity))
        for file in (name + ".png", name + "-symbolic.png", name + "-symbolic.symbolic.png"):
            with open(os.path.join(out, file), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
