"""The embedded picture, checked as a file: the PNG signature, the IHDR fields, the chunk list
(IHDR, one or more consecutive IDAT, IEND and nothing else), every CRC, and that the image data
inflates and unfilters to exactly 1440 x 1689 RGB pixels that look like the page capture.

    python3 tests/assets/png_test.py [PNG]

The picture is the argument, else $HALVEX_SCREENSHOT_PNG, else assets/screenshot.png. A table of
damaged copies, made in memory from the same file, shows that each check catches its fault."""
import os
import struct
import sys
import unittest
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PNG_PATH = os.environ.get("HALVEX_SCREENSHOT_PNG", os.path.join(ROOT, "assets", "screenshot.png"))

SIGNATURE = b"\x89PNG\r\n\x1a\n"
WIDTH, HEIGHT = 1440, 1689
# width, height, bit depth, colour type (truecolour), compression, filter method, interlace
IHDR = (WIDTH, HEIGHT, 8, 2, 0, 0, 0)
BPP = 3
STRIDE = WIDTH * BPP
BODY_BG = (0x10, 0x10, 0x14)  # the page body's background, all around the player frame
MARGIN = 16                   # the leftmost columns, inside the body's 22 px padding


class PngError(Exception):
    pass


def read_chunks(data):
    """The (type, body) chunks after the signature; raises on a bad signature, a chunk that runs
    past the end, a bad CRC or bytes after IEND."""
    if data[:8] != SIGNATURE:
        raise PngError("bad signature")
    chunks, at = [], 8
    while at < len(data):
        if at + 12 > len(data):
            raise PngError(f"truncated chunk header at byte {at}")
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        end = at + 12 + size
        if end > len(data):
            raise PngError(f"chunk {kind!r} runs past the end of the file")
        body = data[at + 8:at + 8 + size]
        (crc,) = struct.unpack(">I", data[end - 4:end])
        if zlib.crc32(kind + body) != crc:
            raise PngError(f"bad CRC in chunk {kind.decode('latin-1')} at byte {at}")
        chunks.append((kind, body))
        at = end
        if kind == b"IEND" and at != len(data):
            raise PngError(f"{len(data) - at} bytes after IEND")
    return chunks


def check_chunk_list(chunks):
    """Exactly IHDR, then consecutive IDATs, then an empty IEND."""
    kinds = [k for k, _ in chunks]
    idats = kinds[1:-1]
    if not kinds or kinds[0] != b"IHDR":
        raise PngError(f"first chunk is {kinds[:1]}, not IHDR")
    if kinds[-1] != b"IEND" or len(kinds) < 3:
        raise PngError("no IEND at the end" if kinds[-1] != b"IEND" else "no IDAT")
    if any(k != b"IDAT" for k in idats):
        extra = sorted({k.decode("latin-1") for k in idats if k != b"IDAT"})
        raise PngError(f"chunks other than IHDR, IDAT, IEND: {' '.join(extra)}")
    if chunks[-1][1]:
        raise PngError("IEND is not empty")


