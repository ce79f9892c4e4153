#!/usr/bin/env bash
# Runs the allocation-failure driver over every N (or an even sample) of
# each scenario, in both modes, one process per N, and judges each.
#
#   run.sh DRIVER INTERPOSER [--sample K] [--jobs J] [--limit S] [SCENARIO...]
#
# First a counting run per scenario gives its allocation calls (the largest
# of three: threads make the count vary a little). Then, for mode "once"
# (only the N-th call fails) and "from" (the N-th and all later ones fail),
# N runs over 1..count+margin, or over K values spread evenly across it when
# --sample K is smaller. Each N runs in its own process under a time limit
# (default 40 s): it passes when the driver exits 0 (consistent results,
# every id called back, no leak) and its trace (KIVHTTP_TRACE) says why
# each failed transfer failed, and fails on exit 1 (the driver says why),
# a signal (abort, crash), the time limit, a trace line that does not say
# why, or a harness error.
# Prints a line per scenario and mode, then "P passed, F failed"; exits 1
# when anything failed. Results stay in $TORTURE_OUT (default a temporary
# directory, removed when everything passed).
set -euo pipefail

if (($# < 2)); then
  echo "usage: run.sh DRIVER INTERPOSER [--sample K] [--jobs J] [--limit S] [SCENARIO...]" >&2
  exit 2
fi
driver=$(realpath "$1")
interposer=$(realpath "$2")
shift 2
sample=0
jobs=2
limit=40
scenarios=()
while (($#)); do
  case "$1" in
    --sample) sample=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    *) scenarios+=("$1"); shift ;;
  esac
done
((${#scenarios[@]})) || mapfile -t scenarios < <("$driver" list)

out=${TORTURE_OUT:-}
keep_out=1
if [[ -z "$out" ]]; then
  out=$(mktemp -d /tmp/kivtorture-run.XXXXXX)
  keep_out=0
fi
mkdir -p "$out"
: >"$out/plan"
: >"$out/results"

# The driver with ARGS under the interposer and the time limit, its trace
# (KIVHTTP_TRACE) appended to TRACE.
drive() {  # drive TRACE ARGS...
  timeout -k 5 "$limit" env LD_PRELOAD="$interposer" KIVHTTP_TRACE="$1" "$driver" "${@:2}"
}
export -f drive

# One N: "scenario mode N verdict detail" appended to the results.
one() {
  local scenario=$1 mode=$2 n=$3 rc=0 log trace
  log="$out/log.$scenario.$mode.$n"
  trace="$out/trace.$scenario.$mode.$n"
  drive "$trace" "$scenario" "$mode" "$n" >"$log" 2>&1 || rc=$?
  local verdict detail
  detail=$(tail -n 1 "$log" | tr -d '\n' | cut -c1-200)
  case $rc in
    0) verdict=pass ;;
    1) verdict=FAIL-inconsistent ;;
    2) verdict=FAIL-harness ;;
    124) verdict=FAIL-timeout; detail="no end within ${limit} s" ;;
    *) if ((rc > 128)); then verdict=FAIL-signal-$((rc - 128)); else verdict=FAIL-exit-$rc; fi ;;
  esac
  # A leak that the same N does not make again is glibc's timing, not ours:
  # a thread's TLS vector is freed only once glibc reaps its ended thread,
  # which now and then comes after the driver's count (seen once in some
  # 8,700 runs, never again in 30 reruns). Run such an N once more, and
  # fail it only when the leak repeats.
  if [[ $verdict == FAIL-inconsistent && $detail == *"leak:"* ]] &&
     drive "$trace" "$scenario" "$mode" "$n" >"$log.again" 2>&1; then
    verdict=pass
    detail="leak not repeated by a second run: $detail"
    printf '%s %s %s %s\n' "$scenario" "$mode" "$n" "$detail" >>"$out/unrepeated"
    rm -f "$log.again"
  fi
  # A failure the library itself caused (a write refused: curl=23; or
  # none from libcurl: curl=0) must name its reason. A line that could not
  # be made for want of memory is lost, which the trace allows.
  if [[ $verdict == pass && -f $trace ]]; then
    local unexplained
    unexplained=$(awk '/ outcome=failed / && / curl=(0|23) / && !/ reason=/ { print; exit }' "$trace")
    if [[ -n $unexplained ]]; then
      verdict=FAIL-unexplained
      detail=$(cut -c1-200 <<<"$unexplained")
    fi
  fi
  rm -f "$trace"
  [[ $verdict == pass ]] && rm -f "$log"
  # One write per line, so parallel runs do not interleave.
  printf '%s %s %s %s %s\n' "$scenario" "$mode" "$n" "$verdict" "$detail" >>"$out/results"
}
export -f one
# Thread stacks freed when their thread is joined or ends, rather than kept
# in glibc's cache: a cached stack keeps a block of its own (the thread's
# TLS vector) for good, which the driver would see as a leak whenever a
# failure changed which threads overlapped.
export GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0
# A run that crashes leaves its download directory behind: in here, which
# goes with the rest when everything passed.
mkdir -p "$out/tmp"
export TMPDIR="$out/tmp"
export out interposer driver limit

