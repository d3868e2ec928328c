#!/usr/bin/env python3
"""Makes the archive data sets of the archive benchmarks.

Every set is the same on every run: names, sizes, contents, modes, owners and
times depend only on each member's number.

  mixed OUT        about 0.54 GB in 20,000 members: 1,000 directories, 18,000
                   files (most of 0-32 KiB, 200 of 0.25-2.3 MiB; 40% random
                   bytes, the rest text-like, so gzip makes it about half),
                   500 symbolic links and 500 hard links (GNU format)
  links OUT N      one file and N hard links to it, in 100 directories
  flat OUT N       N empty files in one directory
  twice IN OUT     the members of the archive IN twice, under one/ and two/
                   (mixed twice: about 1.1 GB)
  big-head SIZE    to standard output: the header of one member of SIZE
                   bytes; its data, the padding and the end follow with
                   big-tail (so a shell can send the data from /dev/zero)
  big-tail SIZE    to standard output: the padding after SIZE bytes of data
                   and the end-of-archive blocks

Usage: gen_tar.py mixed OUT | links OUT N | flat OUT N | twice IN OUT |
       big-head SIZE | big-tail SIZE
"""

import copy
import io
import random
import sys
import tarfile

BASE_TIME = 1_600_000_000
MODES = (0o644, 0o644, 0o644, 0o664, 0o600, 0o755)


def info(name, n, kind=tarfile.REGTYPE, size=0, link=""):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.size = size if kind == tarfile.REGTYPE else 0
    ti.linkname = link
    ti.mode = 0o755 if kind == tarfile.DIRTYPE else MODES[n % len(MODES)]
    ti.uid = 1000 + n % 3
    ti.gid = 100 + n % 2
    ti.uname = "user%d" % (n % 3)
    ti.gname = "group%d" % (n % 2)
    ti.mtime = BASE_TIME + n * 7
    return ti


def mixed(out):
    rng = random.Random(8)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(3000)]
    text = bytearray()
    while len(text) < 4 << 20:
        text += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
    text = bytes(text)

    def contents(size):
        if rng.random() < 0.4:
            return rng.randbytes(size)
        start = rng.randrange(0, len(text) - min(size, len(text) - 1))
        chunk = text[start:start + size]
        while len(chunk) < size:
            chunk += text[:size - len(chunk)]
        return chunk

    dirs = ["d%02d" % t for t in range(40)]
    dirs += ["d%02d/s%02d" % (t, s) for t in range(40) for s in range(24)]
    files = []
    with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as tar:
        n = 0
        for d in dirs:
            tar.addfile(info(d, n, tarfile.DIRTYPE))
            n += 1
        for i in range(18000):
            d = dirs[40 + i % (len(dirs) - 40)]
            name = "%s/f%05d" % (d, i)
            size = rng.randint(256 << 10, 2400 << 10) if i % 90 == 0 else rng.randint(0, 32 << 10)
            tar.addfile(info(name, n, size=size), io.BytesIO(contents(size)))
            files.append(name)
            n += 1
        for i in range(500):
            tar.addfile(info("%s/l%03d" % (dirs[i % 40], i), n, tarfile.SYMTYPE,
                             link="../" + files[i * 31]))
            n += 1
        for i in range(500):
            tar.addfile(info("%s/h%03d" % (dirs[i % 40], i), n, tarfile.LNKTYPE,
                             link=files[i * 17 + 3]))
            n += 1


def links(out, count):
    with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as tar:
        tar.addfile(info("target", 0, size=5), io.BytesIO(b"data\n"))
        for d in range(100):
            tar.addfile(info("d%02d" % d, 1, tarfile.DIRTYPE))
        for i in range(count):
            tar.addfile(info("d%02d/link%06d" % (i % 100, i), i, tarfile.LNKTYPE, link="target"))


def flat(out, count):
    with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as tar:
        tar.addfile(info("d", 0, tarfile.DIRTYPE))
        for i in range(count):
            tar.addfile(info("d/f%07d" % i, i))


def twice(src, out):
    with tarfile.open(src) as inp, tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as tar:
        members = inp.getmembers()
        for prefix in ("one/", "two/"):
            for m in members:
                c = copy.copy(m)
                c.name = prefix + m.name
                if c.islnk():
                    c.linkname = prefix + m.linkname
                tar.addfile(c, inp.extractfile(m) if m.isreg() else None)


def big_head(size):
    sys.stdout.buffer.write(info("big", 0, size=size).tobuf(tarfile.GNU_FORMAT))


def big_tail(size):
    sys.stdout.buffer.write(b"\0" * ((-size) % 512) + b"\0" * 1024)


def main(argv):
    if len(argv) == 3 and argv[1] == "mixed":
        mixed(argv[2])
    elif len(argv) == 4 and argv[1] == "links":
        links(argv[2], int(argv[3]))
    elif len(argv) == 4 and argv[1] == "flat":
        flat(argv[2], int(argv[3]))
    elif len(argv) == 4 and argv[1] == "twice":
        twice(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == "big-head":
        big_head(int(argv[2]))
    elif len(argv) == 3 and argv[1] == "big-tail":
        big_tail(int(argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
