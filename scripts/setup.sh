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
#             host, QEMU's user-mode emulator from bookworm-backports (the
#             32-bit tests run under it where the kernel runs no 32-bit
#             code), and deb-src entries, so that scripts/win32/setup.sh can
#             build libcurl from Debian's own curl source
#   bench     nginx, the curl tool, cpp-httplib, valgrind's callgrind,
#             taskset (util-linux) and strace (scripts/bench.sh)
#   model     the Spin model checker, and the C compiler its verifiers are
#             built with (scripts/ci-model.sh)
#
# An entry "a|b" is satisfied by any one of its packages; when none is
# installed, the first that apt offers is (nginx-light, or nginx where a
# release has only that). An entry "name:arch" is a package of a foreign
# architecture, which is added to dpkg first. An entry "name@suite" comes
# from that suite of the same release (bookworm-backports): its sources entry
# is added, and the package counts as present only at the suite's version or
# newer. On another release (not bookworm) it is an ordinary entry.
#
# Safe to run again: when everything is present it only asks dpkg and apt's
# cache (and, for windows, looks for deb-src entries). Otherwise it runs apt-get update once,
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
# programs run there is for scripts/ci-windows.sh to find out; where the
# kernel runs none, they run under qemu-i386 (bookworm's QEMU 7.2 crashes
# as Wine makes its prefix; the backports' one works). cmake,
# python3 and publicsuffix build nghttp2, libpsl's list compiler and the
# list it builds in; nginx serves the HTTPS test under Wine.
windows_packages=(
  g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  wine wine64 wine32:i386
  llvm dpkg-dev patch make googletest
  xvfb imagemagick
  cmake python3 publicsuffix "nginx-light|nginx"
  qemu-user-static@bookworm-backports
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

# "name@suite" entries: the suite is used on its own release only.
release=$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")
suite_of() {  # suite_of ENTRY: the suite it comes from, empty for the default ones
  local suite
  [[ "$1" == *@* ]] || return 0
  suite=${1#*@}
  [[ "$suite" == "$release"-* ]] && printf '%s' "$suite"
  return 0
}

# The version the suite offers (from apt's cache, empty when its lists are
# not there yet).
suite_version() {  # suite_version PACKAGE SUITE
  local madison
  madison=$(apt-cache madison "$1" 2>/dev/null) || return 0
  awk -F' [|] ' -v suite=" $2/" 'index($3, suite) {print $2}' <<<"$madison" | sort -V | tail -1
}

# Installed, and at least at the suite's version.
installed_from() {  # installed_from PACKAGE SUITE
  local have want
  installed "$1" || return 1
  want=$(suite_version "$1" "$2")
  [[ -n "$want" ]] || return 1
  have=$(dpkg-query -W -f='${Version}' "$1")
  dpkg --compare-versions "$have" ge "$want"
}

have_suite() {  # have_suite SUITE: an enabled "deb" entry names it
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -e "$f" ]] || continue
    if grep -Eqs "^[[:space:]]*deb[[:space:]].*[[:space:]]$1[[:space:]]" "$f" ||
       awk -v RS= -v suite="$1" '/(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && /(^|\n)Enabled:[ \t]*no/ {next}
         /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ {
           if (match($0, /(^|\n)Suites:[^\n]*/)) {
             n = split(substr($0, RSTART, RLENGTH), w, /[ \t\n]+/)
             for (i = 1; i <= n; i++) if (w[i] == suite) found = 1
           }
         } END {exit !found}' "$f"; then
      return 0
    fi
  done
  return 1
}

# A sources entry of its own for the suite, from the mirror the machine's
# Debian entries use.
add_suite() {  # add_suite SUITE
  local uri tmp
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^URIs:/ && /debian\.org\/debian\/?([ \t]|$)/ {print $2}' | sort -u | tail -1)
  uri=${uri:-http://deb.debian.org/debian}
  tmp=$(mktemp)
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$1" /usr/share/keyrings/debian-archive-keyring.gpg >"$tmp"
  "${as_root[@]}" install -m 0644 "$tmp" "/etc/apt/sources.list.d/kivhttp-$1.sources"
  rm -f "$tmp"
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
  suite=$(suite_of "$entry")
  if [[ "$entry" == *@* ]]; then
    if [[ -n "$suite" ]] && installed_from "${entry%@*}" "$suite"; then
      continue
    elif [[ -z "$suite" ]] && installed "${entry%@*}"; then
      continue
    fi
    missing+=("$entry")
    continue
  fi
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
add_suites=()
for entry in "${missing[@]}"; do
  suite=$(suite_of "$entry")
  if [[ -n "$suite" && " ${add_suites[*]} " != *" $suite "* ]] && ! have_suite "$suite"; then
    add_suites+=("$suite")
  fi
  IFS='|' read -ra alternatives <<<"${entry%@*}"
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
for suite in "${add_suites[@]}"; do
  echo "setup: adding the $suite suite (/etc/apt/sources.list.d/kivhttp-$suite.sources)"
  add_suite "$suite"
done

export DEBIAN_FRONTEND=noninteractive
lock=(-o DPkg::Lock::Timeout=600)
echo "setup: apt-get update"
"${as_root[@]}" apt-get "${lock[@]}" update -qq

# Of alternatives, the first that apt offers; the last when none is offered,
# so that apt names what it cannot find.
install=()
declare -A from_suite=()
for entry in "${missing[@]}"; do
  suite=$(suite_of "$entry")
  if [[ -n "$suite" ]]; then
    from_suite[$suite]+=" ${entry%@*}"
    continue
  fi
  entry=${entry%@*}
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
# From their suites: the suite is the target release of this run alone, so
# that these packages and what they need come from it, and nothing else.
for suite in "${!from_suite[@]}"; do
  read -ra pkgs <<<"${from_suite[$suite]}"
  echo "setup: installing ${pkgs[*]} from $suite"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -qq \
    --no-install-recommends -t "$suite" "${pkgs[@]}"
done
