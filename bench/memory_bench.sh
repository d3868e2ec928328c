#!/usr/bin/env bash
# Peak memory of the runs whose size a hostile or simply huge input decides:
# a manifest of many lines against an empty directory, a deeply nested one
# against nothing, a deep tree made and checked, and an archive checked
# against a big manifest. Each row is held to its bound; the script fails
# when one is passed.
#
#   bench/memory_bench.sh [VELLUM]
#
# Settings (environment): LINES (lines of the full-path manifest, 5000000),
# DEPTH (levels of the deep tree, 10000), NESTED (levels of the nested
# manifest against nothing, 30000), WORK (scratch folder, a fresh one in
# TMPDIR). The bounds are those of the full-size cases (1 GB manifests,
# 10,000 levels), so a smaller run meets them with room to spare.
set -euo pipefail

vellum=$(realpath "${1:-build/default/vellum}")
lines=${LINES:-5000000}
depth=${DEPTH:-10000}
nested=${NESTED:-30000}
work=${WORK:-$(mktemp -d)}
trap 'rm -rf "$work"' EXIT
failed=0

# peak BOUND-MIB LABEL COMMAND...: runs COMMAND (its output dropped) and
# prints its peak resident size against the bound.
peak() {
  local bound=$1 label=$2
  shift 2
  local status=0
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>"$work/err" || status=$?
  local kb
  kb=$(tail -1 "$work/rss")
  local verdict=ok
  if ((kb > bound * 1024)); then
    verdict="OVER ${bound} MiB"
    failed=1
  fi
  printf '%-58s %8.1f MiB  status %d  %s\n' "$label" "$(echo "$kb / 1024" | bc -l)" "$status" \
    "$verdict"
}

# first_line COMMAND...: the seconds until COMMAND writes its first byte.
first_line() {
  python3 - "$@" <<'EOF'
import subprocess, sys, time
start = time.perf_counter()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
p.stdout.read(1)
first = time.perf_counter() - start
while p.stdout.read(1 << 20):
    pass
p.wait()
print("%.2f s to the first line, %.2f s in all" % (first, time.perf_counter() - start))
EOF
}

mkdir -p "$work/empty"
echo "# inputs: $lines full-path lines, $depth levels, $nested nested levels"
python3 - "$work" "$lines" "$depth" "$nested" <<'EOF'
import os, sys
work, lines, depth, nested = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
per_dir = 40000
with open(os.path.join(work, "full.mtree"), "w", buffering=1 << 24) as out:
    out.write("#mtree\n. type=dir\n")
    written = 0
    d = 0
    while written < lines:
        rows = [f"./d{d:05d} type=dir\n"]
        rows += [f"./d{d:05d}/f{f:05d} size=1\n" for f in range(min(per_dir, lines - written))]
        out.write("".join(rows))
        written += len(rows) - 1
        d += 1
with open(os.path.join(work, "nested.mtree"), "w") as out:
    out.write("#mtree\n. type=dir\n" + "d type=dir\n" * nested + "..\n" * (nested + 1))
deep = os.path.join(work, "deep")
os.mkdir(deep)
fd = os.open(deep, os.O_RDONLY)
for _ in range(depth):
    os.mkdir("d", dir_fd=fd)
    child = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = child
with open(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
    f.write("x")
os.close(fd)
EOF
(cd "$work/deep" && tar cf "$work/deep.tar" .)
"$vellum" -c -p "$work/deep" >"$work/deep.mtree"
"$vellum" -c -T "$work/deep.tar" >"$work/deep-tar.mtree"
printf 'x' >"$work/one"
tar cf "$work/small.tar" -C "$work" one

echo "# peak resident size (bound)"
peak 64 "full-path manifest against an empty directory" \
  "$vellum" -f "$work/full.mtree" -p "$work/empty"
peak 64 "full-path manifest against an empty directory, json" \
  "$vellum" -f "$work/full.mtree" -p "$work/empty" -result-format json
peak 64 "full-path manifest against an archive" \
  "$vellum" -f "$work/full.mtree" -T "$work/small.tar"
peak 64 "the same from standard input, against an archive" \
  sh -c 'cat "$3" | "$1" -f - -T "$2"' sh "$vellum" "$work/small.tar" "$work/full.mtree"
peak 32 "-list-used of the full-path manifest" \
  "$vellum" -list-used -f "$work/full.mtree"
peak 64 "$nested nested levels against an empty directory" \
  "$vellum" -f "$work/nested.mtree" -p "$work/empty"
peak 32 "$depth levels: create" "$vellum" -c -p "$work/deep"
peak 32 "$depth levels: validate" "$vellum" -f "$work/deep.mtree" -p "$work/deep"
peak 32 "$depth levels: create from the archive" "$vellum" -c -T "$work/deep.tar"
peak 32 "$depth levels: validate the archive" \
  "$vellum" -f "$work/deep-tar.mtree" -T "$work/deep.tar"
echo "# $nested nested levels against an empty directory: $(first_line "$vellum" \
  -f "$work/nested.mtree" -p "$work/empty")"
exit "$failed"
