#!/usr/bin/env python3
"""Turns the icon's PNGs into the C++ source of the agent's built-in icon.

    python3 tools/icon_source.py OUT.cpp NAME PNG...

The build runs it on the PNGs that rsvg-convert draws from
src/menubar/zavivede.svg, one for each size the tray offers, and compiles
OUT.cpp, which defines menubar::icon::NAME (`data`, the icon; `attentionData`,
its variant with the warning mark): an ICO file holding the images in the
order given, each an uncompressed bitmap of 32 bits per pixel with alpha.
Nothing it writes is kept in the tree.

Standard library only (zlib for the PNG data); it reads the 8-bit RGBA and
RGB PNGs that rsvg-convert writes, not interlaced, and refuses anything else.
"""

import os
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
LARGEST_SIDE = 256


class PngError(Exception):
    pass


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, width, height, channels):
    """The rows of a PNG's decompressed data without their filters."""
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise PngError(f"image data of {len(raw)} bytes for {width}x{height}")
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        row = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            upleft = previous[i - channels] if i >= channels else 0
            if kind == 0:
                continue
            elif kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                row[i] = (row[i] + paeth(left, up, upleft)) & 0xFF
            else:
                raise PngError(f"row {y}: filter type {kind}")
        rows.append(bytes(row))
        previous = row
    return rows


def read_png(path):
    """(width, height, rows of RGBA bytes, top down)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(PNG_SIGNATURE):
        raise PngError("not a PNG file")
    at = len(PNG_SIGNATURE)
    header = None
    compressed = bytearray()
    while at + 12 <= len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        if len(body) != length:
            raise PngError("cut short")
        if zlib.crc32(kind + body) != struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]:
            raise PngError(f"chunk {kind!r}: bad checksum")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
        at += 12 + length
    if header is None:
        raise PngError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    channels = {6: 4, 2: 3}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise PngError(f"bit depth {depth}, colour type {colour}, interlace {interlace}: "
                       "only 8-bit RGBA or RGB without interlace is read")
    if not (0 < width <= LARGEST_SIDE and 0 < height <= LARGEST_SIDE):
        raise PngError(f"an image of {width} by {height} pixels")
    rows = unfilter(zlib.decompress(bytes(compressed)), width, height, channels)
    if channels == 3:
        rows = [b"".join(row[i:i + 3] + b"\xff" for i in range(0, len(row), 3)) for row in rows]
    return width, height, rows


def bitmap(width, height, rows):
    """An ICO image: the bitmap header, bottom-up BGRA rows, the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            colour += bytes((b, g, r, a))
    # The mask marks the fully transparent pixels, for readers that ignore
    # alpha; its rows are padded to four bytes.
    mask_stride = (width + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x in range(width):
            if row[x * 4 + 3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(colour) + bytes(mask)


def ico(images):
    directory = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    bodies = bytearray()
    for width, height, rows in images:
        body = bitmap(width, height, rows)
        # A side of 256 is written 0.
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
        bodies += body
    return bytes(directory + bodies)


def cpp_source(name, data):
    lines = [
        "// Generated by tools/icon_source.py from src/menubar/zavivede.svg when",
        "// the agent is built; not kept in the tree.",
        '#include "menubar/icon.h"',
        "",
        "namespace zavivede::menubar::icon {",
        "namespace {",
        "",
        f"constexpr std::uint8_t {name}Bytes[{len(data)}] = {{",
    ]
    for i in range(0, len(data), 16):
        lines.append("    " + " ".join(f"0x{b:02x}," for b in data[i:i + 16]))
    lines += [
        "};",
        "",
        "}  // namespace",
        "",
        f"const std::span<const std::uint8_t> {name}{{{name}Bytes}};",
        "",
        "}  // namespace zavivede::menubar::icon",
        "",
    ]
    return "\n".join(lines)


def main(argv):
    if len(argv) < 4 or not argv[2].isidentifier():
        print("usage: icon_source.py OUT.cpp NAME PNG...", file=sys.stderr)
        return 2
    images = []
    for path in argv[3:]:
        try:
            images.append(read_png(path))
        except (OSError, PngError, zlib.error, struct.error) as failure:
            print(f"{path}: {failure}", file=sys.stderr)
            return 1
    source = cpp_source(argv[2], ico(images))
    # Written whole or not at all, so that a failed run leaves no half file
    # that the next build would take as up to date.
    temporary = argv[1] + ".part"
    with open(temporary, "w", encoding="ascii") as out:
        out.write(source)
    os.replace(temporary, argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
