#!/usr/bin/env bash
# Installs, from Debian's packages, what one job needs and nothing more. The
# project's one apt routine: every script that needs packages calls it.
#
#   scripts/setup.sh [GROUP...]     (default: build and test)
#
#   build     the library, kivfetch and its offline showcase server
#   test      GoogleTest, and the OpenSSL tools the HTTPS tests' CA is made with
#   package   what the release bundles are built and checked with: dpkg-dev,
#             clang, lld and llvm for the Visual C++-style consumers, lintian
#   fuzz      clang and libFuzzer (scripts/ci-fuzz.sh)
#   valgrind  valgrind's memcheck (scripts/ci-valgrind.sh)
#   windows   the MinGW-w64 cross toolchains for 32-bit and 64-bit Windows,
#             Wine (wine64, and wine32 from the i386 architecture, which is
#             added), llvm's dlltool, Xvfb and ImageMagick for the window
#             host, and deb-src entries, so that scripts/win32/setup.sh can
#             build libcurl from Debian's own curl source
#   bench     nginx, the curl tool, cpp-httplib, valgrind's callgrind,
#             taskset (util-linux) and strace (scripts/bench.sh)
#   model     the Spin model checker, and the C compiler its verifiers are
#             built with (scripts/ci-model.sh)
#
# An entry "a|b" is satisfied by any one of its packages; when none is
# installed, the first that apt offers is (nginx-light, or nginx where a
# release has only that). An entry "name:arch" is a package of a foreign
# architecture, which is added to dpkg first.
#
# Safe to run again: when everything is present it only asks dpkg (and, for
# windows, looks for deb-src entries). Otherwise it runs apt-get update once,
# then one apt-get install, as root or through sudo, waiting for another apt
# run (a parallel stage, the machine's own) to release dpkg's lock.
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
fuzz_packages=(
  clang
  libclang-rt-14-dev
)
valgrind_packages=(
  valgrind
)
# Both thread models of each compiler: the -posix ones build kivHttp
# (std::thread), the plain (win32) ones build libcurl's C. dpkg-dev, patch
# and make unpack and build libcurl; googletest's sources are cross-built for
# the Windows tests. wine32 installs on any amd64 machine; whether its
# programs run there is for scripts/ci-windows.sh to find out. cmake,
# python3 and publicsuffix build nghttp2, libpsl's list compiler and the
# list it builds in; nginx serves the HTTPS test under Wine.
windows_packages=(
  g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  wine wine64 wine32:i386
  llvm dpkg-dev patch make googletest
  xvfb imagemagick
  cmake python3 publicsuffix "nginx-light|nginx"
)
# callgrind for row 9i; Debian's valgrind carries <valgrind/callgrind.h> too.
bench_packages=(
  "nginx-light|nginx"
  curl
  cmake
  g++
  pkg-config
  libcpp-httplib-dev
  libcurl4-openssl-dev
  valgrind
  util-linux
  strace
)
model_packages=(
  spin
  gcc
)

groups=("$@")
((${#groups[@]})) || groups=(build test)
packages=()
need_source=0
for group in "${groups[@]}"; do
  case "$group" in
    build) packages+=("${build_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    package) packages+=("${package_packages[@]}") ;;
    fuzz) packages+=("${fuzz_packages[@]}") ;;
    valgrind) packages+=("${valgrind_packages[@]}") ;;
    windows) packages+=("${windows_packages[@]}"); need_source=1 ;;
    bench) packages+=("${bench_packages[@]}") ;;
    model) packages+=("${model_packages[@]}") ;;
    *)
      echo "setup: unknown group '$group' (build, test, package, fuzz, valgrind, windows, bench, model)" >&2
      exit 2
      ;;
  esac
done

installed() {
  [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" == installed ]]
}

# deb-src entries, for `apt-get source`.
have_deb_src() {
  grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

# Adds deb-src entries mirroring the enabled Debian "deb" entries, in files
# of their own, so that the machine's own files stay untouched.
add_deb_src() {
  local tmp f
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e "$f" ]] || continue
    # deb822: copy each stanza that has Types: deb and a debian.org URI.
    awk -v RS= -v ORS='\n\n' '
      /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*debian\.org/ {
        sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
      }' "$f" >>"$tmp"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e "$f" ]] || continue
    # one-line style: deb [opts] URI suite components
    sed -nE 's/^[[:space:]]*deb([[:space:]]+.*debian\.org.*)$/deb-src\1/p' "$f" >>"$tmp.list"
  done 2>/dev/null || true
  if [[ -s "$tmp" ]]; then
    "${as_root[@]}" install -m 0644 "$tmp" /etc/apt/sources.list.d/kivhttp-deb-src.sources
  fi
  if [[ -s "$tmp.list" ]]; then
    "${as_root[@]}" install -m 0644 "$tmp.list" /etc/apt/sources.list.d/kivhttp-deb-src.list
  fi
  rm -f "$tmp" "$tmp.list"
  have_deb_src || { echo "setup: could not derive a deb-src entry from the apt sources" >&2; exit 1; }
}

# What is missing, each entry once (groups share packages).
declare -A seen=()
missing=()
for entry in "${packages[@]}"; do
  [[ -z "${seen[$entry]:-}" ]] || continue
  seen[$entry]=1
  IFS='|' read -ra alternatives <<<"$entry"
  present=0
  for pkg in "${alternatives[@]}"; do
    if installed "$pkg"; then
      present=1
      break
    fi
  done
  ((present)) || missing+=("$entry")
done

# Foreign architectures that a missing package needs.
add_arches=()
native=$(dpkg --print-architecture)
foreign=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "
for entry in "${missing[@]}"; do
  IFS='|' read -ra alternatives <<<"$entry"
  for pkg in "${alternatives[@]}"; do
    [[ "$pkg" == *:* ]] || continue
    arch=${pkg##*:}
    [[ "$arch" != "$native" && "$foreign" != *" $arch "* ]] || continue
    add_arches+=("$arch")
    foreign+="$arch "
  done
done

add_source=0
if ((need_source)) && ! have_deb_src; then
  add_source=1
fi

if ((${#missing[@]} == 0 && ${#add_arches[@]} == 0 && add_source == 0)); then
  echo "setup: ${groups[*]}: all packages present"
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "setup: apt has work to do (missing: ${missing[*]:-none}), and this is not root" \
      "(no sudo to become it)" >&2
    exit 1
  fi
fi

for arch in "${add_arches[@]}"; do
  echo "setup: adding the $arch architecture"
  "${as_root[@]}" dpkg --add-architecture "$arch"
done
if ((add_source)); then
  echo "setup: adding deb-src entries"
  add_deb_src
fi

export DEBIAN_FRONTEND=noninteractive
lock=(-o DPkg::Lock::Timeout=600)
echo "setup: apt-get update"
"${as_root[@]}" apt-get "${lock[@]}" update -qq

# Of alternatives, the first that apt offers; the last when none is offered,
# so that apt names what it cannot find.
install=()
for entry in "${missing[@]}"; do
  IFS='|' read -ra alternatives <<<"$entry"
  choice=${alternatives[-1]}
  if ((${#alternatives[@]} > 1)); then
    for pkg in "${alternatives[@]}"; do
      if [[ -n "$(apt-cache madison "$pkg" 2>/dev/null)" ]]; then
        choice=$pkg
        break
      fi
    done
  fi
  install+=("$choice")
done

if ((${#install[@]})); then
  echo "setup: installing ${install[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -qq \
    --no-install-recommends "${install[@]}"
fi
