#!/usr/bin/env bash
# Allocation-failure torture of the C interface and the message library
# (tests/linux/torture): each scenario with its N-th allocation failing
# ("once") and with every allocation from the N-th failing ("from"), one
# process per N, judged on a clean end, consistent results, every returned
# id called back, and no leak. Any failure fails the stage.
#
#   scripts/ci-torture.sh [build-dir] [--sample K]
#
# Default build-dir: build (the plain build of .ci/run; configured here
# when missing; a sanitizer build will not do, its allocator would stand in
# front of the interposer). KIV_TORTURE_SAMPLE (default 40) caps the Ns
# per scenario and mode at an even sample; 0 runs every N.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
sample=${KIV_TORTURE_SAMPLE:-40}

"$root/scripts/setup.sh" build test

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON >/dev/null
fi
if grep -q '^KIV_SANITIZE:STRING=.\+' "$build/CMakeCache.txt"; then
  echo "ci-torture: $build is a sanitizer build; the interposer needs a plain one" >&2
  exit 1
fi
cmake --build "$build" -j2 --target kivtorture kivtorture_interposer

torture="$build/tests/linux/torture"
"$root/tests/linux/torture/run.sh" "$torture/kivtorture" "$torture/libkivtorture_interposer.so" \
  --sample "$sample" --jobs 2
