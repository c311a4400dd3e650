#!/usr/bin/env python3
"""Writes a C++ header holding the window icon's pixels: each PNG given
(8-bit RGBA, not interlaced, as rsvg-convert writes them) as width, height
and RGBA bytes, so the program needs no image decoder to set its icon.
Usage: icon_header.py OUT.h ICON.png ..."""
import struct
import sys
import zlib


def rgba_of(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour != 6 or interlace != 0:
        sys.exit(f"{path}: want 8-bit RGBA, not interlaced")
    raw, stride, out, prev = zlib.decompress(idat), width * 4, bytearray(), bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return width, height, bytes(out)


def main():
    out, pngs = sys.argv[1], sys.argv[2:]
    lines = ["// Made by packaging/icon_header.py from the program's icon; do not edit.",
             "#pragma once", "", "namespace pc_client::icon {", ""]
    names = []
    for n, path in enumerate(pngs):
        w, h, px = rgba_of(path)
        name = f"kPixels{n}"
        names.append((w, h, name))
        lines.append(f"inline const unsigned char {name}[] = {{")
        for i in range(0, len(px), 24):
            lines.append("    " + ", ".join(str(b) for b in px[i:i + 24]) + ",")
        lines.append("};")
    lines += ["", "struct Image {", "    int width, height;", "    const unsigned char* rgba;", "};", "",
              "inline const Image kImages[] = {"]
    lines += [f"    {{{w}, {h}, {name}}}," for w, h, name in names]
    lines += ["};", "", "}  // namespace pc_client::icon", ""]
    open(out, "w").write("\n".join(lines))


main()
