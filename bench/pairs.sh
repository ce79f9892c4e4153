#!/usr/bin/env bash
# Two builds of the library under one kivbench, in alternation: before,
# after, before, after... each run a whole kivbench of the chosen rows,
# the library swapped through LD_LIBRARY_PATH (kivbench's RUNPATH yields to
# it). Then, per row, the median of the runs' figures and their range, for
# each build: the ratio to the row's peer, or for row 9i the instruction
# count. Run against scripts/bench.sh's server:
#
#   scripts/bench.sh --pin --run 'bench/pairs.sh BEFORE-LIBDIR AFTER-LIBDIR'
#
# where each LIBDIR holds a libkivHttp.so.1 and libkivMsgLoop.so.1 (a
# Release build directory of that revision). PAIRS_ROUNDS (7), PAIRS_ONLY
# (1,2,9a,9i: kivbench's --only) and PAIRS_OUT (a new scratch directory;
# each run's table is kept there) change the run. The load average is
# printed after every run.
set -euo pipefail

[ "$#" -eq 2 ] || { echo "usage: $0 BEFORE-LIBDIR AFTER-LIBDIR" >&2; exit 2; }
before=$1
after=$2
rounds=${PAIRS_ROUNDS:-7}
only=${PAIRS_ONLY:-1,2,9a,9i}
out=${PAIRS_OUT:-$(mktemp -d)}
mkdir -p "$out"
: "${KIV_BENCH:?run through scripts/bench.sh --run}"

echo "pairs: $rounds rounds of --only $only; tables in $out"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  for side in before after; do
    libdir=$before
    [ "$side" = after ] && libdir=$after
    LD_LIBRARY_PATH=$libdir "$KIV_BENCH" --port "$KIV_BENCH_PORT" --dir "$KIV_BENCH_DIR" \
      --only "$only" >"$out/$side.$round.txt" 2>&1
    echo "round $round $side: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done

python3 - "$out" "$rounds" <<'PY'
import statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
figures = {}
for side in ("before", "after"):
    for r in range(1, rounds + 1):
        for line in open(f"{out}/{side}.{r}.txt"):
            cells = [c.strip() for c in line.split("|")]
            if len(cells) < 8 or cells[1] in ("#", "---"):
                continue
            # Row 9i's figure is its count; every other row's is its ratio.
            figure = cells[3] if cells[1] == "9i" else cells[5]
            try:
                value = float(figure)
            except ValueError:
                continue  # a row with no ratio
            figures.setdefault(cells[1], {}).setdefault(side, []).append(value)
print("| row | before | after |")
print("|---|---|---|")
for row, sides in figures.items():
    cells = []
    for side in ("before", "after"):
        v = sides.get(side, [])
        cells.append(f"{statistics.median(v):.3f} ({min(v):.3f}-{max(v):.3f})" if v else "-")
    print(f"| {row} | {cells[0]} | {cells[1]} |")
PY
