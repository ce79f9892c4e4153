#!/usr/bin/env bash
# Runs a Windows test program under Wine where every name lookup hangs:
# inside tests/linux/in-silent-dns-namespace.sh (a private network and mount
# namespace whose one name server never answers). Wine resolves names
# through the machine's own resolver, so the DLL's lookups go to that server.
#
#   run-hung-lookup.sh SECONDS SILENT_DNS EMULATOR... PROGRAM [ARGS...]
#
# The program runs in a Wine prefix of its own (the usual ones with
# "-netns" appended): Wine makes a program's sockets in its wineserver, and
# a wineserver started inside the namespace must not serve the other tests,
# whose servers are outside it. Skips (exit 77) as the namespace script does.
set -euo pipefail

[ "$#" -ge 3 ] || { echo "usage: $0 SECONDS SILENT_DNS EMULATOR... PROGRAM [ARGS...]" >&2; exit 2; }
seconds=$1
silent=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

export KIV_WINEPREFIX="${KIV_WINEPREFIX:-$HOME/.wine-kivhttp}-netns"
export KIV_WINE64PREFIX="${KIV_WINE64PREFIX:-$HOME/.wine-kivhttp64}-netns"
# A crash (code unloaded under a thread) must fail the run at once, not
# wait in Wine's debugger for ctest's time-out.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winedbg.exe=d"
status=0
"$here/../linux/in-silent-dns-namespace.sh" "$seconds" "$silent" -- "$@" || status=$?
# That prefix's wineserver lived in the namespace; end it with the run.
for p in "$KIV_WINEPREFIX" "$KIV_WINE64PREFIX"; do
  [ -d "$p" ] && WINEPREFIX=$p wineserver -k >/dev/null 2>&1 || true
done
exit "$status"
