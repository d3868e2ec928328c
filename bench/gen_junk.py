#!/usr/bin/env python3
"""Makes the inputs of the parse benchmark: data that a user might pass as a
manifest by mistake, the same on every run.

  binary  random bytes: refused before any parsing
  text    random fields of letters and "=_-", separated by blanks, with a
          line feed, a backslash (which continues a line) or a byte that is
          not UTF-8 now and then; text enough to be parsed to its end, and
          holding a new keyword name in nearly every field

Usage: gen_junk.py FILE --kind binary|text --size BYTES
"""

import argparse
import random


def junk(kind, size):
    rng = random.Random(size * 2 + (kind == "text"))
    data = rng.randbytes(size)
    if kind == "binary":
        return data
    letters = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ=_-"
    table = bytearray(256)
    for b in range(256):
        if b < 200:
            table[b] = letters[b % len(letters)]
        elif b < 228:
            table[b] = ord(" ")
        elif b < 231:
            table[b] = ord("\n")
        elif b < 232:
            table[b] = ord("\\")
        else:
            table[b] = 0xFF  # not UTF-8: 9% of the bytes, under the third
    return data.translate(bytes(table))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--kind", choices=["binary", "text"], required=True)
    ap.add_argument("--size", type=int, required=True)
    args = ap.parse_args()
    with open(args.file, "wb") as f:
        f.write(junk(args.kind, args.size))


if __name__ == "__main__":
    main()
