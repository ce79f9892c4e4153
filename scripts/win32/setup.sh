#!/usr/bin/env bash
# Prepare this (Debian bookworm) machine for the Windows cross builds:
#   * the MinGW-w64 cross toolchains for 32-bit (i686-w64-mingw32) and
#     64-bit (x86_64-w64-mingw32) Windows;
#   * Wine: wine64 runs 64-bit programs on any x86-64 kernel; wine32 (i386
#     multiarch) runs 32-bit ones where the kernel still runs 32-bit x86
#     programs (scripts/ci-windows.sh finds out whether it does);
#     these two and the rest of the packages come from
#     `scripts/setup.sh windows`;
#   * a Windows libcurl DLL for each architecture, built from Debian's own
#     curl source package (Schannel TLS, HTTP/HTTPS only, no third-party
#     DLLs), one install prefix per architecture outside the source tree.
#
#   scripts/win32/setup.sh [ARCH...]     ARCH: i686, x86_64 (default: both)
#
# Idempotent: a second run only checks a few files and returns.
#
# Environment:
#   KIV_WIN32_PREFIX  libcurl prefix for i686    (default /opt/kivhttp-win32)
#   KIV_WIN64_PREFIX  libcurl prefix for x86_64  (default /opt/kivhttp-win64)
#   KIV_WIN32_CACHE   source download / build dir (default ~/.cache/kivhttp-win32)
#   KIV_WIN32_FORCE=1 rebuild libcurl even if the stamp file matches
#
# Prints each architecture's prefix on stdout, one a line, in the order
# asked; everything else goes to stderr.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
CACHE="${KIV_WIN32_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivhttp-win32}"
JOBS="$(nproc 2>/dev/null || echo 2)"
ARCHES=("$@")
if [ "${#ARCHES[@]}" -eq 0 ]; then
  ARCHES=(i686 x86_64)
fi
for a in "${ARCHES[@]}"; do
  case "$a" in
    i686|x86_64) ;;
    *) echo "usage: $0 [i686|x86_64]..." >&2; exit 2 ;;
  esac
done

# libcurl configuration: HTTP/HTTPS over Schannel, nothing optional.
# (A change here changes the recipe hash in the stamp and forces a rebuild.)
CURL_CONFIGURE_ARGS=(
  --enable-shared --disable-static
  --with-schannel --disable-pthreads --enable-threaded-resolver
  --enable-ipv6 --enable-http --enable-proxy --enable-cookies
  --disable-manual
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt
  --disable-ftp --disable-file
  --without-zlib --without-brotli --without-zstd
  --without-libidn2 --without-libpsl --without-libssh2 --without-libssh
  --without-wolfssh --without-nghttp2 --without-nghttp3 --without-ngtcp2
  --without-quiche --without-msh3 --without-librtmp --without-libgsasl
  --without-ca-bundle --without-ca-path
  LDFLAGS=-static-libgcc
)

log() { printf '[win32-setup] %s\n' "$*" >&2; }

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi

# ---------------------------------------------------------------- packages --
# The toolchains, Wine (wine32 from the i386 architecture) and the deb-src
# entries that `apt-get source curl` below needs: scripts/setup.sh's windows
# group. Its output goes to stderr, as everything but the prefixes does.
"$ROOT/scripts/setup.sh" windows >&2

# ----------------------------------------------------------------- libcurl --
curl_src_version() {
  apt-cache showsrc curl 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1
}

# Debian's curl source, unpacked once for both architectures.
curl_source() {  # prints the source directory
  local version work srcdir series p i
  version="$(curl_src_version)"
  [ -n "$version" ] || { log "apt-cache showsrc curl found nothing"; exit 1; }
  work="$CACHE/curl-$version"
  mkdir -p "$work"
  srcdir="$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'curl-*' | head -1 || true)"
  if [ -z "$srcdir" ] || [ ! -f "$work/.source-ok" ]; then
    rm -rf "${work:?}"/*
    (cd "$work" && apt-get source -qq curl >&2)
    srcdir="$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'curl-*' | head -1)"
    # Debian's last patches rename the library for its GnuTLS/NSS flavours:
    # take them back out (in reverse order) so we get plain libcurl.
    series="$srcdir/debian/patches/series"
    mapfile -t applied < <(grep -Ev '^[[:space:]]*(#|$)' "$series" | awk '{print $1}')
    for ((i = ${#applied[@]} - 1; i >= 0; i--)); do
      p="${applied[$i]}"
      case "$p" in
        90_gnutls*|99_nss*|*/90_gnutls*|*/99_nss*)
          log "reverting Debian patch $p"
          patch -d "$srcdir" -p1 -R -s -N <"$srcdir/debian/patches/$p" >&2
          ;;
      esac
    done
    touch "$work/.source-ok"
  fi
  printf '%s\n' "$srcdir"
}

