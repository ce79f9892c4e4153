#!/usr/bin/env bash
# Runs a program where every name lookup that reaches the DNS hangs: in a
# private network and mount namespace, whose only name server (127.0.0.53,
# kivtest-silent-dns) takes each query and never answers, and whose
# resolv.conf, bound over /etc/resolv.conf, gives glibc's resolver a time-out
# of SECONDS and a single attempt. Nothing leaves the machine (the network
# namespace has nothing but its loopback) and nothing changes outside it.
# The program sees KIV_TEST_SILENT_DNS=SECONDS and KIV_TEST_SILENT_DNS_LOG,
# a file that gets a line per query the server receives.
#
#   in-silent-dns-namespace.sh SECONDS SILENT_DNS -- PROGRAM [ARGS...]
#
# SILENT_DNS is the kivtest-silent-dns program. Exits 77 (ctest's skip code)
# with a one-line reason when not root or when namespaces are not allowed.
set -euo pipefail

[ "$#" -ge 4 ] && [ "$3" = -- ] ||
  { echo "usage: $0 SECONDS SILENT_DNS -- PROGRAM [ARGS...]" >&2; exit 2; }
seconds=$1
silent=$2
shift 3

if [ "$(id -u)" -ne 0 ]; then
  echo "skip: a private network namespace with a silent name server needs root"
  exit 77
fi
if ! command -v unshare >/dev/null; then
  echo "skip: no unshare"
  exit 77
fi
if ! unshare --net --mount --propagation private -- true 2>/dev/null; then
  echo "skip: this machine does not allow private network and mount namespaces"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# glibc caps the time-out at 30 s; one attempt, so SECONDS is what a lookup
# costs in all. No search list: a name is asked for once.
printf 'nameserver 127.0.0.53\noptions timeout:%s attempts:1\n' "$seconds" >"$work/resolv.conf"
chmod 0644 "$work/resolv.conf"
: >"$work/queries"
chmod 0666 "$work/queries"

unshare --net --mount --propagation private -- sh -c '
  mount --bind "$1/resolv.conf" /etc/resolv.conf || exit 1
  work=$1 seconds=$2 silent=$3
  shift 3
  KIV_TEST_SILENT_DNS=$seconds KIV_TEST_SILENT_DNS_LOG=$work/queries \
    exec "$silent" 127.0.0.53 -- "$@"' sh "$work" "$seconds" "$silent" "$@"
