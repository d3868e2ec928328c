#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds
# (default 60) from its seed corpus; a crash or a broken round trip fails,
# and the input that made it is kept under build/fuzz/crashes/ and named.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
tools/setup.sh
tools/build.sh fuzz
crashes="$PWD/build/fuzz/crashes"
for target in build/fuzz/*_fuzz; do
  name="$(basename "$target" _fuzz)"
  work="$(mktemp -d)"
  mkdir -p "$work/corpus" "$work/tmp"
  cp -r "fuzz/corpus/$name/." "$work/corpus/" 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s" >&2
  status=0
  TMPDIR="$work/tmp" "$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1 || status=$?
  tail -5 "$work/log"
  if [ "$status" -ne 0 ]; then
    grep -A30 -E 'ERROR|==[0-9]+==' "$work/log" | head -60 >&2 || true
    mkdir -p "$crashes"
    for input in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$input" ] || continue
      cp "$input" "$crashes/$name-$(basename "$input")"
      echo "kept the failing input: $crashes/$name-$(basename "$input")" >&2
    done
    echo "fuzz target $name failed (status $status)" >&2
    rm -rf "$work"
    exit 1
  fi
  rm -rf "$work"
done
