#!/usr/bin/env python3
"""Makes the sample ROM images in roms/: deterministic pseudo-random content, the same on
every run, so the files can be made again and compared.

  sample-snx2-full.rom   260224 bytes, second generation: the largest image (2033 blocks)
  sample-snx2-small.rom    4097 bytes, second generation: odd size, the last byte is ignored
                                and the last block is filled with 0xFFFF words
  sample-snx1.rom         65536 bytes, first generation: "QAROZB5K27Code" at byte 48

Usage: tools/make_sample_roms.py [output-folder]   (default: roms/ of the repository)
"""
import os
import sys

SIGNATURE_OFFSET = 48
TEXT_AREA = 16  # bytes 48..63
FIRST_GEN_TEXT = b"QAROZB5K27Code  "
SECOND_GEN_TEXT = b"SNX2 sample ROM "

IMAGES = [
    # file name, size in bytes, text at bytes 48..63, seed
    ("sample-snx2-full.rom", 260224, SECOND_GEN_TEXT, 0x5A2F0001),
    ("sample-snx2-small.rom", 4097, SECOND_GEN_TEXT, 0x5A2F0002),
    ("sample-snx1.rom", 65536, FIRST_GEN_TEXT, 0x5A1F0001),
]


def pseudo_random_bytes(size, seed):
    """xorshift32: a fixed sequence for a given seed."""
    state = seed & 0xFFFFFFFF
    out = bytearray(size)
    for i in range(size):
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out[i] = state & 0xFF
    return out


def make(name, size, text, seed):
    assert len(text) == TEXT_AREA
    data = pseudo_random_bytes(size, seed)
    data[SIGNATURE_OFFSET:SIGNATURE_OFFSET + TEXT_AREA] = text
    return bytes(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "roms")
    os.makedirs(folder, exist_ok=True)
    for name, size, text, seed in IMAGES:
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(make(name, size, text, seed))
        print(f"{path}: {size} bytes")


if __name__ == "__main__":
    main()
