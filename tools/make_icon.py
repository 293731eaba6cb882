#!/usr/bin/env python3
"""Draws the menu-bar icon and writes it as C++ source.

The icon is an ICO file holding one 64x64 image at 32 bits per pixel with
per-pixel alpha: a pen drawing a signature stroke, teal green on a transparent
background. The menu bar uses it as a template image, so only the alpha shape
matters there; the colour shows where the file is opened as it is.

Pure Python, no packages. Run from the repository root:

    python3 tools/make_icon.py            # rewrites src/menubar/icon.cpp
    python3 tools/make_icon.py --ico out  # also writes the .ico file itself
"""

import math
import struct
import sys

SIZE = 64
SUBSAMPLES = 4  # per axis, for smooth edges
NIB_TIP = (39.0, 44.0)  # where the pen touches the paper
TEAL = (0x00, 0x96, 0x82)  # r, g, b


def signature_points():
    """A cursive stroke along the lower part, ending under the pen's nib."""
    points = []
    steps = 160
    for i in range(steps + 1):
        t = i / steps
        x = 5.0 + 30.0 * t
        # three loops that shrink towards the end, riding on a gentle rise
        y = 51.0 - 4.0 * t - 7.0 * math.sin(3.0 * 2.0 * math.pi * t) * (1.0 - 0.55 * t)
        x += 3.5 * math.cos(3.0 * 2.0 * math.pi * t) * (1.0 - 0.55 * t) - 3.5
        points.append((x, y))
    # a short flourish back up to the nib
    last = points[-1]
    tip = NIB_TIP
    for i in range(1, 13):
        u = i / 12
        points.append((last[0] + (tip[0] - last[0]) * u, last[1] + (tip[1] - last[1]) * u - 2.0 * math.sin(math.pi * u)))
    return points


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length = dx * dx + dy * dy
    t = 0.0 if length == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length))
    cx, cy = ax + t * dx, ay + t * dy
    return math.hypot(px - cx, py - cy)


def inside_polygon(px, py, polygon):
    inside = False
    j = len(polygon) - 1
    for i in range(len(polygon)):
        xi, yi = polygon[i]
        xj, yj = polygon[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def pen_shapes():
    """The pen as polygons: nib, body and cap, along a line at 45 degrees."""
    tip = NIB_TIP
    direction = (math.cos(math.radians(-52)), math.sin(math.radians(-52)))  # up and to the right
    normal = (-direction[1], direction[0])

    def at(along, across):
        return (tip[0] + direction[0] * along + normal[0] * across, tip[1] + direction[1] * along + normal[1] * across)

    half = 4.2
    nib = [at(0.0, 0.0), at(8.0, -half), at(8.0, half)]
    body = [at(9.5, -half), at(27.0, -half), at(27.0, half), at(9.5, half)]
    cap = [at(28.5, -half), at(34.0, -half + 0.8), at(35.5, 0.0), at(34.0, half - 0.8), at(28.5, half)]
    return [nib, body, cap]


def bounds(points, margin):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return (min(xs) - margin, min(ys) - margin, max(xs) + margin, max(ys) + margin)


def draw():
    stroke = signature_points()
    radius = 1.6
    segments = []
    for (ax, ay), (bx, by) in zip(stroke, stroke[1:]):
        segments.append(((ax, ay, bx, by), bounds([(ax, ay), (bx, by)], radius)))
    polygons = [(poly, bounds(poly, 0.0)) for poly in pen_shapes()]

    alpha = [[0.0] * SIZE for _ in range(SIZE)]
    step = 1.0 / SUBSAMPLES
    for y in range(SIZE):
        for x in range(SIZE):
            # only the segments and polygons near this pixel can cover it
            near = [s for s, (x0, y0, x1, y1) in segments if x0 <= x + 1 and x1 >= x and y0 <= y + 1 and y1 >= y]
            shapes = [p for p, (x0, y0, x1, y1) in polygons if x0 <= x + 1 and x1 >= x and y0 <= y + 1 and y1 >= y]
            if not near and not shapes:
                continue
            covered = 0
            for sy in range(SUBSAMPLES):
                for sx in range(SUBSAMPLES):
                    px = x + (sx + 0.5) * step
                    py = y + (sy + 0.5) * step
                    if any(segment_distance(px, py, *s) <= radius for s in near) or any(
                        inside_polygon(px, py, p) for p in shapes
                    ):
                        covered += 1
            alpha[y][x] = covered / (SUBSAMPLES * SUBSAMPLES)
    return alpha


def ico_bytes(alpha):
    pixels = bytearray()
    mask = bytearray()
    for y in reversed(range(SIZE)):  # bitmaps run bottom-up
        row_mask = 0
        for x in range(SIZE):
            a = round(alpha[y][x] * 255)
            r, g, b = TEAL if a else (0, 0, 0)
            pixels += bytes((b, g, r, a))
            if a == 0:
                row_mask |= 1 << (SIZE - 1 - x)
        mask += row_mask.to_bytes(SIZE // 8, "big")
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return icondir + entry + image


def cpp_source(data):
    lines = [
        "// Generated by tools/make_icon.py; do not edit by hand.",
        '#include "menubar/icon.h"',
        "",
        "namespace zavivede::menubar::icon {",
        "",
        f"const std::array<std::uint8_t, {len(data)}> data = {{",
    ]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i : i + 16]) + ",")
    lines += ["};", "", "}  // namespace zavivede::menubar::icon", ""]
    return "\n".join(lines)


def main(argv):
    data = ico_bytes(draw())
    assert len(data) == 16958, len(data)
    with open("src/menubar/icon.cpp", "w") as out:
        out.write(cpp_source(data))
    if len(argv) == 3 and argv[1] == "--ico":
        with open(argv[2], "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main(sys.argv)
