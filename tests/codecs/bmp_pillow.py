"""Pillow's side of the BMP codec tests: it writes the files that the reader must
read, and reports what it sees in the files that the writer wrote.

  bmp_pillow.py make DIR KIND:WIDTH:HEIGHT:ORDER...
      Saves one BMP per spec with Pillow as DIR/KIND-WIDTH-HEIGHT-ORDER.bmp. KIND is
      p16 or p256 (palette images), grey (mode L), rgb (24-bit) or rgba (32-bit);
      ORDER is bottom-up, as Pillow writes, or top-down, which stores the same
      picture with the rows reversed and a negative height. Prints, per file,
      "file PATH" and "source HEX" (the picture as RGBA, top row first).
  bmp_pillow.py describe PATH...
      Opens each file with Pillow and prints "file PATH", then "mode M",
      "size W H" and "rgb HEX" (the picture as RGB, top row first), or
      "error TEXT" when Pillow cannot open it.
"""
import os
import struct
import sys

from PIL import Image


def picture(kind, width, height):
    if kind in ("p16", "p256"):
        colours = 16 if kind == "p16" else 256
        image = Image.new("P", (width, height))
        palette = []
        for i in range(colours):
            palette += [(i * 53 + 17) % 256, (255 - i * 3) % 256, (i * 101) % 256]
        image.putpalette(palette)
        image.putdata([(x * 7 + y * 5 + 3) % colours for y in range(height) for x in range(width)])
        return image
    if kind == "grey":
        image = Image.new("L", (width, height))
        image.putdata([(x * 31 + y * 67) % 256 for y in range(height) for x in range(width)])
        return image
    mode = "RGB" if kind == "rgb" else "RGBA"
    image = Image.new(mode, (width, height))
    pixels = []
    for y in range(height):
        for x in range(width):
            pixel = ((x * 40 + 5) % 256, (y * 70 + 9) % 256, (x * y * 13 + 200) % 256)
            if mode == "RGBA":
                pixel += ((x * 29 + y * 13 + 7) % 256,)
            pixels.append(pixel)
    image.putdata(pixels)
    return image


def make_top_down(path):
    """Rewrites a bottom-up file with its rows in the other order and a negative height."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits = struct.unpack_from("<H", data, 28)[0]
    stride = ((width * bits + 31) // 32) * 4
    rows = [data[offset + r * stride:offset + (r + 1) * stride] for r in range(height)]
    data[offset:offset + stride * height] = b"".join(reversed(rows))
    struct.pack_into("<i", data, 22, -height)
    with open(path, "wb") as f:
        f.write(data)


def make(directory, specs):
    for spec in specs:
        kind, width, height, order = spec.split(":")
        width, height = int(width), int(height)
        path = os.path.join(directory, f"{kind}-{width}-{height}-{order}.bmp")
        image = picture(kind, width, height)
        image.save(path, "BMP")
        if order == "top-down":
            make_top_down(path)
        elif order != "bottom-up":
            raise SystemExit(f"unknown row order {order}")
        print("file", path)
        print("source", image.convert("RGBA").tobytes().hex())


def describe(paths):
    for path in paths:
        print("file", path)
        try:
            with Image.open(path) as image:
                image.load()
                print("mode", image.mode)
                print("size", image.size[0], image.size[1])
                print("rgb", image.convert("RGB").tobytes().hex())
        except Exception as error:  # any refusal is reported, not raised
            print("error", repr(error).replace("\n", " "))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 2 and sys.argv[1] == "describe":
        describe(sys.argv[2:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
