#!/usr/bin/env bash
# Times `vellum -c -T` against bsdtar's mtree writer on two archives: the
# small-files tree of gen_tree.py (about 200,000 members) and a few large
# files. Each is read from a file and from a pipe, with the default archive
# keywords and with sha256 added; bsdtar writes the mtree form of the same
# archive for the same keywords. Reports the ratios and vellum's peak memory.
# Builds nothing.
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

small="$work/small.tar"
large="$work/large.tar"
if [[ ! -e $small ]]; then
  [[ -e $work/tree ]] || python3 "$here/gen_tree.py" "$work/tree"
  tar -C "$work/tree" -cf "$small" .
fi
if [[ ! -e $large ]]; then
  mkdir -p "$work/large"
  for i in 1 2 3 4; do
    head -c $((256 << 20)) /dev/urandom >"$work/large/blob$i"
  done
  tar -C "$work/large" -cf "$large" .
fi

default_vellum="size,type,uid,gid,mode,link,tar_time"
default_bsdtar='!all,size,type,uid,gid,mode,link,time'

measure() { # name archive vellum-keywords bsdtar-options
  local name=$1 archive=$2 kw=$3 opts=$4
  echo "== $name: $(basename "$archive") ($(du -h "$archive" | cut -f1)), keywords $kw"
  hyperfine -N --runs "$runs" --warmup "$warmup" --export-json "$work/$name.json" \
    -n "vellum file" "$vellum -c -T $archive -k $kw" \
    -n "bsdtar file" "bsdtar -cf /dev/null --format=mtree --options=$opts @$archive" \
    >/dev/null
  hyperfine --runs "$runs" --warmup "$warmup" --export-json "$work/$name-pipe.json" \
    -n "vellum pipe" "cat $archive | $vellum -c -T - -k $kw >/dev/null" \
    -n "bsdtar pipe" "cat $archive | bsdtar -cf /dev/null --format=mtree --options='$opts' @-" \
    >/dev/null
  python3 - "$work/$name.json" "$work/$name-pipe.json" <<'PY'
import json, statistics, sys
for path in sys.argv[1:]:
    r = json.load(open(path))["results"]
    m = [statistics.median(x["times"]) for x in r]
    source = "pipe" if path.endswith("-pipe.json") else "file"
    print(f"  from a {source}: vellum {m[0]*1000:.0f} ms, bsdtar {m[1]*1000:.0f} ms,"
          f" vellum/bsdtar = {m[0]/m[1]:.2f}")
PY
  /usr/bin/time -f "  vellum peak memory: %M KiB" "$vellum" -c -T "$archive" -k "$kw" >/dev/null
}

measure small-default "$small" "$default_vellum" "$default_bsdtar"
measure small-sha256 "$small" "$default_vellum,sha256" "$default_bsdtar,sha256"
measure large-default "$large" "$default_vellum" "$default_bsdtar"
measure large-sha256 "$large" "$default_vellum,sha256" "$default_bsdtar,sha256"
