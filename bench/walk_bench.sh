#!/usr/bin/env bash
# Times vellum against the tools users would otherwise pick, side by side in
# one run, on the data sets of bench/gen_tree.py, and reports the ratios:
#
#   create      manifest of the 200K tree, default keywords      mtree -c
#   validate    validation of that tree                          mtree -f
#   sha256-big  SHA-256 of 2 GiB in 32 files                      cat; find | xargs -P sha256sum
#   sha256-mix  SHA-256 of the 0.5 GB source-like tree            find | xargs -P sha256sum
#   six-digests md5, sha1, sha256, sha384, sha512, rmd160 of it   mtree -c -K ...
#   cksum-one   cksum of one 1 GiB file                          GNU cksum
#   cksum-big   cksum of the 2 GiB of 32 files                   GNU cksum
#   cpus        creation and validation of the 200K tree under taskset on 1,
#               2, 4, 8 and all CPUs, beside mtree -c and mtree -f, every
#               command in turns (RUNS rounds, at least 5), with the load
#               average before and after: each count's time over one CPU's,
#               and all CPUs' over mtree's; again on each tree of CPUS_TREES
#   parse       a file that is no manifest, of 1, 4 and 16 MB: random bytes
#               (refused at once), and text junk of ever new keyword names
#               (read to its end by -list-used, and by the scan for the
#               keywords used that a validation makes), with the exponent b
#               of time ~ size^b: reading must stay linear (b near 1)
#
# Each row runs on all CPUs, then on one (taskset -c 0). Then the peak
# memory of each row, and the time and peak memory of creation and validation
# at 50K, 200K and 1M objects, with the exponent b of time ~ objects^b
# between each two.
#
# Given BASELINE, every row also runs the baseline and VELLUM in turns
# (A B A B ..., each run timed alone, so that a drift of the machine hits
# both alike), RUNS times each on all CPUs and again on one, and the output
# ends with a table for each: the two medians, new/baseline, and a flag on
# the rows more than 5% slower. The scale row adds creation and validation
# of the 50K and 1M trees (the 200K tree is the create and validate rows).
#
# Usage: bench/walk_bench.sh VELLUM [BASELINE]
#   VELLUM    a built vellum binary, e.g. build/default/vellum (a release
#             build: a sanitized one measures the sanitizer)
#   BASELINE  an earlier vellum binary to judge VELLUM against (optional)
# Environment: BENCH_DIR where the data sets are (made when missing; default
# ${TMPDIR:-/tmp}/vellum-bench), RUNS (default 10; 10 or more to judge 5%
# against a baseline) and WARMUP (default 2) runs per command, ROWS (default
# all: a space-separated list of the rows above, or "scale"), SCALE=0 to
# leave out the 1M tree, CPUS_TREES more trees for the cpus row (a
# space-separated list of paths, /usr say: a tree of small directories,
# where the work per directory weighs more). BASELINE runs in the parse row at 1 and 4 MB only
# (builds whose scan was quadratic took minutes at 16 MB).
#
# Each tool validates against the manifest it created itself, so that both
# check the keywords they record by default. Timings are of one run of this
# script on one machine, with a warm page cache; compare the ratios.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-10}
warmup=${WARMUP:-2}
data=${BENCH_DIR:-${TMPDIR:-/tmp}/vellum-bench}
all_rows="create validate cpus sha256-big sha256-mix six-digests cksum-one cksum-big parse scale"
rows=${ROWS:-$all_rows}

die() {
  echo "walk_bench.sh: $*" >&2
  exit 1
}

