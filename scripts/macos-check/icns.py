#!/usr/bin/env python3
"""The bundle's icon set read back: an ICNS container whose entries cover every size macOS
asks for (16 to 1024 pixels), each image of its size, the small ones with masks that leave
the corners outside the circle transparent.

    icns.py FILE.icns
"""

import struct
import sys

# Entry type: pixel size. The small sizes come as RLE pixels plus an 8-bit mask, the large as
# PNG or JPEG 2000 data.
PIXELS = {"is32": 16, "il32": 32, "it32": 128}
MASKS = {"s8mk": 16, "l8mk": 32, "t8mk": 128}
COMPRESSED = {"ic08": 256, "ic09": 512, "ic10": 1024}
PNG = b"\x89PNG\r\n\x1a\n"
JP2 = b"\x00\x00\x00\x0cjP  \r\n\x87\n"


def image_size(data):
    if data.startswith(PNG):
        width, height = struct.unpack(">II", data[16:24])
        return width, height
    if data.startswith(JP2):
        at = data.find(b"ihdr")
        height, width = struct.unpack(">II", data[at + 4:at + 12])
        return width, height
    raise ValueError("neither PNG nor JPEG 2000")


def main():
    data = open(sys.argv[1], "rb").read()
    problems = []
    if data[:4] != b"icns" or struct.unpack(">I", data[4:8])[0] != len(data):
        print("icns: not an icon set, or its length is wrong")
        return 1
    entries = {}
    at = 8
    while at < len(data):
        kind = data[at:at + 4].decode("ascii", "replace")
        length = struct.unpack(">I", data[at + 4:at + 8])[0]
        if length < 8 or at + length > len(data):
            print(f"icns: entry {kind} runs past the end")
            return 1
        entries[kind] = data[at + 8:at + length]
        at += length
    for kind, size in {**PIXELS, **MASKS, **COMPRESSED}.items():
        if kind not in entries:
            problems.append(f"no {kind} ({size} pixels)")
    for kind, size in COMPRESSED.items():
        if kind in entries:
            try:
                if image_size(entries[kind]) != (size, size):
                    problems.append(f"{kind} is {image_size(entries[kind])}, not {size}x{size}")
            except ValueError as e:
                problems.append(f"{kind}: {e}")
    for kind, size in MASKS.items():
        mask = entries.get(kind, b"")
        if len(mask) != size * size:
            problems.append(f"{kind} holds {len(mask)} bytes, not {size * size}")
        elif mask[0] != 0 or mask[size * size // 2 + size // 2] != 255:
            problems.append(f"{kind}: the corner is not transparent or the middle not opaque")
    for problem in problems:
        print(f"icns: {problem}")
    print(f"icns: {len(entries)} entries, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
