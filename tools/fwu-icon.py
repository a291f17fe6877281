#!/usr/bin/env python3
"""Draws the updater's icon (resource 122) and writes it as a Windows .ico file.

The picture: a green circuit board with gold edge-connector fingers and a black chip, and a
white arrow pointing up into the chip: firmware going onto the board. Two sizes, 32x32 and 16x16,
each a 32-bit image with its alpha channel and the 1-bit mask that older readers use. The output
depends on nothing but this script, so it is committed beside the resource script and made
again with:

    tools/fwu-icon.py base/fwu/k718_fwu.ico
"""
import struct
import sys

TRANSPARENT = (0, 0, 0, 0)
BOARD = (0x1E, 0x7A, 0x3C, 0xFF)
BOARD_EDGE = (0x0F, 0x4D, 0x24, 0xFF)
TRACE = (0x6F, 0xC2, 0x7E, 0xFF)
GOLD = (0xE8, 0xB8, 0x2A, 0xFF)
CHIP = (0x22, 0x22, 0x28, 0xFF)
PIN = (0xB0, 0xB0, 0xB8, 0xFF)
ARROW = (0xFF, 0xFF, 0xFF, 0xFF)


def draw(size):
    """Returns size rows of size (r, g, b, a) pixels, top row first."""
    px = [[TRANSPARENT] * size for _ in range(size)]
    s = size / 32.0  # the drawing is laid out on a 32-unit grid

    def rect(x0, y0, x1, y1, colour):
        for y in range(int(y0 * s), max(int(y1 * s), int(y0 * s) + 1)):
            for x in range(int(x0 * s), max(int(x1 * s), int(x0 * s) + 1)):
                if 0 <= x < size and 0 <= y < size:
                    px[y][x] = colour

    rect(1, 5, 31, 26, BOARD_EDGE)  # board outline
    rect(2, 6, 30, 25, BOARD)
    for y in (9, 21):  # traces
        rect(3, y, 29, y + 1, TRACE)
    for x in range(4, 29, 4):  # connector fingers below the board
        rect(x, 26, x + 2, 30, GOLD)
    rect(11, 10, 21, 20, CHIP)  # the chip and its pins
    for x in range(12, 21, 2):
        rect(x, 9, x + 1, 10, PIN)
        rect(x, 20, x + 1, 21, PIN)
    # The arrow: a shaft and a head widening downwards from its tip.
    rect(15, 3, 17, 17, ARROW)
    for i in range(5):
        rect(16 - i - 1, 4 + i, 16 + i + 1, 5 + i, ARROW)
    return px


def image_entry(size):
    """The BITMAPINFOHEADER, the colour pixels and the mask of one icon image."""
    px = draw(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(px):  # bottom-up
        for r, g, b, a in row:
            colour += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(px):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:  # 1 = transparent
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def icon(sizes):
    images = [image_entry(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tools/fwu-icon.py OUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(icon([32, 16]))


if __name__ == "__main__":
    main()
