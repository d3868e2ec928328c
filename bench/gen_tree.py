#!/usr/bin/env python3
"""Makes the directory data sets of the walk benchmarks.

Each set is the same on every run: contents, names, permission bits and
modification times depend only on each file's number. Owners are left to
the user who runs it.

  small (default)  40 top directories of 49 subdirectories each (2,000
                   directories), 100 small files in every directory
                   (200,000 files); --dirs and --files-per-dir scale it
  large            32 files of 64 MiB (2 GiB)
  mixed            a source-like tree: 400 directories of 50 files (20,000),
                   mostly of a few KiB, every 50th of about 1 MiB (0.5 GB)
  cksum            one file of 1 GiB

Usage: gen_tree.py DIR [--set small|large|mixed|cksum] [--dirs N] [--files-per-dir M]
DIR must not exist yet.
"""

import argparse
import os
import sys

BASE_TIME_NS = 1_600_000_000 * 1_000_000_000
MODES = (0o644, 0o644, 0o644, 0o664, 0o600, 0o755)


def layout(total_dirs):
    """Directory paths, relative, parents before children: top dirs of
    `per_top` subdirectories each, as many as fit in total_dirs."""
    per_top = 49
    tops = max(1, total_dirs // (per_top + 1))
    dirs = []
    for t in range(tops):
        top = "d%02d" % t
        dirs.append(top)
        for s in range(per_top):
            if len(dirs) >= total_dirs:
                break
            dirs.append("%s/s%02d" % (top, s))
    return dirs


def contents(n):
    # 0 to 511 bytes, varied but fixed for file n.
    line = ("file %d of the walk benchmark\n" % n).encode()
    size = (n * 37) % 512
    return (line * (size // len(line) + 1))[:size]


# 1 MiB of bytes that look random, fixed from run to run; big files are
# made of it, each block marked with the file's and the block's number.
BLOCK = bytes((i * 2654435761 >> 13) & 0xFF for i in range(1 << 20))


def big_file(path, n, size):
    with open(path, "wb") as f:
        written = 0
        block = 0
        while written < size:
            step = min(len(BLOCK), size - written)
            mark = b"%d.%d:" % (n, block)
            f.write((mark + BLOCK[len(mark):])[:step])
            written += step
            block += 1
    t = BASE_TIME_NS + n * 1_000_003
    os.chmod(path, 0o644)
    os.utime(path, ns=(t, t))


def make_large(root, count, size):
    for n in range(count):
        big_file(os.path.join(root, "big%02d.bin" % n), n, size)
    os.utime(root, ns=(BASE_TIME_NS, BASE_TIME_NS))
    print("%s: %d files of %d bytes" % (root, count, size))


def make_mixed(root):
    n = 0
    total = 0
    for t in range(20):
        for s in range(20):
            path = os.path.join(root, "src%02d" % t, "mod%02d" % s)
            os.makedirs(path)
            for i in range(50):
                name = os.path.join(path, "file%02d.c" % i)
                if n % 50 == 49:
                    size = 900_000 + (n * 7919) % 200_000
                    big_file(name, n, size)
                else:
                    size = (n * 7919) % 16384
                    with open(name, "wb") as f:
                        f.write((BLOCK[n % 4096:] * 2)[:size])
                    tm = BASE_TIME_NS + n * 1_000_003
                    os.chmod(name, MODES[n % len(MODES)])
                    os.utime(name, ns=(tm, tm))
                total += size
                n += 1
    for dirpath, dirnames, _ in os.walk(root, topdown=False):
        os.utime(dirpath, ns=(BASE_TIME_NS, BASE_TIME_NS))
    print("%s: %d files, %d bytes" % (root, n, total))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--set", choices=("small", "large", "mixed", "cksum"), default="small")
    parser.add_argument("--dirs", type=int, default=2000)
    parser.add_argument("--files-per-dir", type=int, default=100)
    args = parser.parse_args()

    if os.path.lexists(args.dir):
        sys.exit("gen_tree.py: %s exists already" % args.dir)
    os.makedirs(args.dir)
    if args.set == "large":
        return make_large(args.dir, 32, 64 << 20)
    if args.set == "cksum":
        return make_large(args.dir, 1, 1 << 30)
    if args.set == "mixed":
        return make_mixed(args.dir)
    dirs = layout(args.dirs)
    n = 0
    for d in dirs:
        path = os.path.join(args.dir, d)
        os.mkdir(path)
        for i in range(args.files_per_dir):
            name = os.path.join(path, "f%03d.dat" % i)
            with open(name, "wb") as f:
                f.write(contents(n))
            os.chmod(name, MODES[n % len(MODES)])
            t = BASE_TIME_NS + n * 1_000_003
            os.utime(name, ns=(t, t))
            n += 1
    # Directories last, since adding names changes their times.
    for d in reversed(dirs):
        path = os.path.join(args.dir, d)
        os.chmod(path, 0o755)
        os.utime(path, ns=(BASE_TIME_NS, BASE_TIME_NS))
    os.utime(args.dir, ns=(BASE_TIME_NS, BASE_TIME_NS))
    print("%s: %d directories, %d files" % (args.dir, len(dirs), n))


if __name__ == "__main__":
    main()
