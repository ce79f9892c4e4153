#!/usr/bin/env bash
# The trace's "debugger" destination under Wine: runs the test that traces
# to OutputDebugStringA with Wine's debugstr channel on, and passes when
# the channel shows the transfer's line (Wine prints the start of each
# string it is given).
#
#   run-trace-debugger.sh EMULATOR... kivhttp_trace.exe
set -uo pipefail

out=$(WINEDEBUG=warn+debugstr "$@" --gtest_filter=WindowsTrace.TheDebuggerIsADestination 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ]; then
  echo "run-trace-debugger: the test failed ($status)" >&2
  exit 1
fi
if ! grep -E 'debugstr.*lib=kivHttp event=transfer kind=blocking id=0 method=GET .*status=200' \
     <<<"$out" >/dev/null; then
  echo "run-trace-debugger: no trace line in Wine's debugstr channel" >&2
  exit 1
fi
echo "run-trace-debugger: the line reached the debugger channel"
