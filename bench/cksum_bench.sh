#!/usr/bin/env bash
# Times vellum's cksum of one large file against GNU cksum, warm cache:
# `vellum -c -k cksum -p DIR` on a directory that holds one file, against
# `cksum FILE`. Checks first that both give the same sum. Builds nothing.
#
# Usage: bench/cksum_bench.sh VELLUM [DIR]
#   VELLUM  a built vellum binary, e.g. build/default/vellum (a release build)
#   DIR     a directory holding one file; made with one 1 GiB file of random
#           bytes when it does not exist (default /dev/shm/vellum-cksum-bench,
#           or under ${TMPDIR:-/tmp} without /dev/shm)
# Environment: RUNS (default 20) and WARMUP (default 3) runs per command.
#
# Timings are of one run of this script on one machine; compare the ratio.
set -euo pipefail

runs=${RUNS:-20}
warmup=${WARMUP:-3}

die() {
  echo "cksum_bench.sh: $*" >&2
  exit 1
}

[[ $# -ge 1 && $# -le 2 ]] || die "usage: cksum_bench.sh VELLUM [DIR]"
vellum=$(realpath "$1")
[[ -x $vellum ]] || die "$vellum is not an executable"
base=/dev/shm
[[ -d $base && -w $base ]] || base=${TMPDIR:-/tmp}
dir=${2:-$base/vellum-cksum-bench}
command -v hyperfine >/dev/null || die "hyperfine is not installed"
cksum=$(command -v cksum) || die "cksum (GNU coreutils) is not installed"
command -v python3 >/dev/null || die "python3 is needed for the summary"

if [[ ! -e $dir ]]; then
  mkdir -p "$dir"
  head -c 1G /dev/urandom >"$dir/data"
fi
dir=$(realpath "$dir")
mapfile -t files < <(find "$dir" -mindepth 1)
[[ ${#files[@]} -eq 1 && -f ${files[0]} ]] || die "$dir must hold exactly one regular file"
file=${files[0]}

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-cksum-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

theirs=$("$cksum" "$file" | cut -d' ' -f1)
ours=$("$vellum" -c -k cksum -p "$dir" | grep -o 'cksum=[0-9]*' | tail -n 1 | cut -d= -f2)
[[ $theirs == "$ours" ]] || die "sums differ: cksum $theirs, vellum $ours"
echo "file: $file ($(stat -c %s "$file") bytes), cksum $theirs from both"

hyperfine -N --warmup "$warmup" --runs "$runs" --output=null --export-json "$work/cksum.json" \
  "$vellum -c -k cksum -p $dir" "$cksum $file"

# Medians are steadier than means on a shared machine.
python3 - "$work/cksum.json" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
med = [statistics.median(r["times"]) for r in results]
print("summary:")
for r, m in zip(results, med):
    print("  %-8s median %7.1f ms  min %7.1f ms  user %6.1f ms  system %6.1f ms"
          % (r["command"].split()[0].rsplit("/", 1)[-1], m * 1e3, min(r["times"]) * 1e3,
             r["user"] * 1e3, r["system"] * 1e3))
print("  vellum/cksum median time ratio: %.2f" % (med[0] / med[1]))
PY
