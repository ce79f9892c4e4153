#!/usr/bin/env bash
# Run a Windows program under Wine: the CMAKE_CROSSCOMPILING_EMULATOR of
# cmake/toolchains/mingw-w64-*.cmake (so ctest, gtest_discover_tests and
# try_run go through here).
#
#   wine-run.sh [--arch=i686|x86_64] [--curl-prefix=DIR] program.exe [args...]
#
# --arch picks the Wine loader and prefix: x86_64 programs run under wine64
# (/usr/lib/wine/wine64, which needs no 32-bit support from the kernel) in a
# 64-bit prefix; i686 ones (the default) under 32-bit Wine
# (/usr/lib/wine/wine) in a 32-bit prefix. Exit status is the program's
# (126 or 127 when the loader itself cannot run), except that a GoogleTest
# program ending with 0 without GoogleTest's summary of a passing run fails
# with 1 (see the end). stdout/stderr are the
# program's alone: Wine debug output is off and prefix creation is silent.
#
# Environment:
#   KIV_WIN32_PREFIX / KIV_WIN64_PREFIX  libcurl prefix for i686 / x86_64, whose bin/
#                     goes on WINEPATH (default /opt/kivhttp-win32 / -win64;
#                     --curl-prefix=DIR wins)
#   KIV_WINEPREFIX / KIV_WINE64PREFIX  persistent Wine prefixes, created on first use
#                     (default ~/.wine-kivhttp / ~/.wine-kivhttp64)
#   KIV_WINE32_LOADER / KIV_WINE64_LOADER  the Wine loaders (defaults above)
#   KIV_WINE_GRAPHICS Wine's display driver: null (the default: windows can be
#                     made, nothing is shown, no X server needed) or x11 (on
#                     $DISPLAY, e.g. Xvfb), in a prefix of its own (NAME-x11)
#   WINEDEBUG         default -all
#   KIV_WINEPATH      extra directories for WINEPATH, ';'-separated (Unix or Windows paths)
#   KIV_WINE_RELAUNCH_LOG  a file that gets one line for every launch that was
#                     run again (see below); CI prints it
set -euo pipefail

arch=i686
prefix=
while [ "$#" -gt 0 ]; do
  case "$1" in
    --arch=*) arch="${1#--arch=}"; shift ;;
    --curl-prefix=*) prefix="${1#--curl-prefix=}"; shift ;;
    *) break ;;
  esac
done
if [ "$#" -lt 1 ]; then
  echo "usage: $0 [--arch=i686|x86_64] [--curl-prefix=DIR] program.exe [args...]" >&2
  exit 2
fi
case "$arch" in
  i686)
    prefix="${prefix:-${KIV_WIN32_PREFIX:-/opt/kivhttp-win32}}"
    loader="${KIV_WINE32_LOADER:-/usr/lib/wine/wine}"
    export WINEPREFIX="${KIV_WINEPREFIX:-$HOME/.wine-kivhttp}"
    winearch=win32
    ;;
  x86_64)
    prefix="${prefix:-${KIV_WIN64_PREFIX:-/opt/kivhttp-win64}}"
    loader="${KIV_WINE64_LOADER:-/usr/lib/wine/wine64}"
    export WINEPREFIX="${KIV_WINE64PREFIX:-$HOME/.wine-kivhttp64}"
    winearch=win64
    ;;
  *) echo "$0: unknown architecture $arch (i686 or x86_64)" >&2; exit 2 ;;
esac
triple="$arch-w64-mingw32"
graphics="${KIV_WINE_GRAPHICS:-null}"
case "$graphics" in
  null) ;;
  x11) export WINEPREFIX="$WINEPREFIX-x11" ;;
  *) echo "$0: unknown display driver $graphics (null or x11)" >&2; exit 2 ;;
esac
# Programs that Wine starts on its own (services, wineboot, explorer) use
# the same loader.
export WINELOADER="$loader"
export WINEDEBUG="${WINEDEBUG:--all}"

# The loader must run on this machine at all: say so plainly if it does not
# (a kernel without 32-bit support gives "Exec format error").
if ! probe="$("$loader" --version 2>&1 </dev/null)"; then
  echo "wine-run.sh: the Wine loader $loader cannot run here: $probe" >&2
  exit 126
fi

