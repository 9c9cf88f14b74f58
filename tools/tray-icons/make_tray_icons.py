#!/usr/bin/env python3
"""Draws the tray icon set and writes it as a C++ table.

Five pictures (off, on, on-update, connecting, attention), each for the light system theme
(black glyphs) and the dark one (near-white glyphs), at 16, 20, 24 and 32 pixels: 40 images.
Every picture is drawn here from geometric shapes on a 4x4 supersampled grid, so the glyph edges
are anti-aliased through the alpha channel and the background stays fully transparent. Each image
is written twice: as a PNG (8-bit RGBA) and as a one-image ICO holding a 32-bit DIB.

Usage: make_tray_icons.py OUTPUT.cpp
"""
import math
import struct
import sys
import zlib

STATES = ["off", "on", "on-update", "connecting", "attention"]
SIZES = [16, 20, 24, 32]
LIGHT_GLYPH = (0, 0, 0)
DARK_GLYPH = (240, 240, 240)
SUPERSAMPLE = 4


def ring(cx, cy, outer, inner):
    return lambda x, y: inner * inner <= (x - cx) ** 2 + (y - cy) ** 2 <= outer * outer


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def arc(cx, cy, outer, inner, start_deg, end_deg):
    band = ring(cx, cy, outer, inner)

    def inside(x, y):
        if not band(x, y):
            return False
        angle = math.degrees(math.atan2(y - cy, x - cx)) % 360
        return start_deg <= angle <= end_deg

    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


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


def glyph(state):
    """The picture on a unit square: a function of (x, y) in [0, 1] that is True inside."""
    if state == "off":
        shape = ring(0.5, 0.5, 0.44, 0.31)
        return shape
    if state == "on":
        return disc(0.5, 0.5, 0.44)
    if state == "on-update":
        body = disc(0.46, 0.54, 0.40)
        notch = disc(0.80, 0.20, 0.24)
        badge = disc(0.80, 0.20, 0.15)
        return lambda x, y: badge(x, y) or (body(x, y) and not notch(x, y))
    if state == "connecting":
        return arc(0.5, 0.5, 0.44, 0.30, 0, 270)
    if state == "attention":
        outline = triangle(0.5, 0.04, 0.97, 0.94, 0.03, 0.94)
        bar = rect(0.43, 0.34, 0.57, 0.66)
        dot = rect(0.43, 0.74, 0.57, 0.86)
        return lambda x, y: outline(x, y) and not bar(x, y) and not dot(x, y)
    raise ValueError(state)


def render(state, size, colour):
    inside = glyph(state)
    pixels = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside(x, y):
                        hits += 1
            alpha = round(255 * hits / (n * n))
            row.append(colour + (alpha,) if alpha else (0, 0, 0, 0))
        pixels.append(row)
    return pixels


def png_bytes(pixels):
    size = len(pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico_bytes(pixels):
    size = len(pixels)
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = info + xor + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def c_array(name, data):
    lines = []
    for i in range(0, len(data), 20):
        lines.append("    " + ",".join(str(b) for b in data[i:i + 20]) + ",")
    return "const std::uint8_t %s[%d] = {\n%s\n};\n" % (name, len(data), "\n".join(lines))


def main():
    out = sys.argv[1]
    arrays = []
    entries = []
    for state in STATES:
        for light in (True, False):
            for size in SIZES:
                pixels = render(state, size, LIGHT_GLYPH if light else DARK_GLYPH)
                base = "k%s_%s_%d" % (state.replace("-", "_"), "light" if light else "dark", size)
                png = png_bytes(pixels)
                ico = ico_bytes(pixels)
                arrays.append(c_array(base + "_png", png))
                arrays.append(c_array(base + "_ico", ico))
                entries.append('    {"%s", %s, %d, {%s_png, %d}, {%s_ico, %d}},' % (
                    state, "true" if light else "false", size, base, len(png), base, len(ico)))
    text = ("// Generated by tools/tray-icons/make_tray_icons.py; do not edit.\n"
            "#include \"tray/tray_icon_table.hpp\"\n\n"
            "namespace ovrim::tray {\n\nnamespace {\n\n" + "\n".join(arrays) +
            "\n}  // namespace\n\n"
            "const std::array<TrayIconImage, %d> kTrayIconImages{{\n%s\n}};\n\n"
            "}  // namespace ovrim::tray\n" % (len(entries), "\n".join(entries)))
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
