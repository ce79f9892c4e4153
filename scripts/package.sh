#!/usr/bin/env bash
# Makes the release bundles with CPack and checks them
# (tests/package/check-bundles.sh):
#   out/packages/kivHttp-VERSION-win64.zip, kivHttp-VERSION-win32.zip,
#   kivHttp-VERSION-Linux-x86_64.tar.gz, libkivhttp1_*.deb, libkivhttp-dev_*.deb
# Release builds of the library alone, in build-package-{linux,win64,win32},
# with warnings as errors.
# Installs what it uses (the native tools, MinGW, Wine and the Windows
# libcurl through scripts/win32/setup.sh; clang and lld for the Visual C++
# check; lintian). Exits non-zero when a bundle cannot be made, fails its
# check, or a .deb file draws an error or a warning from lintian.
#
#   scripts/package.sh [out-dir]          (default out/packages)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/out/packages}
case "$out" in
  /*) ;;
  *) out="$PWD/$out" ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)
export KIV_WIN32_PREFIX="${KIV_WIN32_PREFIX:-/opt/kivhttp-win32}"
export KIV_WIN64_PREFIX="${KIV_WIN64_PREFIX:-/opt/kivhttp-win64}"
export WINEDEBUG="${WINEDEBUG:--all}"

started=$SECONDS
stage() {
  echo
  echo "=================== package: $* ($((SECONDS - started)) s) ==================="
}
trap 'WINEPREFIX="${KIV_WINEPREFIX:-$HOME/.wine-kivhttp}" wineserver -k >/dev/null 2>&1 || true
      WINEPREFIX="${KIV_WINE64PREFIX:-$HOME/.wine-kivhttp64}" wineserver -k >/dev/null 2>&1 || true' EXIT

stage "setup"
"$root/scripts/setup.sh" build test package
"$root/scripts/win32/setup.sh" i686 x86_64 >/dev/null

rm -rf "$out"
mkdir -p "$out"
common=(-DCMAKE_BUILD_TYPE=Release -DKIV_WERROR=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_EXAMPLES=OFF)

stage "Linux: .tar.gz and .deb"
b="$root/build-package-linux"
# /usr, so that the libraries land in Debian's multiarch directory.
cmake -S "$root" -B "$b" "${common[@]}" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$b" -j"$jobs"
(cd "$b" && cpack -G "TGZ;DEB")
cp "$b"/packages/*.tar.gz "$b"/packages/*.deb "$out/"

for tag in win64 win32; do
  case $tag in
    win64) toolchain=mingw-w64-x86_64 ;;
    win32) toolchain=mingw-w64-i686 ;;
  esac
  stage "Windows: $tag .zip"
  b="$root/build-package-$tag"
  cmake -S "$root" -B "$b" "${common[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$toolchain.cmake" >/dev/null
  cmake --build "$b" -j"$jobs"
  (cd "$b" && cpack -G ZIP)
  cp "$b"/packages/*.zip "$out/"
done

stage "check: unpack each bundle, build and run hosts against it"
ls -l "$out"
"$root/tests/package/check-bundles.sh" "$out" "$root/build-package-check"

stage "lintian: the .deb files"
# No error and no warning may remain (informational tags are shown).
lintian --fail-on error,warning --display-info "$out"/*.deb
echo "lintian: no error, no warning"
stage "done"
