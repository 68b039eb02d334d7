#!/usr/bin/env python3
"""Draws the small icons that FTP and Gopher listings show, as 16x16
palette PNG files, into etc/icons/. Each icon is a picture in letters:
  .  transparent      #  black outline     w  white
  b  blue             y  yellow            r  red
  g  green            s  grey
Run it again after changing a picture; the files are kept in the repository.
"""
import os
import struct
import sys
import zlib

PALETTE = {".": (255, 255, 255), "#": (0, 0, 0), "w": (255, 255, 255), "b": (40, 80, 200),
           "y": (240, 200, 40), "r": (200, 40, 40), "g": (40, 150, 60), "s": (150, 150, 150)}
ORDER = list(PALETTE)

PAGE = [
    "..#########.....",
    "..#wwwwwww##....",
    "..#wwwwwww#w#...",
    "..#wwwwwww####..",
    "..#wwwwwwwwww#..",
    "..#wwwwwwwwww#..",
    "..#wwwwwwwwww#..",
    "..#wwwwwwwwww#..",
    "..#wwwwwwwwww#..",
    "..#wwwwwwwwww#..",
    "..#wwwwwwwwww#..",
    "..#wwwwwwwwww#..",
    "..#wwwwwwwwww#..",
    "..#wwwwwwwwww#..",
    "..############..",
    "................",
]


def on_page(rows):
    """The page picture with rows 5.. replaced where the art has them."""
    out = list(PAGE)
    for i, row in enumerate(rows):
        out[5 + i] = row
    return out


