#!/usr/bin/env python3
"""Draws the application icon and the tray pixmaps the executable carries.

quillfern.png: 128 x 128 RGBA PNG (colour type 6) of the clipboard mark.
tray_pixmaps.argb: four images one after the other, light 48, light 24,
dark 48, dark 24; each row-major, 4 bytes per pixel in the order alpha,
red, green, blue, no header (9216 + 2304 + 9216 + 2304 = 23,040 bytes).

Run it from this folder when the drawing changes; the outputs are committed.
"""
import struct
import zlib

PINK = (236, 72, 153)
LIGHT = {"body": (248, 250, 252), "outline": (30, 41, 59), "lines": (100, 116, 139)}
DARK = {"body": (15, 23, 42), "outline": (226, 232, 240), "lines": (148, 163, 184)}


def rounded_rect(px, py, x0, y0, x1, y1, r):
    """True when the point lies inside the rounded rectangle."""
    if px < x0 or px > x1 or py < y0 or py > y1:
        return False
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return (px - cx) ** 2 + (py - cy) ** 2 <= r * r


def shade(u, v, scheme):
    """Colour and alpha of one sample; u, v in 0..1 across the image."""
    # The clip at the top, in the accent colour.
    if rounded_rect(u, v, 0.36, 0.06, 0.64, 0.22, 0.05):
        return PINK, 255
    # Outline of the board, then its body.
    if rounded_rect(u, v, 0.14, 0.12, 0.86, 0.95, 0.09):
        if not rounded_rect(u, v, 0.19, 0.17, 0.81, 0.90, 0.06):
            return scheme["outline"], 255
        for top in (0.36, 0.50, 0.64):
            width_end = 0.70 if top != 0.64 else 0.56
            if rounded_rect(u, v, 0.30, top, width_end, top + 0.05, 0.02):
                return scheme["lines"], 255
        return scheme["body"], 255
    return (0, 0, 0), 0


def render(size, scheme, samples=4):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    u = (x + (sx + 0.5) / samples) / size
                    v = (y + (sy + 0.5) / samples) / size
                    (r, g, b), a = shade(u, v, scheme)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            a = acc[3] / n
            if acc[3]:
                pix = tuple(round(c / acc[3]) for c in acc[:3]) + (round(a),)
            else:
                pix = (0, 0, 0, 0)
            row.append(pix)
        rows.append(row)
    return rows


def png(rows):
    h = len(rows)
    w = len(rows[0])
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def argb(rows):
    return b"".join(bytes((a, r, g, b)) for row in rows for (r, g, b, a) in row)


if __name__ == "__main__":
    with open("quillfern.png", "wb") as f:
        f.write(png(render(128, LIGHT)))
    with open("tray_pixmaps.argb", "wb") as f:
        for scheme in (LIGHT, DARK):
            for size in (48, 24):
                f.write(argb(render(size, scheme)))
