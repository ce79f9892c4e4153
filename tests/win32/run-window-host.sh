#!/usr/bin/env bash
# Runs the window host's demo (examples/winhost) on a real X display: Xvfb,
# with Wine's X11 driver. Checks its exit status, its log of transfers and
# its screenshot (a picture of the window: the window's size, and more than
# a few colours), and keeps the screenshot as PNG beside the BMP.
#
#   run-window-host.sh OUT-DIR EMULATOR... kivhttp_window.exe
#
# EMULATOR is the build's wine-run.sh command line (with --arch=...).
set -uo pipefail

out=$1
shift
mkdir -p "$out"
rm -f "$out/window.bmp" "$out/window.png"

arch=i686
for a in "$@"; do
  case "$a" in --arch=*) arch=${a#--arch=} ;; esac
done
case "$arch" in
  x86_64) prefix="${KIV_WINE64PREFIX:-$HOME/.wine-kivhttp64}-x11" ;;
  *) prefix="${KIV_WINEPREFIX:-$HOME/.wine-kivhttp}-x11" ;;
esac

# Xvfb picks a free display and writes its number to us.
displayfile=$(mktemp)
Xvfb -displayfd 8 -screen 0 1024x768x24 -nolisten tcp 8>"$displayfile" >"$out/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  rm -f "$displayfile"
}
trap cleanup EXIT
for _ in $(seq 1 300); do
  [ -s "$displayfile" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
display=$(tr -dc '0-9' <"$displayfile")
if [ -z "$display" ]; then
  echo "FAIL Xvfb did not start (log: $out/xvfb.log)"
  exit 1
fi
echo "Xvfb on :$display"

source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"

out=$(cd "$out" && pwd -P)
shot="Z:${out//\//\\}\\window.bmp"  # the path as Wine sees it
DISPLAY=":$display" KIV_WINE_GRAPHICS=x11 "$@" --demo "$shot" >"$out/demo.log" 2>&1
status=$?
cat "$out/demo.log"
check "$status" "the demo exits with 0 (got $status)"
grep -q 'window host demo: all [0-9]* transfers behaved' "$out/demo.log"
check $? "the log says every transfer behaved"
grep -q ' message box  *ok' "$out/demo.log"
check $? "callbacks arrived inside the message box's modal loop"

if [ -f "$out/window.bmp" ]; then
  read -r width height colours < <(identify -format '%w %h %k\n' "$out/window.bmp" 2>/dev/null)
  [ "${width:-0}" -ge 600 ] && [ "${height:-0}" -ge 300 ]
  check $? "screenshot is the window's size (${width:-?} x ${height:-?})"
  [ "${colours:-0}" -ge 8 ]
  check $? "screenshot is a picture, not a blank image (${colours:-?} colours)"
  /usr/bin/convert "$out/window.bmp" "$out/window.png" && echo "screenshot: $out/window.png"
else
  check 1 "screenshot written"
fi
exit "$fail"
