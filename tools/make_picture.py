#!/usr/bin/env python3
"""Draws the check-mark picture of the local API's image reply and writes it,
as a data URL, into src/http/server/check_mark_picture.cpp.

The picture is a 40x40 progressive JPEG (JFIF 1.01, three components) of a
green check mark on white, exactly 1010 bytes long: the quality is chosen so
that the image fits, and a JPEG comment segment fills the rest.

Needs Pillow (Debian: python3-pil). Run from the repository root:
    /usr/bin/python3 tools/make_picture.py
"""
import base64
import io
import pathlib
import struct

from PIL import Image, ImageDraw

SIZE = 40
TARGET = 1010
SCALE = 8  # draw large, then shrink, for smooth edges


def draw():
    big = Image.new("RGB", (SIZE * SCALE, SIZE * SCALE), "white")
    pen = ImageDraw.Draw(big)
    s = SCALE
    points = [(9 * s, 21 * s), (17 * s, 29 * s), (31 * s, 12 * s)]
    pen.line(points, fill=(34, 160, 70), width=6 * s, joint="curve")
    for x, y in (points[0], points[-1]):
        r = 3 * s
        pen.ellipse((x - r, y - r, x + r, y + r), fill=(34, 160, 70))
    return big.resize((SIZE, SIZE), Image.LANCZOS)


def encode(image, quality):
    out = io.BytesIO()
    image.save(out, "JPEG", quality=quality, progressive=True, optimize=True,
               subsampling=0, dpi=(72, 72))
    return out.getvalue()


def pad(jpeg, length):
    """Inserts a comment segment after the JFIF header to reach the length."""
    missing = length - len(jpeg)
    if missing == 0:
        return jpeg
    if missing < 4:
        return None
    app0_end = 2 + 2 + struct.unpack(">H", jpeg[4:6])[0]
    body = b"check" * (missing // 5 + 1)
    body = body[: missing - 4]
    segment = b"\xff\xfe" + struct.pack(">H", len(body) + 2) + body
    return jpeg[:app0_end] + segment + jpeg[app0_end:]


def main():
    image = draw()
    for quality in range(95, 10, -1):
        padded = pad(encode(image, quality), TARGET)
        if padded is not None:
            break
    else:
        raise SystemExit("no quality gives a picture that fits")
    assert len(padded) == TARGET and padded[6:11] == b"JFIF\x00" and padded[11:13] == b"\x01\x01"
    url = "data:image/jpg;base64," + base64.b64encode(padded).decode()
    root = pathlib.Path(__file__).resolve().parent.parent
    target = root / "src" / "http" / "server" / "check_mark_picture.cpp"
    lines = [url[i:i + 100] for i in range(0, len(url), 100)]
    body = "\n".join(f'    "{line}"' for line in lines)
    target.write_text(
        "// Made by tools/make_picture.py (quality %d): a 40x40 progressive JPEG of a\n"
        "// green check mark on white, %d bytes once decoded. Remake it with that script.\n"
        '#include "http/server/reply.h"\n\n'
        "namespace zavivede {\n\n"
        "const std::string_view picture =\n%s;\n\n"
        "}  // namespace zavivede\n" % (quality, TARGET, body))
    print(f"wrote {target} (quality {quality}, {TARGET} bytes)")


if __name__ == "__main__":
    main()