ICONS = {
    "dir.png": [
        "................",
        "................",
        ".#####..........",
        "#yyyyy#.........",
        "#yyyyyy#######..",
        "#yyyyyyyyyyyyy#.",
        "#yyyyyyyyyyyyy#.",
        "#yyyyyyyyyyyyy#.",
        "#yyyyyyyyyyyyy#.",
        "#yyyyyyyyyyyyy#.",
        "#yyyyyyyyyyyyy#.",
        "#yyyyyyyyyyyyy#.",
        "#yyyyyyyyyyyyy#.",
        ".#############..",
        "................",
        "................",
    ],
    "dirup.png": [
        ".......#........",
        "......#b#.......",
        ".....#bbb#......",
        "....#bbbbb#.....",
        "...#bbbbbbb#....",
        "..####bbb####...",
        ".....#bbb#......",
        ".....#bbb#......",
        ".....#bbb#......",
        ".....#bbb######.",
        ".....#bbbbbbbb#.",
        ".....#bbbbbbbb#.",
        ".....##########.",
        "................",
        "................",
        "................",
    ],
    "link.png": [
        "................",
        "................",
        "................",
        "..........#.....",
        "..........##....",
        "..........#g#...",
        "#############g#.",
        "#ggggggggggggg#.",
        "#############g#.",
        "..........#g#...",
        "..........##....",
        "..........#.....",
        "................",
        "................",
        "................",
        "................",
    ],
    "view.png": [
        "................",
        "................",
        "................",
        "................",
        "....########....",
        "..##wwwwwwww##..",
        ".#wwww####wwww#.",
        "#wwww#bbbb#wwww#",
        "#wwww#b##b#wwww#",
        ".#wwww####wwww#.",
        "..##wwwwwwww##..",
        "....########....",
        "................",
        "................",
        "................",
        "................",
    ],
    "download.png": [
        "................",
        ".....######.....",
        ".....#gggg#.....",
        ".....#gggg#.....",
        ".....#gggg#.....",
        ".....#gggg#.....",
        "..####gggg####..",
        "...#gggggggg#...",
        "....#gggggg#....",
        ".....#gggg#.....",
        "......#gg#......",
        ".......##.......",
        "..############..",
        "..#ssssssssss#..",
        "..############..",
        "................",
    ],
    "text.png": on_page([
        "..#w######www#..",
        "..#wwwwwwwwww#..",
        "..#w########w#..",
        "..#wwwwwwwwww#..",
        "..#w#######ww#..",
        "..#wwwwwwwwww#..",
        "..#w#####wwww#..",
    ]),
    "binary.png": on_page([
        "..#w#w##w#www#..",
        "..#w#w#w#wwww#..",
        "..#wwwwwwwwww#..",
        "..#w##w#w#www#..",
        "..#w#w#w#wwww#..",
        "..#wwwwwwwwww#..",
        "..#w#w##w#www#..",
    ]),
    "unknown.png": on_page([
        "..#wwww##wwww#..",
        "..#www#ww#www#..",
        "..#wwwwww#www#..",
        "..#wwwww#wwww#..",
        "..#wwww#wwwww#..",
        "..#wwwwwwwwww#..",
        "..#wwww#wwwww#..",
    ]),
    "menu.png": [
        "................",
        "..############..",
        "..#wwwwwwwwww#..",
        "..#w#w######w#..",
        "..#wwwwwwwwww#..",
        "..#w#w######w#..",
        "..#wwwwwwwwww#..",
        "..#w#w######w#..",
        "..#wwwwwwwwww#..",
        "..#w#w######w#..",
        "..#wwwwwwwwww#..",
        "..#w#w######w#..",
        "..#wwwwwwwwww#..",
        "..############..",
        "................",
        "................",
    ],
    "index.png": [
        "................",
        "....#####.......",
        "...#wwwww#......",
        "..#wwbbbww#.....",
        "..#wbwwwbw#.....",
        "..#wbwwwbw#.....",
        "..#wbwwwbw#.....",
        "..#wwbbbww#.....",
        "...#wwwww##.....",
        "....######s#....",
        "..........#s#...",
        "...........#s#..",
        "............#s#.",
        ".............##.",
        "................",
        "................",
    ],
    "telnet.png": [
        "................",
        ".##############.",
        ".#ssssssssssss#.",
        ".#s##########s#.",
        ".#s#g#######s#..",
        ".#s##g######s#..",
        ".#s#g#######s#..",
        ".#s##########s#.",
        ".#s###ggg####s#.",
        ".#s##########s#.",
        ".#ssssssssssss#.",
        ".##############.",
        "......####......",
        "....########....",
        "................",
        "................",
    ],
    "image.png": [
        "................",
        ".##############.",
        ".#bbbbbbbbbbbb#.",
        ".#bbbbbbbbyybb#.",
        ".#bbbbbbbbyybb#.",
        ".#bbbbbbbbbbbb#.",
        ".#bbbb#bbbbbbb#.",
        ".#bbb#g#bbbbbb#.",
        ".#bb#ggg#bb#bb#.",
        ".#b#ggggg##g#b#.",
        ".##ggggggggggg#.",
        ".#gggggggggggg#.",
        ".##############.",
        "................",
        "................",
        "................",
    ],
    "movie.png": [
        "................",
        ".##############.",
        ".#w#w#w#w#w#w##.",
        ".##############.",
        ".#ssssssssssss#.",
        ".#ssbbbbbbbbss#.",
        ".#ssbbbbbbbbss#.",
        ".#ssbbbbbbbbss#.",
        ".#ssssssssssss#.",
        ".##############.",
        ".#w#w#w#w#w#w##.",
        ".##############.",
        "................",
        "................",
        "................",
        "................",
    ],
    "sound.png": [
        "................",
        ".......######...",
        ".......#rrrr#...",
        ".......#####r#..",
        ".......#....#...",
        ".......#....#...",
        ".......#....#...",
        ".......#....#...",
        "....####....#...",
        "...#rrr#.####...",
        "...#rrr#.#rrr#..",
        "....###..#rrr#..",
        "..........###...",
        "................",
        "................",
        "................",
    ],
    "compressed.png": [
        "................",
        "................",
        "..############..",
        ".#ssssssssssss#.",
        "################",
        "#yyyyyy##yyyyyy#",
        "#yyyyyy##yyyyyy#",
        "#yyyyy#ss#yyyyy#",
        "#yyyyy#ss#yyyyy#",
        "#yyyyyy##yyyyyy#",
        "#yyyyyyyyyyyyyy#",
        "#yyyyyyyyyyyyyy#",
        "################",
        "................",
        "................",
        "................",
    ],
}


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(rows):
    assert len(rows) == 16 and all(len(r) == 16 for r in rows), rows
    raw = b"".join(b"\0" + bytes(ORDER.index(c) for c in r) for r in rows)
    plte = b"".join(bytes(PALETTE[c]) for c in ORDER)
    trns = b"\0"  # the first colour ('.') is transparent
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 3, 0, 0, 0))
            + chunk(b"PLTE", plte) + chunk(b"tRNS", trns) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "etc", "icons")
    os.makedirs(out, exist_ok=True)
    for name, rows in ICONS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(rows))


if __name__ == "__main__":
    main()