# libcurl's licence text, which goes out with its DLL, in
# PREFIX/share/licenses/curl/COPYING.
install_curl_licence() {  # install_curl_licence PREFIX
  local prefix=$1 srcdir sudo_=
  [ -f "$prefix/share/licenses/curl/COPYING" ] && return 0
  srcdir="$(curl_source)"
  [ -w "$prefix" ] || sudo_=$SUDO
  $sudo_ install -D -m 0644 "$srcdir/COPYING" "$prefix/share/licenses/curl/COPYING"
}

# Builds and installs libcurl for one architecture, unless its stamp says
# that exactly this recipe is installed already.
build_curl() {  # build_curl ARCH PREFIX
  local arch=$1 prefix=$2
  local host="$arch-w64-mingw32"
  # Plain (win32 thread model) gcc: the C library then needs no
  # libwinpthread; -static-libgcc keeps libgcc_s_*.dll out.
  local cc="$host-gcc-win32"
  local recipe stamp version srcdir build psudo dll imports d
  recipe="$(printf '%s\n' "$host" "$cc" "${CURL_CONFIGURE_ARGS[@]}" | sha256sum | cut -c1-16)"
  stamp="$prefix/.kivhttp-libcurl.stamp"

  if [ "${KIV_WIN32_FORCE:-0}" != 1 ] && [ -f "$stamp" ] \
     && [ -f "$prefix/lib/libcurl.dll.a" ] && [ -f "$prefix/include/curl/curl.h" ] \
     && ls "$prefix"/bin/libcurl*.dll >/dev/null 2>&1 \
     && grep -qx "recipe=$recipe" "$stamp"; then
    log "libcurl for $host already built: $(grep '^curl=' "$stamp" | cut -d= -f2) (stamp $stamp)"
    install_curl_licence "$prefix"
    return 0
  fi

  version="$(curl_src_version)"
  srcdir="$(curl_source)"
  log "building libcurl $version for $host into $prefix"

  # sudo only for the prefix if it is not ours to write.
  psudo=
  if ! { mkdir -p "$prefix" 2>/dev/null && [ -w "$prefix" ]; }; then
    psudo=$SUDO
    $psudo mkdir -p "$prefix"
  fi

  build="$CACHE/curl-$version/build-$host"
  rm -rf "$build"
  mkdir -p "$build"
  (
    cd "$build"
    "$srcdir/configure" --host="$host" --build="$(gcc -dumpmachine)" CC="$cc" \
      --prefix="$prefix" "${CURL_CONFIGURE_ARGS[@]}" >"$build/configure.log" 2>&1 \
      || { tail -40 "$build/configure.log" >&2; exit 1; }
    make -j"$JOBS" >"$build/make.log" 2>&1 || { tail -60 "$build/make.log" >&2; exit 1; }
    # Replace only what a previous run installed (never the prefix itself).
    $psudo rm -rf "$prefix/include/curl" "$prefix"/lib/libcurl* "$prefix/lib/pkgconfig/libcurl.pc" \
      "$prefix"/bin/libcurl*.dll "$prefix/bin/curl.exe" "$prefix/bin/curl-config" "$stamp"
    $psudo make install >"$build/install.log" 2>&1 || { tail -40 "$build/install.log" >&2; exit 1; }
  )
  $psudo rm -f "$prefix"/lib/libcurl*.la
  $psudo rm -rf "$prefix/share/aclocal/libcurl.m4" "$prefix/share/man"
  $psudo rmdir "$prefix/share/aclocal" "$prefix/share" 2>/dev/null || true
  install_curl_licence "$prefix"

  dll="$(find "$prefix/bin" -maxdepth 1 -name 'libcurl*.dll' -printf '%f\n' | head -1)"
  # Only system DLLs may be imported (no MinGW runtime, no third-party library).
  imports="$("$host-objdump" -p "$prefix/bin/$dll" | awk '/DLL Name:/ {print $3}' | sort -u | tr '\n' ' ')"
  log "$dll ($host) imports: $imports"
  for d in $imports; do
    case "${d,,}" in
      kernel32.dll|advapi32.dll|crypt32.dll|ws2_32.dll|bcrypt.dll|msvcrt.dll|secur32.dll|\
      iphlpapi.dll|normaliz.dll|wldap32.dll|user32.dll|shell32.dll|ole32.dll|api-ms-win-*) ;;
      *) log "unexpected non-system import: $d"; exit 1 ;;
    esac
  done

  {
    echo "recipe=$recipe"
    echo "curl=$version"
    echo "host=$host"
    echo "dll=$dll"
    echo "implib=libcurl.dll.a"
    echo "imports=$imports"
  } | $psudo tee "$stamp" >/dev/null
  log "libcurl for $host done"
}

for arch in "${ARCHES[@]}"; do
  case "$arch" in
    i686)   prefix="${KIV_WIN32_PREFIX:-/opt/kivhttp-win32}" ;;
    x86_64) prefix="${KIV_WIN64_PREFIX:-/opt/kivhttp-win64}" ;;
  esac
  build_curl "$arch" "$prefix"
  printf '%s\n' "$prefix"
done
