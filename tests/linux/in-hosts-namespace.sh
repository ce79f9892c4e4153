#!/usr/bin/env bash
# Runs a program with test host names mapped to 127.0.0.1, without any
# name query leaving the machine: in a private mount namespace, a hosts
# file of our own is bound over /etc/hosts (this machine's entries plus
# NAME 127.0.0.1 for each name given) and a resolv.conf that names only a
# loopback server over /etc/resolv.conf. Nothing changes outside the
# namespace. The program sees KIV_TEST_HOSTS_MAPPED=1.
#
#   in-hosts-namespace.sh NAME... -- PROGRAM [ARGS...]
#
# Exits 77 (ctest's skip code) when not root or without unshare.
set -euo pipefail

names=()
while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
  names+=("$1")
  shift
done
[ "$#" -ge 2 ] || { echo "usage: $0 NAME... -- PROGRAM [ARGS...]" >&2; exit 2; }
shift

if [ "$(id -u)" -ne 0 ]; then
  echo "skip: mapping test names in a private mount namespace needs root"
  exit 77
fi
if ! command -v unshare >/dev/null; then
  echo "skip: no unshare"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  cat /etc/hosts
  for n in "${names[@]}"; do printf '127.0.0.1\t%s\n' "$n"; done
} >"$work/hosts"
# A name not in the hosts file would go to this server only: loopback, and
# port 53 of 127.0.0.9, where nothing listens.
printf 'nameserver 127.0.0.9\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
chmod 0644 "$work/hosts" "$work/resolv.conf"

unshare --mount --propagation private -- sh -c '
  mount --bind "$1/hosts" /etc/hosts &&
  mount --bind "$1/resolv.conf" /etc/resolv.conf || exit 1
  shift
  KIV_TEST_HOSTS_MAPPED=1 exec "$@"' sh "$work" "$@"