[[ $# -ge 1 && $# -le 2 ]] || die "usage: walk_bench.sh VELLUM [BASELINE]"
vellum=$(realpath "$1")
baseline=${2:+$(realpath "$2")}
[[ -x $vellum ]] || die "$vellum is not an executable"
[[ -z $baseline || -x $baseline ]] || die "$baseline is not an executable"
command -v hyperfine >/dev/null || die "hyperfine is not installed"
mtree=$(command -v mtree) || die "mtree is not installed (Debian package mtree-netbsd)"
command -v python3 >/dev/null || die "python3 is needed for the data sets and the summaries"
command -v taskset >/dev/null || die "taskset is not installed (util-linux)"
[[ -x /usr/bin/time ]] || die "GNU time (/usr/bin/time) is needed for peak memory"
for r in $rows; do
  [[ " $all_rows " == *" $r "* ]] || die "no row $r (rows: $all_rows)"
done
cpus=$(nproc)

# make NAME ARGS...: the data set NAME under $data, made when missing.
make_set() {
  local name=$1
  shift
  if [[ ! -e $data/$name ]]; then
    mkdir -p "$data"
    python3 "$here/gen_tree.py" "$data/$name" "$@" >&2
  fi
  echo "$data/$name"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Medians are steadier than means on a shared machine. Prints each
# command's times and how many times the first one's median the others take.
summarize() {
  python3 - "$1" <<'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
med = [statistics.median(r["times"]) for r in results]
for r, m in zip(results, med):
    print("  %-52.52s median %8.1f ms  user %7.1f ms  system %7.1f ms"
          % (r["command"], m * 1e3, r["user"] * 1e3, r["system"] * 1e3))
for r, m in zip(results[1:], med[1:]):
    print("  ratio %-46.46s %6.2f x the time of vellum" % (r["command"], m / med[0]))
EOF
}

# bench NAME COMMAND...: the commands side by side; the first is vellum's.
bench() {
  local name=$1
  shift
  echo
  echo "== $name"
  hyperfine --style basic --warmup "$warmup" --runs "$runs" --output=null \
    --export-json "$work/$name.json" "$@" >/dev/null
  summarize "$work/$name.json"
}

# Peak resident memory in KiB.
peak_kib() {
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  tail -n 1 "$work/rss"
}

# interleave, against, compare and report: the comparison with the baseline.
# shellcheck source=bench/baseline_lib.sh
source "$here/baseline_lib.sh"
baseline_table=$work/baseline

# row NAME VELLUM-ARGS -- PEER-COMMAND...: on all CPUs, vellum and the
# peers; on one CPU, the same; vellum against the baseline; then peak memory.
row() {
  local name=$1 args=$2
  shift 2
  local peers=("$@")
  bench "$name" "$vellum $args" "${peers[@]}"
  local one=("taskset -c 0 $vellum $args")
  for p in "${peers[@]}"; do one+=("taskset -c 0 bash -c \"$p\""); done
  bench "$name, one CPU" "${one[@]}"
  compare "$name" "$args"
  local memory
  # shellcheck disable=SC2086
  memory="vellum $(peak_kib $vellum $args) KiB"
  # shellcheck disable=SC2086
  [[ -z $baseline ]] || memory+=", baseline $(peak_kib $baseline $args) KiB"
  echo "  peak memory: $memory"
}

echo "CPUs: $cpus; runs: $runs (warm-up $warmup)"
: >"$baseline_table"

has_row() { [[ " $rows " == *" $1 "* ]]; }

small=$(make_set small-200k)
if has_row create || has_row validate || has_row cpus; then
  "$vellum" -c -p "$small" >"$work/vellum.spec" || die "vellum -c failed"
  "$mtree" -c -p "$small" >"$work/mtree.spec" || die "mtree -c failed"
  # A validation that finds differences measures the report, not the walk.
  "$vellum" -f "$work/vellum.spec" -p "$small" >/dev/null || die "vellum -f found differences"
  "$mtree" -f "$work/mtree.spec" -p "$small" >/dev/null || die "mtree -f found differences"
  echo "small tree: $small ($(wc -l <"$work/vellum.spec") manifest lines)"
fi
has_row create && row create "-c -p $small" "$mtree -c -p $small"
has_row validate && row validate "-f $work/vellum.spec -p $small" "$mtree -f $work/mtree.spec -p $small"

# cpus_table TREE VELLUM_SPEC MTREE_SPEC: the cpus row on TREE.
cpus_table() {
  local tree=$1 vspec=$2 mspec=$3
  echo
  echo "== cpus: $tree: median seconds on 1, 2, 4, 8 and all $cpus CPUs, every command in turns"
  echo "  load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  local counts=() commands=() medians n
  for n in 1 2 4 8; do [[ $n -lt $cpus ]] && counts+=("$n"); done
  counts+=("$cpus")
  for n in "${counts[@]}"; do
    commands+=("taskset -c 0-$((n - 1)) $vellum -c -p $tree"
      "taskset -c 0-$((n - 1)) $vellum -f $vspec -p $tree")
  done
  commands+=("$mtree -c -p $tree" "$mtree -f $mspec -p $tree")
  medians=$(runs=$((runs < 5 ? 5 : runs)) interleave all "${commands[@]}") ||
    die "cpus: a run failed"
  echo "  load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 - "${counts[*]}" "$medians" <<'EOF'
import sys
counts = [int(n) for n in sys.argv[1].split()]
m = [float(x) for x in sys.argv[2].split()]
mc, mf = m[-2], m[-1]
print("  %5s  %10s %8s  %10s %8s" % ("CPUs", "vellum -c", "/1 CPU", "vellum -f", "/1 CPU"))
for i, n in enumerate(counts):
    c, f = m[2 * i], m[2 * i + 1]
    print("  %5d  %8.3f s %8.2f  %8.3f s %8.2f" % (n, c, c / m[0], f, f / m[1]))
print("  %5s  %8.3f s %8s  %8.3f s" % ("mtree", mc, "", mf))
print("  all CPUs / mtree: -c %.2f, -f %.2f" % (m[-4] / mc, m[-3] / mf))
EOF
}

if has_row cpus; then
  cpus_table "$small" "$work/vellum.spec" "$work/mtree.spec"
  i=0
  for tree in ${CPUS_TREES:-}; do
    i=$((i + 1))
    "$vellum" -c -p "$tree" >"$work/cpus-$i.vellum.spec" 2>/dev/null || die "vellum -c -p $tree failed"
    "$mtree" -c -p "$tree" >"$work/cpus-$i.mtree.spec" 2>/dev/null || die "mtree -c -p $tree failed"
    cpus_table "$tree" "$work/cpus-$i.vellum.spec" "$work/cpus-$i.mtree.spec"
  done
fi

if has_row sha256-big || has_row cksum-big; then
  large=$(make_set large --set large)
fi
if has_row sha256-big; then
  row sha256-big "-c -k sha256 -p $large" "cat $large/*.bin" \
    "find $large -type f -print0 | xargs -0 -P$cpus sha256sum"
fi

if has_row sha256-mix || has_row six-digests; then
  mixed=$(make_set mixed --set mixed)
fi
if has_row sha256-mix; then
  row sha256-mix "-c -k sha256 -p $mixed" "find $mixed -type f -print0 | xargs -0 -P$cpus sha256sum"
fi
if has_row six-digests; then
  six=md5digest,sha1digest,sha256digest,sha384digest,sha512digest,rmd160digest
  row six-digests "-c -K $six -p $mixed" "$mtree -c -K $six -p $mixed"
fi

if has_row cksum-one; then
  cksum=$(make_set cksum --set cksum)
  row cksum-one "-c -k cksum -p $cksum" "cksum $cksum/big00.bin"
fi
if has_row cksum-big; then
  row cksum-big "-c -k cksum -p $large" "cksum $large/*.bin"
fi

if has_row parse; then
  echo
  echo "== parse: median seconds of reading a file that is no manifest"
  empty="$work/empty-root"
  mkdir -p "$empty"
  : >"$work/parse"
  for mb in 1 4 16; do
    for kind in binary text; do
      junk="$data/junk-$kind-$mb"
      [[ -e $junk ]] || python3 "$here/gen_junk.py" "$junk" --kind "$kind" --size "$((mb * 1000000))"
    done
    commands=("$vellum -f $data/junk-binary-$mb -p $empty"
      "$vellum -list-used -f $data/junk-text-$mb"
      "$vellum -f $data/junk-text-$mb -p $empty")
    if [[ -n $baseline && $mb -le 4 ]]; then
      commands+=("$baseline -f $data/junk-binary-$mb -p $empty"
        "$baseline -list-used -f $data/junk-text-$mb"
        "$baseline -f $data/junk-text-$mb -p $empty")
    fi
    # Every command fails (no manifest) or lists junk: only the time counts,
    # and hyperfine's warnings of each failure are left out.
    hyperfine --style basic --ignore-failure --warmup 1 --runs "$(((runs + 1) / 2))" \
      --output=null --export-json "$work/parse.json" "${commands[@]}" >/dev/null 2>&1 ||
      die "hyperfine failed on the parse row"
    echo "$mb $(python3 -c '
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
print(" ".join("%.4f" % statistics.median(x["times"]) for x in r) + " -1" * (6 - len(r)))
' "$work/parse.json")" >>"$work/parse"
  done
  python3 - "$work/parse" <<'EOF'
import math, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
names = ["binary -f", "text -list-used", "text -f",
         "base binary -f", "base -list-used", "base text -f"]
print("  %5s  %s" % ("MB", "  ".join("%15s" % n for n in names)))
for r in rows:
    print("  %5d  %s" % (r[0], "  ".join(
        "%13.3f s" % t if t >= 0 else "%15s" % "-" for t in r[1:])))
for a, b in zip(rows, rows[1:]):
    k = math.log(b[0] / a[0])
    print("  exponent %d -> %d MB: %s" % (a[0], b[0], "  ".join(
        "%s %.2f" % (n, math.log(b[1 + i] / a[1 + i]) / k)
        for i, n in enumerate(names) if a[1 + i] > 0 and b[1 + i] > 0)))
EOF
fi

if has_row scale; then
  echo
  echo "== scaling: median seconds and peak KiB of creation and validation"
  sets=("small-50k --dirs 500" "small-200k" "small-1m --dirs 10000")
  [[ ${SCALE:-1} == 0 ]] && sets=("${sets[@]:0:2}")
  : >"$work/scale"
  for spec in "${sets[@]}"; do
    # shellcheck disable=SC2086
    tree=$(make_set $spec)
    objects=$(find "$tree" | wc -l)
    "$vellum" -c -p "$tree" >"$work/scale.vspec"
    "$mtree" -c -p "$tree" >"$work/scale.mspec"
    if [[ $tree != "$small" ]]; then
      compare "create, $objects objects" "-c -p $tree"
      compare "validate, $objects objects" "-f $work/scale.vspec -p $tree"
    fi
    hyperfine --style basic --warmup 1 --runs "$(((runs + 1) / 2))" --output=null \
      --export-json "$work/scale.json" "$vellum -c -p $tree" "$mtree -c -p $tree" \
      "$vellum -f $work/scale.vspec -p $tree" "$mtree -f $work/scale.mspec -p $tree" >/dev/null
    echo "$objects $(python3 -c '
import json, statistics, sys
print(" ".join("%.4f" % statistics.median(r["times"]) for r in json.load(open(sys.argv[1]))["results"]))
' "$work/scale.json") $(peak_kib "$vellum" -c -p "$tree") $(peak_kib "$mtree" -c -p "$tree") \
$(peak_kib "$vellum" -f "$work/scale.vspec" -p "$tree") \
$(peak_kib "$mtree" -f "$work/scale.mspec" -p "$tree")" >>"$work/scale"
  done
  python3 - "$work/scale" <<'EOF'
import math, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
names = ["vellum -c", "mtree -c", "vellum -f", "mtree -f"]
print("  %9s  %s" % ("objects", "  ".join("%21s" % n for n in names)))
for r in rows:
    print("  %9d  %s" % (r[0], "  ".join("%8.3f s %8d KiB" % (r[1 + i], r[5 + i]) for i in range(4))))
for a, b in zip(rows, rows[1:]):
    k = math.log(b[0] / a[0])
    print("  exponent %d -> %d objects: %s" % (a[0], b[0], "  ".join(
        "%s time %.2f memory %.2f" % (n, math.log(b[1 + i] / a[1 + i]) / k,
                                       math.log(b[5 + i] / a[5 + i]) / k)
        for i, n in enumerate(names))))
EOF
fi

[[ -z $baseline ]] || report