declare -A totals=()
for scenario in "${scenarios[@]}"; do
  total=0
  for _ in 1 2 3; do
    line=$(drive "$out/trace.count" "$scenario" count) || {
      echo "torture: counting run of $scenario failed: $line" >&2
      exit 1
    }
    n=${line##* count }
    n=${n%% *}
    ((n > total)) && total=$n
  done
  # A little past the largest count: threads may allocate a few more.
  last=$((total + total / 50 + 5))
  totals[$scenario]=$total
  for mode in once from; do
    if ((sample > 0 && sample < last)); then
      for ((i = 0; i < sample; i++)); do
        echo "$scenario $mode $((1 + i * (last - 1) / (sample - 1)))"
      done
    else
      for ((i = 1; i <= last; i++)); do echo "$scenario $mode $i"; done
    fi
  done >>"$out/plan"
done

planned=$(wc -l <"$out/plan")
echo "torture: ${#scenarios[@]} scenarios, $planned runs, $jobs at a time, ${limit} s each at most" \
  "$( ((sample > 0)) && echo "(an even sample of at most $sample Ns per scenario and mode)" || echo "(every N)")"
xargs -P "$jobs" -L 1 bash -c 'one "$@"' _ <"$out/plan"

printf '%-18s %-5s %12s %10s %8s %8s  %s\n' scenario mode allocations "Ns tried" passed failed "failing Ns (first 8)"
failed_total=0
passed_total=0
for scenario in "${scenarios[@]}"; do
  for mode in once from; do
    read -r tried passed failed list < <(awk -v s="$scenario" -v m="$mode" '
      $1 == s && $2 == m { t++; if ($4 == "pass") p++; else { f++; if (f <= 8) l = l $3 "(" $4 ") " } }
      END { printf "%d %d %d %s\n", t, p, f, (l == "" ? "-" : l) }' "$out/results")
    printf '%-18s %-5s %12s %10s %8s %8s  %s\n' "$scenario" "$mode" "${totals[$scenario]}" \
      "$tried" "$passed" "$failed" "$list"
    failed_total=$((failed_total + failed))
    passed_total=$((passed_total + passed))
  done
done
if ((failed_total > 0)); then
  echo "failures (first 20):"
  grep -v ' pass ' "$out/results" | sort -k1,1 -k2,2 -k3,3n | sed -n '1,20p'
  echo "logs of failing runs: $out"
fi
if [[ -s "$out/unrepeated" ]]; then
  echo "leaks a second run did not repeat (passed):"
  sed 's/^/  /' "$out/unrepeated"
fi
echo "$passed_total passed, $failed_total failed"
((keep_out || failed_total > 0)) || rm -rf "$out"
((failed_total == 0))
