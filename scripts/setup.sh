#!/usr/bin/env bash
# Installs, from Debian's packages, what one job needs and nothing more.
#
#   scripts/setup.sh [build] [test] [package]     (default: build and test)
#
#   build    the library, kivfetch and its offline showcase server
#   test     GoogleTest, and the OpenSSL tools the HTTPS tests' CA is made with
#   package  what the release bundles are built and checked with: dpkg-dev,
#            clang, lld and llvm for the Visual C++-style consumers, lintian
#
# Each CI stage that needs more installs it itself: clang and libFuzzer
# (ci-fuzz.sh), valgrind (ci-valgrind.sh), nginx (bench.sh), MinGW-w64 and
# Wine (the Windows stage). Safe to run again: when everything is present it
# only asks dpkg.
set -euo pipefail

build_packages=(
  build-essential
  cmake
  pkg-config
  libcurl4-openssl-dev
  libssl-dev
  libcpp-httplib-dev
)
test_packages=(
  googletest
  libgtest-dev
  openssl
  ca-certificates
)
package_packages=(
  clang
  lld
  llvm
  dpkg-dev
  pkg-config
  lintian
)

groups=("$@")
((${#groups[@]})) || groups=(build test)
packages=()
for group in "${groups[@]}"; do
  case "$group" in
    build) packages+=("${build_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    package) packages+=("${package_packages[@]}") ;;
    *) echo "setup: unknown group '$group' (build, test, package)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: ${groups[*]}: all packages present"
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "setup: missing ${missing[*]}, and not root (no sudo to become it)" >&2
    exit 1
  fi
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt run (a parallel stage, the machine's own) is waited for.
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
