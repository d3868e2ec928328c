#!/usr/bin/env bash
# Times `vellum -c -T` and `vellum -f -T` against bsdtar's mtree writer, side
# by side in one run, and reports each ratio against its target:
#
#   mixed.tar (0.54 GB, 20,000 members), default keywords, from a file  <= 1.0
#   the same through a pipe (cat x.tar | ... -T -)                      <= 1.0
#   mixed.tar with sha256                                                <= 0.5
#   small.tar (200,000 small members): time, and peak memory             <= 1.0
#   mixed.tar.gz read by the tool itself                                 <= 0.6
#   validating mixed.tar against its manifest, to bsdtar's creation      <= 1.2
#   a 10 GiB member from standard input with sha256: peak memory flat
#     (the same as for 1 GiB) and below 64 MiB
#   100,000 hard links: the run in under 1 s
#   1,000,000 members in one directory: validation / creation           <= 2.0
#
# The data sets are made once by bench/gen_tar.py and bench/gen_tree.py and
# kept in WORKDIR. Builds nothing.
#
# Usage: bench/tar_bench.sh VELLUM [WORKDIR]
#   VELLUM   a built vellum binary (a release build, e.g. build/default/vellum)
#   WORKDIR  where the data sets are kept between runs
#            (default ${TMPDIR:-/tmp}/vellum-bench-tar)
# Environment: RUNS (default 10), WARMUP (default 2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-10}
warmup=${WARMUP:-2}
die() {
  echo "tar_bench.sh: $*" >&2
  exit 1
}
[[ $# -ge 1 && $# -le 2 ]] || die "usage: tar_bench.sh VELLUM [WORKDIR]"
vellum=$(realpath "$1")
work=${2:-${TMPDIR:-/tmp}/vellum-bench-tar}
command -v hyperfine >/dev/null || die "hyperfine is not installed"
command -v bsdtar >/dev/null || die "bsdtar is not installed (Debian package libarchive-tools)"
mkdir -p "$work"
cd "$work"

[[ -e mixed.tar ]] || python3 "$here/gen_tar.py" mixed mixed.tar
[[ -e mixed.tar.gz ]] || gzip -6 -k mixed.tar
if [[ ! -e small.tar ]]; then
  [[ -e tree ]] || python3 "$here/gen_tree.py" tree
  tar -C tree -cf small.tar .
fi
[[ -e links.tar ]] || python3 "$here/gen_tar.py" links links.tar 100000
[[ -e flat.tar ]] || python3 "$here/gen_tar.py" flat flat.tar 1000000

bsd_default='!all,size,type,uid,gid,mode,link,time'
results=$work/results.txt
: >"$results"

# row NAME TARGET VALUE: one line of the summary.
row() { echo "$1|$2|$3" >>"$results"; }

# hyper NAME ARGS...: hyperfine with the run counts, results in NAME.json.
hyper() {
  local name=$1
  shift
  hyperfine --runs "$runs" --warmup "$warmup" --export-json "$work/$name.json" "$@" >/dev/null
}

# ratio NAME: the median time of the first command over the second's.
ratio() {
  python3 - "$work/$1.json" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
m = [statistics.median(x["times"]) for x in r]
print(f"{m[0]/m[1]:.2f} ({m[0]*1000:.0f} ms / {m[1]*1000:.0f} ms)")
PY
}

# median NAME: the first command's median time in seconds.
median() {
  python3 - "$work/$1.json" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"{statistics.median(r[0]['times']):.3f} s")
PY
}

# peak CMD...: the peak resident memory of a command, in KiB.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

echo "== mixed.tar, default keywords, from a file"
hyper mixed-file -N \
  -n vellum "$vellum -c -T mixed.tar" \
  -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @mixed.tar"
row "mixed.tar, default keywords, file: vellum/bsdtar" "<= 1.0" "$(ratio mixed-file)"

echo "== mixed.tar, default keywords, through a pipe"
hyper mixed-pipe \
  -n vellum "cat mixed.tar | $vellum -c -T - >/dev/null" \
  -n bsdtar "cat mixed.tar | bsdtar -cf /dev/null --format=mtree --options='$bsd_default' @-"
row "mixed.tar, default keywords, pipe: vellum/bsdtar" "<= 1.0" "$(ratio mixed-pipe)"

echo "== mixed.tar with sha256"
hyper mixed-sha256 -N \
  -n vellum "$vellum -c -T mixed.tar -K sha256" \
  -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default,sha256 @mixed.tar"
row "mixed.tar, sha256: vellum/bsdtar" "<= 0.5" "$(ratio mixed-sha256)"

echo "== small.tar"
hyper small -N \
  -n vellum "$vellum -c -T small.tar" \
  -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @small.tar"
row "small.tar, time: vellum/bsdtar" "<= 1.0" "$(ratio small)"
vm=$(peak "$vellum" -c -T small.tar)
bm=$(peak bsdtar -cf /dev/null --format=mtree "--options=$bsd_default" @small.tar)
row "small.tar, peak memory: vellum/bsdtar" "<= 1.0" \
  "$(python3 -c "print(f'{$vm/$bm:.2f} ($vm KiB / $bm KiB)')")"

echo "== mixed.tar.gz"
hyper mixed-gz -N \
  -n vellum "$vellum -c -T mixed.tar.gz" \
  -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @mixed.tar.gz"
row "mixed.tar.gz: vellum/bsdtar" "<= 0.6" "$(ratio mixed-gz)"

echo "== validating mixed.tar"
"$vellum" -c -T mixed.tar >mixed.mtree
hyper mixed-check -N \
  -n vellum "$vellum -f mixed.mtree -T mixed.tar" \
  -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @mixed.tar"
row "validate mixed.tar: vellum check/bsdtar creation" "<= 1.2" "$(ratio mixed-check)"

echo "== one big member from standard input, sha256"
big() { # SIZE: peak memory of reading one member of SIZE bytes from a pipe
  local size=$1
  { python3 "$here/gen_tar.py" big-head "$size"; head -c "$size" /dev/zero
    python3 "$here/gen_tar.py" big-tail "$size"; } |
    /usr/bin/time -f %M "$vellum" -c -T - -K sha256 2>&1 >/dev/null | tail -1
}
m1=$(big $((1 << 30)))
m10=$(big $((10 << 30)))
row "10 GiB member from stdin: peak memory (1 GiB: $m1 KiB)" "< 65536 KiB, flat" "$m10 KiB"

echo "== 100,000 hard links"
hyper links -N \
  -n vellum "$vellum -c -T links.tar" \
  -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @links.tar"
row "100,000 hard links: vellum time (vellum/bsdtar $(ratio links))" "< 1 s" "$(median links)"

echo "== 1,000,000 members in one directory"
"$vellum" -c -T flat.tar >flat.mtree
hyper flat -N \
  -n check "$vellum -f flat.mtree -T flat.tar" \
  -n create "$vellum -c -T flat.tar"
row "1M members in one directory: validation/creation" "<= 2.0" "$(ratio flat)"

echo
python3 - "$results" <<'PY'
import sys
rows = [line.rstrip("\n").split("|") for line in open(sys.argv[1])]
w = max(len(r[0]) for r in rows)
print(f"{'scenario':<{w}}  {'target':<18}  measured")
for name, target, value in rows:
    print(f"{name:<{w}}  {target:<18}  {value}")
PY