# First use: create the prefix, once, even with ctest -j running many of us.
# Marked ready only when wineboot succeeded, so a machine that could not
# create it tries again next time.
ready="$WINEPREFIX/.kivhttp-ready.2"
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      if [ ! -f "$WINEPREFIX/system.reg" ]; then
        export WINEARCH=$winearch
      fi
      # No Mono/Gecko install prompts.
      if WINEDLLOVERRIDES="mscoree,mshtml=" "$loader" wineboot -i </dev/null >/dev/null 2>&1 9>&-; then
        # Null display driver (unless asked otherwise): windows (also
        # top-level, hidden ones) can be created without an X server, and
        # never show up if there is one.
        "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$graphics" /f \
          </dev/null >/dev/null 2>&1 9>&-
        wineserver -w </dev/null >/dev/null 2>&1 9>&-
        touch "$ready"
      else
        echo "wine-run.sh: could not create the Wine prefix $WINEPREFIX" >&2
      fi
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# Unix directory -> Windows path on the Z: drive (Wine maps Z: to /).
to_win() {
  local p="$1"
  case "$p" in
    [A-Za-z]:*) printf '%s' "$p" ;;
    *) p="$(cd "$p" 2>/dev/null && pwd -P || printf '%s' "$p")"
       printf 'Z:%s' "${p//\//\\}" ;;
  esac
}

prog="$1"
shift
progdir="$(dirname "$prog")"

dirs=("$progdir" "$prefix/bin")
# MinGW runtime DLLs (libstdc++-6, libgcc_s_*, libwinpthread-1) for
# programs that are not linked with -static.
for d in /usr/lib/gcc/"$triple"/*-posix /usr/"$triple"/lib; do
  if [ -d "$d" ]; then
    dirs+=("$d")
  fi
done
if [ -n "${KIV_WINEPATH:-}" ]; then
  IFS=';' read -r -a extra <<<"$KIV_WINEPATH"
  for e in "${extra[@]}"; do
    if [ -n "$e" ]; then
      dirs+=("$e")
    fi
  done
fi

winepath=""
for d in "${dirs[@]}"; do
  winepath="${winepath:+$winepath;}$(to_win "$d")"
done
export WINEPATH="$winepath${WINEPATH:+;$WINEPATH}"

# Start the wineserver and Wine's background processes (services.exe,
# winedevice.exe, ...) ourselves, detached from our stdout/stderr: if the
# program started them they would inherit its pipes and keep them open while
# the server lingers, so ctest, execute_process and gtest discovery would
# wait for that on every run. The server stays up KIV_WINESERVER_LINGER
# seconds after the last program exits.
(
  flock 9
  if wineserver -p"${KIV_WINESERVER_LINGER:-10}" </dev/null >/dev/null 2>&1 9>&-; then
    # Fresh server (the call fails at once if one is running already).
    "$loader" wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"

# The program's output reaches ours through files that tail relays while it
# runs, and the relay ends with the program. Passed on directly, our stdout
# and stderr would also be inherited by any Wine process the program
# starts (explorer.exe, when it makes its first window), and ctest would
# wait for that process to close them long after the program has ended.
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
exec 5<&0
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null' TERM INT HUP

launch() {  # sets status
  "$loader" "$prog" "$@" <&5 >"$out" 2>"$err" 5<&- &
  pid=$!
  tail -s 0.05 --pid="$pid" -c +1 -f "$out" 5<&- &
  local relay_out=$!
  tail -s 0.05 --pid="$pid" -c +1 -f "$err" >&2 5<&- &
  local relay_err=$!
  # wine exits with the program's exit code.
  status=0
  wait "$pid" || status=$?
  wait "$relay_out" "$relay_err" || true
}

# The test programs write before they run any test (GoogleTest flushes its
# banner first), so a launch that fails before writing a single byte failed
# in Wine's start-up or in loading the program, not in a test. CI has seen
# one such launch among thousands (no output, 0.09 s) that did not come
# back when run again. Such a launch is reported with its status, logged,
# and run again, twice at most: a program that fails that way every time
# still fails.
for attempt in 1 2 3; do
  launch "$@"
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
    break
  fi
  line="wine-run.sh: $(basename "$prog") $* ended with status $status before writing anything (launch $attempt of 3)"
  echo "$line" >&2
  if [ -n "${KIV_WINE_RELAUNCH_LOG:-}" ]; then
    echo "$line" >>"$KIV_WINE_RELAUNCH_LOG"
  fi
done

# A GoogleTest program is judged by GoogleTest's own summary too, not by
# its status alone: under Wine, and more under qemu-i386, a program that
# crashed can still end with status 0. Once it announced its tests
# ("[==========] Running"), a pass needs "[  PASSED  ] N tests" and no
# "[  FAILED  ]" line.
if [ "$status" -eq 0 ] && grep -q '^\[==========\] Running' "$out" &&
   { ! grep -q '^\[  PASSED  \] [0-9]* test' "$out" || grep -q '^\[  FAILED  \]' "$out"; }; then
  echo "wine-run.sh: $(basename "$prog") ended with status 0 but without GoogleTest's summary" \
    "of a passing run ([  PASSED  ] N tests, no FAILED): a failure" >&2
  status=1
fi
exit "$status"
