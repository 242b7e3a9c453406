#!/usr/bin/env python3
"""Draws the two GIF buttons of the new-server form's documentation switch
(product/icons/b-open.gif: help text shown, an open book; b-clsd.gif: help
text left out, a closed book), 55x26 pixels each. Standard library only; the
output is the same on every run, so the committed files can be checked:

    scripts/make-icons.py product/icons
"""
import struct
import sys

WIDTH, HEIGHT = 55, 26
PALETTE = [
    (0xE8, 0xEE, 0xF5),  # 0 background
    (0x1D, 0x35, 0x57),  # 1 ink (covers, outline)
    (0xFF, 0xFF, 0xFF),  # 2 paper
    (0xE0, 0x7A, 0x1F),  # 3 accent (bookmark)
    (0x9A, 0xAC, 0xC2),  # 4 text lines
]


def canvas():
    return [[0] * WIDTH for _ in range(HEIGHT)]


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            img[y][x] = colour


def frame(img):
    rect(img, 0, 0, WIDTH - 1, 0, 4)
    rect(img, 0, HEIGHT - 1, WIDTH - 1, HEIGHT - 1, 4)
    rect(img, 0, 0, 0, HEIGHT - 1, 4)
    rect(img, WIDTH - 1, 0, WIDTH - 1, HEIGHT - 1, 4)


def open_book():
    img = canvas()
    frame(img)
    rect(img, 11, 4, 43, 21, 1)       # cover behind the pages
    rect(img, 12, 5, 26, 20, 2)       # left page
    rect(img, 28, 5, 42, 20, 2)       # right page
    for y in range(8, 19, 3):         # lines of text on both pages
        rect(img, 14, y, 24, y, 4)
        rect(img, 30, y, 40, y, 4)
    rect(img, 33, 2, 35, 7, 3)        # bookmark over the right page
    return img


def closed_book():
    img = canvas()
    frame(img)
    rect(img, 19, 3, 36, 22, 1)       # cover
    rect(img, 19, 3, 21, 22, 4)       # spine
    rect(img, 25, 7, 33, 9, 2)        # label on the cover
    rect(img, 31, 19, 33, 24, 3)      # bookmark hanging out
    return img


def gif(img):
    # Uncompressed LZW: 8-bit codes over a 128-entry palette, with a clear
    # code often enough that the code width never grows.
    colours = PALETTE + [(0, 0, 0)] * (128 - len(PALETTE))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", WIDTH, HEIGHT, 0xF6, 0, 0)  # global table of 128
    for r, g, b in colours:
        out += bytes((r, g, b))
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, WIDTH, HEIGHT, 0)
    out += b"\x07"  # minimum code size
    codes = bytearray()
    pixels = [p for row in img for p in row]
    for start in range(0, len(pixels), 100):
        codes.append(0x80)  # clear
        codes += bytes(pixels[start:start + 100])
    codes.append(0x81)  # end of information
    for start in range(0, len(codes), 255):
        block = codes[start:start + 255]
        out.append(len(block))
        out += block
    out += b"\x00\x3b"
    return bytes(out)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "product/icons"
    for name, img in (("b-open.gif", open_book()), ("b-clsd.gif", closed_book())):
        with open(f"{target}/{name}", "wb") as f:
            f.write(gif(img))


if __name__ == "__main__":
    main()
