#!/usr/bin/env bash
# Checks how scripts/win32/wine-run.sh treats a launch that ends before
# the program writes anything: reported, logged, run again at most twice,
# and the program's own status kept when every launch fails that way; and a
# GoogleTest program that ends with status 0 passes only with GoogleTest's
# summary of a passing run. A
# stand-in loader plays Wine; it needs no Wine and no Windows program.
#
#   check-wine-run.sh
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../checks.sh"
run="$here/../../scripts/win32/wine-run.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/prefix"
# The stand-in: answers --version and Wine's own set-up calls; for the
# program it exits 5 silently for its first $SILENT_FAILURES launches, then
# writes a line and succeeds.
cat >"$scratch/loader" <<'LOADER'
#!/usr/bin/env bash
case "$1" in --version) echo stand-in; exit 0 ;; wineboot|reg) exit 0 ;; esac
n=$(cat "$COUNT_FILE" 2>/dev/null || echo 0)
echo $((n + 1)) >"$COUNT_FILE"
if [ "$n" -lt "$SILENT_FAILURES" ]; then exit 5; fi
if [ -n "${GTEST_LINES:-}" ]; then printf '%b' "$GTEST_LINES"; exit 0; fi
echo "ran $*"
LOADER
chmod +x "$scratch/loader"
# and wineserver, which wine-run.sh starts itself: "one is running already".
mkdir -p "$scratch/bin"
printf '#!/bin/sh\ncase "$1" in -p*) exit 1 ;; esac\n' >"$scratch/bin/wineserver"
chmod +x "$scratch/bin/wineserver"

# silent failures | exit status | launches | lines logged
cases=("0 0 1 0" "1 0 2 1" "2 0 3 2" "3 5 3 3")
for c in "${cases[@]}"; do
  read -r silent want_status want_launches want_logged <<<"$c"
  rm -f "$scratch/count" "$scratch/relaunches"
  out=$(COUNT_FILE="$scratch/count" SILENT_FAILURES=$silent KIV_WINE64_LOADER="$scratch/loader" \
        KIV_WINE64PREFIX="$scratch/prefix" KIV_WINE_RELAUNCH_LOG="$scratch/relaunches" \
        PATH="$scratch/bin:$PATH" "$run" --arch=x86_64 "$scratch/prog.exe" 2>"$scratch/stderr")
  status=$?
  launches=$(cat "$scratch/count")
  logged=0
  if [ -f "$scratch/relaunches" ]; then logged=$(wc -l <"$scratch/relaunches"); fi
  [ "$status" -eq "$want_status" ] && [ "$launches" -eq "$want_launches" ] &&
    [ "$logged" -eq "$want_logged" ] && [ "$(grep -c 'before writing anything' "$scratch/stderr")" -eq "$want_logged" ]
  check $? "$silent silent failure(s): status $status (want $want_status), $launches launch(es) (want $want_launches), $logged logged (want $want_logged)"
  if [ "$want_status" -eq 0 ]; then
    [ "$out" = "ran $scratch/prog.exe" ]; check $? "  the successful launch's output is passed on"
  fi
done
# GoogleTest's output of a status-0 run | exit status
gtests=('[==========] Running 1 test\r\n[  PASSED  ] 1 test.\r\n|0'
        '[==========] Running 2 tests\n[  PASSED  ] 0 tests.\n[  SKIPPED ] 2 tests\n|0'
        '[==========] Running 1 test\n[ RUN      ] A.B\n|1'
        '[==========] Running 2 tests\n[  PASSED  ] 1 test.\n[  FAILED  ] 1 test\n|1'
        'Test.A\n  B\n|0')
for g in "${gtests[@]}"; do
  lines=${g%|*}
  want_status=${g##*|}
  rm -f "$scratch/count"
  COUNT_FILE="$scratch/count" SILENT_FAILURES=0 GTEST_LINES="$lines" KIV_WINE64_LOADER="$scratch/loader" \
    KIV_WINE64PREFIX="$scratch/prefix" PATH="$scratch/bin:$PATH" \
    "$run" --arch=x86_64 "$scratch/prog.exe" >/dev/null 2>"$scratch/stderr"
  status=$?
  [ "$status" -eq "$want_status" ]
  check $? "status 0 and '${lines//\\[rn]/ }' on stdout: status $status (want $want_status)"
done
exit "$fail"
