"""Writes a stand-in for the capture: a valid 1440 x 1689 PNG of exactly SIZE bytes.

    python3 bench/standin_picture.py OUT [SIZE]

SIZE defaults to 1701529, the reference capture's length. The picture costs the server what a
capture of that length costs, whatever it shows, so the picture rows can be measured at full size
while assets/ holds a smaller one: bench/run.sh --picture OUT.
"""
import random
import struct
import sys
import zlib

WIDTH, HEIGHT = 1440, 1689


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png(noise, padding=0):
    """A flat picture whose rows start with a share `noise` of random bytes, and `padding` bytes
    of comment."""
    rnd = random.Random(7)
    noisy = int(noise * WIDTH * 3)
    rows = bytearray()
    for _ in range(HEIGHT):
        rows += b"\0" + rnd.randbytes(noisy) + b"\x28" * (WIDTH * 3 - noisy)
    parts = [b"\x89PNG\r\n\x1a\n",
             chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)),
             chunk(b"IDAT", zlib.compress(bytes(rows), 6))]
    if padding:
        parts.append(chunk(b"tEXt", b"Comment\0" + b"." * (padding - 8)))
    parts.append(chunk(b"IEND", b""))
    return b"".join(parts)


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1701529
    # Find the noise that falls just short of the size, then pad with a comment chunk (12 bytes
    # of chunk frame and at least 8 of text) to the exact length.
    low, high = 0.0, 1.0
    for _ in range(12):
        mid = (low + high) / 2
        if len(png(mid)) + 20 <= size:
            low = mid
        else:
            high = mid
    picture = png(low)
    missing = size - len(picture)
    if missing < 20:
        sys.exit(f"standin_picture.py: cannot reach {size} bytes")
    picture = png(low, missing - 12)
    assert len(picture) == size, len(picture)
    with open(out, "wb") as f:
        f.write(picture)


if __name__ == "__main__":
    main()
