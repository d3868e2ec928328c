#!/usr/bin/env bash
# Times `vellum -c -T` and `vellum -f -T` against bsdtar's mtree writer, side
# by side in one run, and reports each ratio against its target:
#
#   mixed-file    mixed.tar (0.54 GB, 20,000 members), default keywords,
#                 from a file                                          <= 1.0
#   mixed-pipe    the same through a pipe (cat x.tar | ... -T -)       <= 1.0
#   mixed-sha256  mixed.tar with sha256                                <= 0.5
#   small         small.tar (200,000 small members): time, and peak
#                 memory                                               <= 1.0
#   mixed-gz      mixed.tar.gz read by the tool itself                 <= 0.6
#   xz-mt         twice.tar (mixed twice, 1.1 GB) compressed by xz -T0,
#                 in blocks the decoder spreads over threads: time, and
#                 peak memory stated                                   <= 0.5
#   xz-one        the same in one block (xz -1 -T1): one decoder thread
#                                                                      <= 1.0
#   mixed-check   validating mixed.tar against its manifest, to
#                 bsdtar's creation                                    <= 1.2
#   big           a 10 GiB member from standard input with sha256: peak
#                 memory flat (the same as for 1 GiB) and below 64 MiB
#   links         100,000 hard links: the run in under 1 s
#   flat          1,000,000 members in one directory: validation /
#                 creation                                             <= 2.0
#
# Given BASELINE, every timed row also runs the baseline and VELLUM in turns
# (A B A B ..., each run timed alone, so that a drift of the machine hits
# both alike), RUNS times each on all CPUs and again on one (taskset -c 0),
# and the output ends with a table for each: the two medians, new/baseline,
# and a flag on the rows more than 5% slower. flat gives two lines there,
# validation and creation; big compares peak memory instead, in the summary.
#
# The data sets are made once by bench/gen_tar.py and bench/gen_tree.py and
# kept in BENCH_DIR. Builds nothing.
#
# Usage: bench/tar_bench.sh VELLUM [BASELINE]
#   VELLUM    a built vellum binary (a release build, e.g. build/default/vellum)
#   BASELINE  an earlier vellum binary to judge VELLUM against (optional)
# Environment: BENCH_DIR where the data sets are kept between runs (default
# ${TMPDIR:-/tmp}/vellum-bench-tar), RUNS (default 10; 10 or more to judge 5%
# against a baseline) and WARMUP (default 2) runs per command, ROWS (default
# all: a space-separated list of the rows above), SCALE=0 to leave out flat.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-10}
warmup=${WARMUP:-2}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/vellum-bench-tar}
all_rows="mixed-file mixed-pipe mixed-sha256 small mixed-gz xz-mt xz-one mixed-check big links flat"
rows=${ROWS:-$all_rows}
die() {
  echo "tar_bench.sh: $*" >&2
  exit 1
}
[[ $# -ge 1 && $# -le 2 ]] || die "usage: tar_bench.sh VELLUM [BASELINE]"
vellum=$(realpath "$1")
baseline=${2:+$(realpath "$2")}
[[ -f $vellum && -x $vellum ]] || die "$vellum is not an executable"
[[ -z $baseline || ! -d $baseline ]] ||
  die "$baseline is a directory: BASELINE is a vellum binary, the data sets are in BENCH_DIR"
[[ -z $baseline || -x $baseline ]] || die "$baseline is not an executable"
command -v hyperfine >/dev/null || die "hyperfine is not installed"
command -v bsdtar >/dev/null || die "bsdtar is not installed (Debian package libarchive-tools)"
command -v taskset >/dev/null || die "taskset is not installed (util-linux)"
for r in $rows; do
  [[ " $all_rows " == *" $r "* ]] || die "no row $r (rows: $all_rows)"
done
cpus=$(nproc)

has_row() { [[ " $rows " == *" $1 "* && ! ($1 == flat && ${SCALE:-1} == 0) ]]; }
# needs ROW...: whether any of the rows runs.
needs() {
  local r
  for r in "$@"; do has_row "$r" && return 0; done
  return 1
}

mkdir -p "$work"
cd "$work"

if needs mixed-file mixed-pipe mixed-sha256 mixed-gz mixed-check xz-mt xz-one; then
  [[ -e mixed.tar ]] || python3 "$here/gen_tar.py" mixed mixed.tar
fi
if has_row mixed-gz; then
  [[ -e mixed.tar.gz ]] || gzip -6 -k mixed.tar
fi
if needs xz-mt xz-one; then
  [[ -e twice.tar ]] || python3 "$here/gen_tar.py" twice mixed.tar twice.tar
fi
if has_row xz-mt; then
  [[ -e twice-mt.tar.xz ]] || xz -T0 -c twice.tar >twice-mt.tar.xz
fi
if has_row xz-one; then
  [[ -e twice-one.tar.xz ]] || xz -1 -T1 -c twice.tar >twice-one.tar.xz
fi
if has_row small && [[ ! -e small.tar ]]; then
  [[ -e small-200k ]] || python3 "$here/gen_tree.py" small-200k
  tar -C small-200k -cf small.tar .
fi
if has_row links; then
  [[ -e links.tar ]] || python3 "$here/gen_tar.py" links links.tar 100000
fi
if has_row flat; then
  [[ -e flat.tar ]] || python3 "$here/gen_tar.py" flat flat.tar 1000000
fi

bsd_default='!all,size,type,uid,gid,mode,link,time'
results=$work/results.txt
baseline_table=$work/baseline.txt
: >"$results"
: >"$baseline_table"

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

# interleave, against, compare and report: the comparison with the baseline.
# shellcheck source=bench/baseline_lib.sh
source "$here/baseline_lib.sh"

echo "CPUs: $cpus; runs: $runs (warm-up $warmup)"

if has_row mixed-file; then
  echo "== mixed.tar, default keywords, from a file"
  hyper mixed-file -N \
    -n vellum "$vellum -c -T mixed.tar" \
    -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @mixed.tar"
  row "mixed.tar, default keywords, file: vellum/bsdtar" "<= 1.0" "$(ratio mixed-file)"
  compare mixed-file "-c -T mixed.tar"
fi

if has_row mixed-pipe; then
  echo "== mixed.tar, default keywords, through a pipe"
  hyper mixed-pipe \
    -n vellum "cat mixed.tar | $vellum -c -T - >/dev/null" \
    -n bsdtar "cat mixed.tar | bsdtar -cf /dev/null --format=mtree --options='$bsd_default' @-"
  row "mixed.tar, default keywords, pipe: vellum/bsdtar" "<= 1.0" "$(ratio mixed-pipe)"
  compare mixed-pipe "-c -T - >/dev/null" "cat mixed.tar"
fi

if has_row mixed-sha256; then
  echo "== mixed.tar with sha256"
  hyper mixed-sha256 -N \
    -n vellum "$vellum -c -T mixed.tar -K sha256" \
    -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default,sha256 @mixed.tar"
  row "mixed.tar, sha256: vellum/bsdtar" "<= 0.5" "$(ratio mixed-sha256)"
  compare mixed-sha256 "-c -T mixed.tar -K sha256"
fi

if has_row small; then
  echo "== small.tar"
  hyper small -N \
    -n vellum "$vellum -c -T small.tar" \
    -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @small.tar"
  row "small.tar, time: vellum/bsdtar" "<= 1.0" "$(ratio small)"
  vm=$(peak "$vellum" -c -T small.tar)
  bm=$(peak bsdtar -cf /dev/null --format=mtree "--options=$bsd_default" @small.tar)
  value=$(python3 -c "print(f'{$vm/$bm:.2f} ($vm KiB / $bm KiB)')")
  [[ -z $baseline ]] || value+="; baseline $(peak "$baseline" -c -T small.tar) KiB"
  row "small.tar, peak memory: vellum/bsdtar" "<= 1.0" "$value"
  compare small "-c -T small.tar"
fi

if has_row mixed-gz; then
  echo "== mixed.tar.gz"
  hyper mixed-gz -N \
    -n vellum "$vellum -c -T mixed.tar.gz" \
    -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @mixed.tar.gz"
  row "mixed.tar.gz: vellum/bsdtar" "<= 0.6" "$(ratio mixed-gz)"
  compare mixed-gz "-c -T mixed.tar.gz"
fi

for r in xz-mt xz-one; do
  has_row $r || continue
  f=twice-${r#xz-}.tar.xz
  echo "== $f"
  hyper $r -N \
    -n vellum "$vellum -c -T $f" \
    -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @$f"
  target="<= 0.5"
  [[ $r == xz-one ]] && target="<= 1.0"
  row "$f: vellum/bsdtar" "$target" "$(ratio $r)"
  row "$f, peak memory: vellum, bsdtar" "stated" \
    "$(peak "$vellum" -c -T $f) KiB, $(peak bsdtar -cf /dev/null --format=mtree "--options=$bsd_default" @$f) KiB"
  compare $r "-c -T $f"
done

if has_row mixed-check; then
  echo "== validating mixed.tar"
  "$vellum" -c -T mixed.tar >mixed.mtree
  hyper mixed-check -N \
    -n vellum "$vellum -f mixed.mtree -T mixed.tar" \
    -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @mixed.tar"
  row "validate mixed.tar: vellum check/bsdtar creation" "<= 1.2" "$(ratio mixed-check)"
  compare mixed-check "-f mixed.mtree -T mixed.tar"
fi

# big VELLUM SIZE: the peak memory of reading one member of SIZE bytes from a
# pipe.
big() {
  local bin=$1 size=$2
  { python3 "$here/gen_tar.py" big-head "$size"; head -c "$size" /dev/zero
    python3 "$here/gen_tar.py" big-tail "$size"; } |
    /usr/bin/time -f %M "$bin" -c -T - -K sha256 2>&1 >/dev/null | tail -1
}

if has_row big; then
  echo "== one big member from standard input, sha256"
  m1=$(big "$vellum" $((1 << 30)))
  m10=$(big "$vellum" $((10 << 30)))
  value="$m10 KiB"
  [[ -z $baseline ]] || value+="; baseline $(big "$baseline" $((10 << 30))) KiB"
  row "10 GiB member from stdin: peak memory (1 GiB: $m1 KiB)" "< 65536 KiB, flat" "$value"
fi

if has_row links; then
  echo "== 100,000 hard links"
  hyper links -N \
    -n vellum "$vellum -c -T links.tar" \
    -n bsdtar "bsdtar -cf /dev/null --format=mtree --options=$bsd_default @links.tar"
  row "100,000 hard links: vellum time (vellum/bsdtar $(ratio links))" "< 1 s" "$(median links)"
  compare links "-c -T links.tar"
fi

if has_row flat; then
  echo "== 1,000,000 members in one directory"
  "$vellum" -c -T flat.tar >flat.mtree
  hyper flat -N \
    -n check "$vellum -f flat.mtree -T flat.tar" \
    -n create "$vellum -c -T flat.tar"
  row "1M members in one directory: validation/creation" "<= 2.0" "$(ratio flat)"
  compare "flat, validation" "-f flat.mtree -T flat.tar"
  compare "flat, creation" "-c -T flat.tar"
fi

echo
python3 - "$results" <<'PY'
import sys
rows = [line.rstrip("\n").split("|") for line in open(sys.argv[1])]
w = max((len(r[0]) for r in rows), default=8)
print(f"{'scenario':<{w}}  {'target':<18}  measured")
for name, target, value in rows:
    print(f"{name:<{w}}  {target:<18}  {value}")
PY

[[ -z $baseline ]] || report
