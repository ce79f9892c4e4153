#!/usr/bin/env bash
# Runs a command where 32-bit x86 programs run, on a kernel that runs none
# itself: in a private user and mount namespace whose own binfmt_misc hands
# every i386 ELF executable to QEMU's user-mode emulator (qemu-i386, from
# scripts/setup.sh's windows group). There, plain 32-bit Wine runs: its
# 32-bit loader under qemu-i386, served by the 64-bit wineserver.
#
#   in-i386-namespace.sh COMMAND [ARGS...]
#   in-i386-namespace.sh --check      can the namespace be made here? (the
#                                     reason on stdout when not)
#
# The registration (flag F: the emulator is opened once, as it is made) is
# private to the namespace and ends with it; nothing changes outside. The
# command sees KIV_WINE_QEMU=1, so that a test which cannot pass under the
# emulator can skip and say why. Exit status: the command's; 125 when the
# namespace cannot be made (why, on stderr).
#
# Environment: KIV_QEMU_I386, the emulator (default qemu-i386-static, or
# qemu-i386 where that is the static one).
set -euo pipefail

self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
mountpoint=/proc/sys/fs/binfmt_misc

emulator() {  # the static qemu-i386, or nothing
  local q
  for q in "${KIV_QEMU_I386:-}" /usr/bin/qemu-i386-static /usr/bin/qemu-i386; do
    [ -n "$q" ] && [ -x "$q" ] || continue
    printf '%s' "$(readlink -f "$q")"
    return 0
  done
  return 1
}

if [ "${1:-}" = --inside ]; then
  shift
  qemu=$1
  shift
  mount -t binfmt_misc binfmt_misc "$mountpoint" \
    || { echo "in-i386-namespace.sh: cannot mount a binfmt_misc of the namespace's own" >&2; exit 125; }
  # i386 ELF executables and shared objects' loaders: e_ident class 1 (32-bit),
  # data 1 (little-endian), e_type 2 or 3, e_machine 3 (EM_386).
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":qemu-i386:M::$magic:$mask:$qemu:F" >"$mountpoint/register" \
    || { echo "in-i386-namespace.sh: cannot register $qemu with binfmt_misc" >&2; exit 125; }
  export KIV_WINE_QEMU=1
  exec "$@"
fi

check=0
if [ "${1:-}" = --check ]; then
  check=1
  set -- true
fi
if [ "$#" -lt 1 ]; then
  echo "usage: $0 COMMAND [ARGS...] | --check" >&2
  exit 2
fi

fail() {  # fail REASON
  if [ "$check" -eq 1 ]; then echo "$1"; else echo "in-i386-namespace.sh: $1" >&2; fi
  exit 125
}
qemu=$(emulator) || fail "no qemu-i386 (scripts/setup.sh windows installs it)"
command -v unshare >/dev/null 2>&1 || fail "no unshare (util-linux)"
# Root in a user namespace of its own (mapped to whoever runs this), with
# mounts of its own, private to it.
if [ "$check" -eq 1 ]; then
  out=$(unshare --user --map-root-user --mount "$self" --inside "$qemu" true 2>&1 </dev/null) \
    || fail "a user namespace with a binfmt_misc of its own cannot be made here: ${out:-unshare failed}"
  exit 0
fi
exec unshare --user --map-root-user --mount "$self" --inside "$qemu" "$@"