def check_ihdr(body):
    if len(body) != 13:
        raise PngError(f"IHDR holds {len(body)} bytes, not 13")
    fields = struct.unpack(">IIBBBBB", body)
    if fields != IHDR:
        raise PngError(f"IHDR is {fields}, expected {IHDR}")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, height, stride, bpp):
    """Undoes the per-row filters (none, sub, up, average, paeth) of non-interlaced image data."""
    if len(raw) != height * (stride + 1):
        raise PngError(f"image data is {len(raw)} bytes, expected {height * (stride + 1)}")
    out = bytearray(height * stride)
    prior = bytearray(stride)
    for y in range(height):
        at = y * (stride + 1)
        kind = raw[at]
        row = bytearray(raw[at + 1:at + 1 + stride])
        if kind == 1:
            for i in range(bpp, stride):
                row[i] = (row[i] + row[i - bpp]) & 255
        elif kind == 2:
            row = bytearray((x + p) & 255 for x, p in zip(row, prior))
        elif kind == 3:
            for i in range(stride):
                left = row[i - bpp] if i >= bpp else 0
                row[i] = (row[i] + ((left + prior[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = row[i - bpp] if i >= bpp else 0
                c = prior[i - bpp] if i >= bpp else 0
                row[i] = (row[i] + paeth(a, prior[i], c)) & 255
        elif kind != 0:
            raise PngError(f"unknown filter {kind} on row {y}")
        out[y * stride:(y + 1) * stride] = row
        prior = row
    return bytes(out)


def inflate(chunks):
    """The IDAT stream inflated; it must be one complete zlib stream with nothing after it."""
    stream = zlib.decompressobj()
    try:
        raw = stream.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    except zlib.error as e:
        raise PngError(f"image data does not inflate: {e}") from None
    if not stream.eof:
        raise PngError("image data stream is cut short")
    if stream.unused_data:
        raise PngError(f"{len(stream.unused_data)} bytes after the end of the image data stream")
    return raw


def check_picture(pixels):
    """Signs that the pixels are the page capture, which also catch a wrong unfilter: the body's
    background down the left margin of every row, and a picture far from a flat placeholder."""
    for y in range(HEIGHT):
        for x in range(MARGIN):
            at = (y * WIDTH + x) * BPP
            px = tuple(pixels[at:at + BPP])
            # The frame's shadow only darkens the background a little.
            if any(not bg - 8 <= c <= bg for c, bg in zip(px, BODY_BG)):
                raise PngError(f"pixel ({x}, {y}) is {px}, not the page background")
    colours = len({pixels[i:i + BPP] for i in range(0, len(pixels), BPP * 7)})
    if colours < 10000:
        raise PngError(f"only {colours} colours in a sample: not a page capture")


def check_png(data):
    """Raises PngError for the first fault; returns the unfiltered RGB pixels."""
    chunks = read_chunks(data)
    check_chunk_list(chunks)
    check_ihdr(chunks[0][1])
    pixels = unfilter(inflate(chunks), HEIGHT, STRIDE, BPP)
    check_picture(pixels)
    return pixels


# Building damaged copies of the real file.

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def assemble(chunks):
    return SIGNATURE + b"".join(chunk(k, b) for k, b in chunks)


def with_ihdr(chunks, **changes):
    names = ("width", "height", "depth", "colour", "compression", "filter", "interlace")
    fields = dict(zip(names, struct.unpack(">IIBBBBB", chunks[0][1])))
    fields.update(changes)
    return assemble([(b"IHDR", struct.pack(">IIBBBBB", *fields.values()))] + chunks[1:])


def with_raw(chunks, raw):
    """The same file with its image data replaced by `raw`, compressed into one IDAT."""
    return assemble([chunks[0], (b"IDAT", zlib.compress(raw, 6)), chunks[-1]])


def insert_before_first_idat(chunks, kind, body):
    return assemble([chunks[0], (kind, body)] + chunks[1:])


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


def first_idat_offset(data):
    at = 8
    while data[at + 4:at + 8] != b"IDAT":
        at += 12 + struct.unpack(">I", data[at:at + 4])[0]
    return at


def dark_raw(raw):
    """Image data whose first row turns a bright red, which the left margin check catches."""
    row0 = bytes([0]) + bytes([255, 0, 0]) * WIDTH
    return row0 + raw[STRIDE + 1:]


def damaged(data, chunks, raw):
    """(what is wrong, damaged bytes, text the error must contain)"""
    idat_at = first_idat_offset(data)
    idats = [i for i, (k, _) in enumerate(chunks) if k == b"IDAT"]
    last_idat = idats[-1]
    if len(idats) > 1:
        last_dropped = chunks[:last_idat] + chunks[last_idat + 1:]
    else:
        # A picture in one IDAT stands for two: its first half stays, the second is dropped.
        body = chunks[last_idat][1]
        last_dropped = chunks[:last_idat] + [(b"IDAT", body[:len(body) // 2])] + chunks[last_idat + 1:]
    return [
        ("signature byte changed", flip(data, 1), "bad signature"),
        ("IHDR body changed, CRC kept", flip(data, 8 + 8 + 3), "bad CRC in chunk IHDR"),
        ("IHDR CRC changed", flip(data, 8 + 8 + 13), "bad CRC in chunk IHDR"),
        ("IDAT body changed, CRC kept", flip(data, idat_at + 8 + 100), "bad CRC in chunk IDAT"),
        ("IEND CRC changed", flip(data, len(data) - 1), "bad CRC in chunk IEND"),
        ("file cut inside the last IDAT", data[:len(data) - 40], "runs past the end"),
        ("IEND missing", data[:len(data) - 12], "no IEND"),
        ("bytes after IEND", data + b"\0\0\0\0", "bytes after IEND"),
        ("tEXt chunk after IHDR", insert_before_first_idat(chunks, b"tEXt", b"Software\0capture"),
         "chunks other than IHDR, IDAT, IEND: tEXt"),
        ("gAMA chunk after IHDR", insert_before_first_idat(chunks, b"gAMA", struct.pack(">I", 45455)),
         "chunks other than IHDR, IDAT, IEND: gAMA"),
        ("sRGB chunk after IHDR", insert_before_first_idat(chunks, b"sRGB", b"\0"),
         "chunks other than IHDR, IDAT, IEND: sRGB"),
        ("pHYs chunk between IDATs",
         assemble(chunks[:2] + [(b"pHYs", struct.pack(">IIB", 3780, 3780, 1))] + chunks[2:]),
         "chunks other than IHDR, IDAT, IEND: pHYs"),
        ("IHDR not first", assemble([chunks[1], chunks[0]] + chunks[2:]), "not IHDR"),
        ("no IDAT", assemble([chunks[0], chunks[-1]]), "no IDAT"),
        ("IEND with a body", assemble(chunks[:-1] + [(b"IEND", b"x")]), "IEND is not empty"),
        ("width 1439", with_ihdr(chunks, width=1439), "IHDR is (1439,"),
        ("height 1690", with_ihdr(chunks, height=1690), "IHDR is (1440, 1690,"),
        ("bit depth 16", with_ihdr(chunks, depth=16), "IHDR is (1440, 1689, 16,"),
        ("colour type 6 (with alpha)", with_ihdr(chunks, colour=6), "IHDR is (1440, 1689, 8, 6,"),
        ("interlaced", with_ihdr(chunks, interlace=1), "IHDR is (1440, 1689, 8, 2, 0, 0, 1)"),
        ("last IDAT truncated, CRC made good",
         assemble(chunks[:last_idat] + [(b"IDAT", chunks[last_idat][1][:-64])] + chunks[last_idat + 1:]),
         "cut short"),
        ("last IDAT dropped", assemble(last_dropped), "cut short"),
        ("garbage after the zlib stream",
         assemble(chunks[:-1] + [(b"IDAT", b"\1\2\3")] + chunks[-1:]), "after the end of the image data"),
        ("IDAT bytes that do not inflate", assemble([chunks[0], (b"IDAT", b"\x78\x9c\xff\xff\xff"), chunks[-1]]),
         "does not inflate"),
        ("one row too few", with_raw(chunks, raw[:-(STRIDE + 1)]), f"expected {HEIGHT * (STRIDE + 1)}"),
        ("one byte too many", with_raw(chunks, raw + b"\0"), f"expected {HEIGHT * (STRIDE + 1)}"),
        ("filter type 5 on a row", with_raw(chunks, raw[:(STRIDE + 1) * 7] + b"\5" + raw[(STRIDE + 1) * 7 + 1:]),
         "unknown filter 5 on row 7"),
        ("a red first row", with_raw(chunks, dark_raw(raw)), "pixel (0, 0) is (255, 0, 0)"),
        ("a flat picture", with_raw(chunks, (b"\0" + bytes(BODY_BG) * WIDTH) * HEIGHT), "only 1 colours"),
    ]


class PngTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PNG_PATH, "rb") as f:
            cls.data = f.read()
        cls.chunks = read_chunks(cls.data)
        cls.raw = inflate(cls.chunks)

    def test_the_picture_is_a_bare_rgb_png_of_the_page(self):
        pixels = check_png(self.data)
        self.assertEqual(len(pixels), WIDTH * HEIGHT * 3)
        self.assertEqual(len(self.raw), HEIGHT * (STRIDE + 1))
        self.assertEqual(self.data[:8], SIGNATURE)
        self.assertEqual(struct.unpack(">IIBBBBB", self.chunks[0][1]), IHDR)
        self.assertEqual({k for k, _ in self.chunks}, {b"IHDR", b"IDAT", b"IEND"})

    def test_each_fault_is_caught(self):
        for what, data, expected in damaged(self.data, self.chunks, self.raw):
            with self.subTest(what):
                with self.assertRaises(PngError) as caught:
                    check_png(data)
                self.assertIn(expected, str(caught.exception))

    def test_each_filter_is_undone(self):
        # Two rows of two pixels; row 0 is stored unfiltered, row 1 with each filter by hand.
        # Row 0: (190,20,50) (200,100,10); row 1: (15,25,100) (210,90,60). On row 1's second
        # pixel the paeth predictor picks left, up and upper-left for its three bytes.
        row0 = bytes([0, 190, 20, 50, 200, 100, 10])
        want = bytes([190, 20, 50, 200, 100, 10, 15, 25, 100, 210, 90, 60])
        cases = [
            ("none", [0, 15, 25, 100, 210, 90, 60]),
            ("sub", [1, 15, 25, 100, 195, 65, 216]),
            ("up", [2, 81, 5, 50, 10, 246, 50]),
            ("average", [3, 176, 15, 75, 103, 28, 5]),
            ("paeth", [4, 81, 5, 50, 195, 246, 10]),
        ]
        for name, row1 in cases:
            with self.subTest(name):
                self.assertEqual(unfilter(row0 + bytes(row1), 2, 6, 3), want)

    def test_paeth_picks_the_nearest_predictor(self):
        # (left a, up b, upper-left c, chosen); the last two are ties, won by up over
        # upper-left and by left over upper-left
        cases = [(10, 20, 15, 15), (10, 20, 10, 20), (10, 20, 20, 10), (0, 0, 0, 0),
                 (100, 50, 200, 50), (50, 100, 200, 50), (255, 0, 128, 128),
                 (4, 10, 6, 10), (10, 4, 6, 10)]
        for a, b, c, chosen in cases:
            with self.subTest(a=a, b=b, c=c):
                self.assertEqual(paeth(a, b, c), chosen)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        PNG_PATH = sys.argv.pop(1)
    unittest.main()
