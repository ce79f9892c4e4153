#!/usr/bin/env bash
# Can this machine run 32-bit Windows programs? Builds a tiny one with the
# i686 MinGW compiler and runs it under Wine as the tests would be run.
# Exit status 0 when it ran; otherwise 1, with the reason on stdout (the
# kernel may have no 32-bit support at all: "Exec format error").
#
#   probe-32bit.sh WORK-DIR
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$1
mkdir -p "$dir"
printf '#include <stdio.h>\nint main(void) { puts("32-bit ok"); return 0; }\n' >"$dir/probe.c"
if ! i686-w64-mingw32-gcc -o "$dir/probe.exe" "$dir/probe.c" 2>"$dir/build.log"; then
  echo "could not build the probe: $(tail -1 "$dir/build.log")"
  exit 1
fi
status=0
timeout 300 "$here/wine-run.sh" --arch=i686 "$dir/probe.exe" \
  >"$dir/out.log" 2>"$dir/err.log" </dev/null || status=$?
# (Windows ends its lines with CR LF.)
if [ "$status" -eq 0 ] && grep -qx '32-bit ok' <<<"$(tr -d '\r' <"$dir/out.log")"; then
  exit 0
fi
detail=$(grep -v '^[[:space:]]*$' "$dir/err.log" | tail -1)
echo "a 32-bit program under Wine exited with status $status${detail:+: $detail}"
exit 1
