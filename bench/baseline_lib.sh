# shellcheck shell=bash disable=SC2154
# The comparison of a vellum build with a baseline build, shared by the
# benchmark scripts, which source this file. They set, before calling:
#   warmup, runs      runs per command: unmeasured, then measured
#   vellum, baseline  the two binaries (baseline may be empty: no comparison)
#   cpus              the CPUs of the machine, for the table's title
#   baseline_table    a file the medians are gathered in, emptied by the caller
# and define die MESSAGE.

# interleave CPUS COMMAND-A COMMAND-B: WARMUP, then RUNS runs of each
# command in turns, A B A B ..., each timed alone, on all CPUs or, given a
# CPU list, under taskset -c CPUS. Prints the median seconds of A and of B.
interleave() {
  local pin=()
  [[ $1 == all ]] || pin=(taskset -c "$1")
  shift
  "${pin[@]}" python3 - "$warmup" "$runs" "$@" <<'EOF'
import shlex, statistics, subprocess, sys, time
warmup, runs, cmds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
def once(cmd):
    # No shell where none is needed, so that its start-up is not timed.
    shell = any(c in cmd for c in "|<>;&*$'\"")
    argv = ["/bin/sh", "-c", cmd] if shell else shlex.split(cmd)
    start = time.perf_counter()
    status = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    took = time.perf_counter() - start
    if status != 0:
        sys.exit("exit status %d: %s" % (status, cmd))
    return took
for _ in range(warmup):
    for c in cmds:
        once(c)
times = [[] for _ in cmds]
for _ in range(runs):
    for t, c in zip(times, cmds):
        t.append(once(c))
print(" ".join("%.6f" % statistics.median(t) for t in times))
EOF
}

# against NAME CPUS COMMAND-A COMMAND-B: the baseline's command A and
# vellum's B interleaved; a line of the table of CPUS ("all" or "0").
against() {
  local name=$1 pass=$2 m
  m=$(interleave "$pass" "$3" "$4") || die "$name: a run failed"
  echo "$pass|$name|${m% *}|${m#* }" >>"$baseline_table"
  awk -v on="$([[ $pass == all ]] && echo all CPUs || echo one CPU)" '{
    printf "  against baseline, %-9s baseline %8.1f ms  new %8.1f ms  new/baseline %.3f\n",
      on ":", $1 * 1e3, $2 * 1e3, $2 / $1 }' <<<"$m"
}

# compare NAME ARGS [FEED]: the baseline and vellum with ARGS, reading the
# output of FEED when given, interleaved, on all CPUs and on one, when there
# is a baseline.
compare() {
  [[ -n $baseline ]] || return 0
  local name=$1 args=$2 feed=${3:+$3 | }
  against "$name" all "$feed$baseline $args" "$feed$vellum $args"
  against "$name" 0 "$feed$baseline $args" "$feed$vellum $args"
}

# report: the tables of vellum against the baseline, all CPUs and one CPU,
# in markdown.
report() {
  python3 - "$baseline_table" "$baseline" "$vellum" "$runs" "$cpus" <<'EOF'
import sys
path, baseline, new, runs, cpus = sys.argv[1:]
lines = [line.rstrip("\n").split("|") for line in open(path)]
note = "" if int(runs) >= 10 else " (fewer than 10: too few to judge 5%)"
print("\nbaseline: %s\nnew:      %s\nmedian of %s runs each%s, baseline and new in turns"
      % (baseline, new, runs, note))
head = ["row", "baseline ms", "new ms", "new/baseline", "> 5% slower"]
for pass_, title in (("all", "all %s CPUs" % cpus), ("0", "one CPU (taskset -c 0)")):
    cells = [[name, "%.1f" % (float(a) * 1e3), "%.1f" % (float(b) * 1e3),
              "%.3f" % (float(b) / float(a)), "yes" if float(b) > 1.05 * float(a) else ""]
             for p, name, a, b in lines if p == pass_]
    w = [max(len(r[i]) for r in [head] + cells) for i in range(len(head))]
    fmt = lambda r: "| " + " | ".join(c.ljust(w[i]) if i in (0, 4) else c.rjust(w[i])
                                      for i, c in enumerate(r)) + " |"
    print("\n%s\n\n%s" % (title, fmt(head)))
    print("|" + "|".join("-" * (n + 1) + (":" if i in (1, 2, 3) else "-")
                         for i, n in enumerate(w)) + "|")
    for r in cells:
        print(fmt(r))
EOF
}
