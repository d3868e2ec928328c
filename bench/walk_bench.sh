#!/usr/bin/env bash
# Times vellum against the BSD mtree utility on a directory tree: creating
# the manifest of the tree (-c) and validating the tree against a manifest
# (-f), and reports each tool's peak memory. Builds nothing.
#
# Usage: bench/walk_bench.sh VELLUM [TREE]
#   VELLUM  a built vellum binary, e.g. build/default/vellum (a release build:
#           a sanitized one measures the sanitizer)
#   TREE    the tree to walk; made by bench/gen_tree.py when it does not exist
#           (default ${TMPDIR:-/tmp}/vellum-bench-tree: 2,000 directories,
#           200,000 small files)
# Environment: RUNS (default 20) and WARMUP (default 3) runs per command.
#
# Each tool validates against the manifest it created itself, so that both
# check the keywords they record by default. Timings are of one run of this
# script on one machine; compare the ratios, not the times.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-20}
warmup=${WARMUP:-3}

die() {
  echo "walk_bench.sh: $*" >&2
  exit 1
}

[[ $# -ge 1 && $# -le 2 ]] || die "usage: walk_bench.sh VELLUM [TREE]"
vellum=$(realpath "$1")
tree=${2:-${TMPDIR:-/tmp}/vellum-bench-tree}
[[ -x $vellum ]] || die "$vellum is not an executable"
command -v hyperfine >/dev/null || die "hyperfine is not installed"
mtree=$(command -v mtree) || die "mtree is not installed (Debian package mtree-netbsd)"
command -v python3 >/dev/null || die "python3 is needed for the tree and the summaries"

if [[ ! -e $tree ]]; then
  python3 "$here/gen_tree.py" "$tree"
fi
tree=$(realpath "$tree")

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$vellum" -c -p "$tree" >"$work/vellum.spec" || die "vellum -c failed"
"$mtree" -c -p "$tree" >"$work/mtree.spec" || die "mtree -c failed"
# A validation that finds differences measures the report, not the walk.
"$vellum" -f "$work/vellum.spec" -p "$tree" >/dev/null || die "vellum -f found differences"
"$mtree" -f "$work/mtree.spec" -p "$tree" >/dev/null || die "mtree -f found differences"

echo "tree: $tree ($(find "$tree" -type d | wc -l) directories," \
  "$(find "$tree" ! -type d | wc -l) other objects)"
echo "manifest lines: vellum $(wc -l <"$work/vellum.spec"), mtree $(wc -l <"$work/mtree.spec")"

# Medians are steadier than means on a shared machine.
summarize() {
  python3 - "$1" <<'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
med = [statistics.median(r["times"]) for r in results]
for r, m in zip(results, med):
    print("  %-8s median %7.1f ms  min %7.1f ms  user %6.1f ms  system %6.1f ms"
          % (r["command"].split()[0].rsplit("/", 1)[-1], m * 1e3, min(r["times"]) * 1e3,
             r["user"] * 1e3, r["system"] * 1e3))
print("  vellum/mtree median time ratio: %.2f" % (med[0] / med[1]))
EOF
}

bench() {
  local name=$1 vcmd=$2 mcmd=$3
  echo
  echo "== $name"
  hyperfine -N --warmup "$warmup" --runs "$runs" --output=null \
    --export-json "$work/$name.json" "$vcmd" "$mcmd"
  echo "summary:"
  summarize "$work/$name.json"
}

bench create "$vellum -c -p $tree" "$mtree -c -p $tree"
bench validate "$vellum -f $work/vellum.spec -p $tree" "$mtree -f $work/mtree.spec -p $tree"

# Peak resident memory in KiB, from GNU time when it is there, else from the
# kernel's account of a child process.
peak_kib() {
  if [[ -x /usr/bin/time ]] && /usr/bin/time -f %M true >/dev/null 2>&1; then
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    tail -n 1 "$work/rss"
  else
    python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
  fi
}

echo
echo "== peak memory (KiB)"
echo "  create:   vellum $(peak_kib "$vellum" -c -p "$tree"), mtree $(peak_kib "$mtree" -c -p "$tree")"
echo "  validate: vellum $(peak_kib "$vellum" -f "$work/vellum.spec" -p "$tree")," \
  "mtree $(peak_kib "$mtree" -f "$work/mtree.spec" -p "$tree")"
