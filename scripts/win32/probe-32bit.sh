#!/usr/bin/env bash
# Can this machine run 32-bit Windows programs, and how? Builds a tiny one
# with the i686 MinGW compiler and runs it under Wine as the tests would be
# run:
#   - natively, where the kernel runs 32-bit x86 programs;
#   - else under qemu-i386, in a private user namespace whose binfmt_misc
#     hands 32-bit programs to it (scripts/win32/in-i386-namespace.sh).
# Exit status 0 when one of them ran it, with its name on stdout: "native"
# or "qemu"; otherwise 1, with the reason on stdout (the kernel may have no
# 32-bit support at all, "Exec format error", and no user namespaces).
# The first run creates the 32-bit Wine prefix.
#
#   probe-32bit.sh WORK-DIR
#
# Environment: KIV_WINE32_LOADER, as for wine-run.sh.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$1
mkdir -p "$dir"
printf '#include <stdio.h>\nint main(void) { puts("32-bit ok"); return 0; }\n' >"$dir/probe.c"
if ! i686-w64-mingw32-gcc -o "$dir/probe.exe" "$dir/probe.c" 2>"$dir/build.log"; then
  echo "could not build the probe: $(tail -1 "$dir/build.log")"
  exit 1
fi

# run_probe [WRAPPER...]: runs the probe, through WRAPPER when given; sets
# detail to what went wrong.
detail=
run_probe() {
  local status=0 out err
  timeout 300 "$@" "$here/wine-run.sh" --arch=i686 "$dir/probe.exe" \
    >"$dir/out.log" 2>"$dir/err.log" </dev/null || status=$?
  # (Windows ends its lines with CR LF.)
  out=$(tr -d '\r' <"$dir/out.log")
  if [ "$status" -eq 0 ] && grep -qx '32-bit ok' <<<"$out"; then
    return 0
  fi
  err=$(grep -v '^[[:space:]]*$' "$dir/err.log" | tail -1)
  detail="a 32-bit program under Wine exited with status $status${err:+: $err}"
  return 1
}

loader="${KIV_WINE32_LOADER:-/usr/lib/wine/wine}"
if version=$("$loader" --version 2>&1 </dev/null); then
  if run_probe; then
    echo native
    exit 0
  fi
  echo "$detail"
  exit 1
fi
native="the kernel runs no 32-bit programs (${version##*: })"
if ! why=$("$here/in-i386-namespace.sh" --check); then
  echo "$native, and $why"
  exit 1
fi
if run_probe "$here/in-i386-namespace.sh"; then
  echo qemu
  exit 0
fi
echo "$native; under qemu-i386 $detail"
exit 1
