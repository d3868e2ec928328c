#!/usr/bin/env python3
"""Makes the directory data set of the walk benchmarks.

The tree is the same on every run: 40 top directories of 49 subdirectories
each (2,000 directories), 100 small files in every directory (200,000 files),
with contents, names, permission bits and modification times that depend
only on each file's number. Owners are left to the user who runs it.

Usage: gen_tree.py DIR [--dirs N] [--files-per-dir M]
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--dirs", type=int, default=2000)
    parser.add_argument("--files-per-dir", type=int, default=100)
    args = parser.parse_args()

    if os.path.lexists(args.dir):
        sys.exit("gen_tree.py: %s exists already" % args.dir)
    os.makedirs(args.dir)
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
