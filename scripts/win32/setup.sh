#!/usr/bin/env bash
# Prepare this (Debian bookworm) machine for the Windows cross builds:
#   * the MinGW-w64 cross toolchains for 32-bit (i686-w64-mingw32) and
#     64-bit (x86_64-w64-mingw32) Windows;
#   * Wine: wine64 runs 64-bit programs on any x86-64 kernel; wine32 (i386
#     multiarch) runs 32-bit ones, natively where the kernel still runs
#     32-bit x86 programs, else under qemu-i386 in a namespace of its own
#     (scripts/win32/in-i386-namespace.sh; scripts/ci-windows.sh finds out
#     which);
#     these two and the rest of the packages come from
#     `scripts/setup.sh windows`;
#   * a Windows libcurl DLL for each architecture, built from Debian's own
#     curl source package (Schannel TLS, HTTP/HTTPS only), one install
#     prefix per architecture outside the source tree. What Debian's
#     libcurl has beside that, this one has too, with no DLL beyond
#     Windows' own: HTTP/2 (nghttp2, built from Debian's source and linked
#     in), internationalised host names (Windows' own IdnToAscii, libcurl's
#     WinIDN) and the public-suffix list (libpsl, built from Debian's
#     source and linked in, with the list of Debian's publicsuffix package
#     built into it). The licence texts of everything in the DLL go to
#     PREFIX/share/licenses. Debian's curl source gets our patches
#     (scripts/win32/patches, each saying why) on top of its own.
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
# Our changes to Debian's curl source, applied after Debian's own.
PATCHES="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/patches"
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

# libcurl configuration: HTTP/HTTPS over Schannel, HTTP/2, IDN and the
# public-suffix list; nothing else optional. build_curl adds where nghttp2
# and libpsl are. (A change here, or in the NGHTTP2_CMAKE_ARGS and
# PSL_CFLAGS below, changes the recipe hash in the stamp and forces a
# rebuild.)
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
  --with-winidn --without-libidn2 --with-libpsl
  --without-libssh2 --without-libssh
  --without-wolfssh --without-nghttp3 --without-ngtcp2
  --without-quiche --without-msh3 --without-librtmp --without-libgsasl
  --without-ca-bundle --without-ca-path
  # libtool links a DLL with other DLLs only, unless told that static
  # archives (nghttp2's, libpsl's) will do; without it, no DLL at all.
  lt_cv_deplibs_check_method=pass_all
)

# nghttp2: the library alone, static, for linking into libcurl's DLL.
NGHTTP2_CMAKE_ARGS=(
  -DCMAKE_BUILD_TYPE=Release
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF -DENABLE_WERROR=OFF
  -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DENABLE_THREADS=OFF
)
# libpsl: its two C files, static, with the list built in and no IDN
# library of its own (it brings its own punycode encoder for that).
PSL_CFLAGS=(-O2 -DENABLE_BUILTIN -DBUILDING_PSL -DPSL_STATIC)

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
  # A source tree per set of our patches.
  work="$CACHE/curl-$version-$(cat "$PATCHES"/curl-*.patch 2>/dev/null | sha256sum | cut -c1-8)"
  mkdir -p "$work"
  srcdir="$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'curl-*' -print -quit)"
  if [ -z "$srcdir" ] || [ ! -f "$work/.source-ok" ]; then
    rm -rf "${work:?}"/*
    (cd "$work" && apt-get source -qq curl >&2)
    srcdir="$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'curl-*' -print -quit)"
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
    # Then ours (scripts/win32/patches), each described in its header.
    for p in "$PATCHES"/curl-*.patch; do
      [ -e "$p" ] || continue
      log "applying $(basename "$p")"
      patch -d "$srcdir" -p1 -s -N <"$p" >&2
    done
    touch "$work/.source-ok"
  fi
  printf '%s\n' "$srcdir"
}

source_version() {  # source_version PACKAGE: the newest version apt offers
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1
}

# Another Debian source package (nghttp2, libpsl), unpacked once for both
# architectures.
debian_source() {  # debian_source PACKAGE: prints the source directory
  local package=$1 version work
  version="$(source_version "$package")"
  [ -n "$version" ] || { log "apt-cache showsrc $package found nothing"; exit 1; }
  work="$CACHE/$package-$version"
  mkdir -p "$work"
  if [ ! -f "$work/.source-ok" ]; then
    rm -rf "${work:?}"/*
    (cd "$work" && apt-get source -qq "$package" >&2)
    touch "$work/.source-ok"
  fi
  find "$work" -maxdepth 1 -mindepth 1 -type d -name "$package-*" -print -quit
}

# The licence texts of what libcurl's DLL holds, which go out with it, in
# PREFIX/share/licenses: curl, nghttp2, libpsl (with the Chromium code it
# carries) and the public-suffix list (Debian's copyright file of
# publicsuffix, which holds the MPL 2.0).
install_licences() {  # install_licences PREFIX
  local prefix=$1 sudo_= d
  [ -w "$prefix" ] || sudo_=$SUDO
  d="$prefix/share/licenses"
  [ -f "$d/curl/COPYING" ] || $sudo_ install -D -m 0644 "$(curl_source)/COPYING" "$d/curl/COPYING"
  [ -f "$d/nghttp2/COPYING" ] \
    || $sudo_ install -D -m 0644 "$(debian_source nghttp2)/COPYING" "$d/nghttp2/COPYING"
  if [ ! -f "$d/libpsl/COPYING" ]; then
    local psl
    psl="$(debian_source libpsl)"
    { cat "$psl/COPYING"
      printf '\n\nThe code from Chromium in libpsl (src/psl-make-dafsa, which made the\n'
      printf 'built-in list, and src/lookup_string_in_fixed_set.c) comes under this\n'
      printf 'licence (src/LICENSE.chromium):\n\n'
      cat "$psl/src/LICENSE.chromium"
    } | $sudo_ install -D -m 0644 /dev/stdin "$d/libpsl/COPYING"
  fi
  [ -f "$d/publicsuffix/copyright" ] \
    || $sudo_ install -D -m 0644 /usr/share/doc/publicsuffix/copyright "$d/publicsuffix/copyright"
}

# nghttp2's library, static, into DEPS (include/, lib/, lib/pkgconfig/).
build_nghttp2() {  # build_nghttp2 HOST CC DEPS
  local host=$1 cc=$2 deps=$3 srcdir build
  srcdir="$(debian_source nghttp2)"
  build="$CACHE/nghttp2-build-$host"
  rm -rf "$build"
  log "building nghttp2 $(source_version nghttp2) (library only, static) for $host"
  cmake -S "$srcdir" -B "$build" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="${cc/gcc/g++}" -DCMAKE_RC_COMPILER="$host-windres" \
    -DCMAKE_AR="$(command -v "$host-ar")" -DCMAKE_RANLIB="$(command -v "$host-ranlib")" \
    -DCMAKE_FIND_ROOT_PATH="/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_INSTALL_PREFIX="$deps" \
    -DCMAKE_INSTALL_LIBDIR=lib "${NGHTTP2_CMAKE_ARGS[@]}" >"$build.configure.log" 2>&1 \
    || { tail -40 "$build.configure.log" >&2; exit 1; }
  cmake --build "$build" -j"$JOBS" >"$build.make.log" 2>&1 || { tail -60 "$build.make.log" >&2; exit 1; }
  cmake --install "$build" >"$build.install.log" 2>&1 || { tail -40 "$build.install.log" >&2; exit 1; }
  [ -f "$deps/lib/libnghttp2.a" ] || { log "nghttp2: no $deps/lib/libnghttp2.a"; exit 1; }
}

# libpsl, static, into DEPS, with Debian's list built in: psl-make-dafsa
# (from the same source) turns the list into the C table that psl.c
# includes.
build_libpsl() {  # build_libpsl HOST CC DEPS
  local host=$1 cc=$2 deps=$3 srcdir build version list=/usr/share/publicsuffix/public_suffix_list.dat
  local major minor patch f
  srcdir="$(debian_source libpsl)"
  version="$(cat "$srcdir/version.txt")"
  IFS=. read -r major minor patch <<<"$version"
  build="$CACHE/libpsl-build-$host"
  rm -rf "$build"
  mkdir -p "$build/include" "$deps/include" "$deps/lib/pkgconfig"
  log "building libpsl $version (static, with the list of publicsuffix $(dpkg-query -W -f='${Version}' publicsuffix) built in) for $host"
  sed -e "s/@LIBPSL_VERSION@/$version/" -e "s/@LIBPSL_VERSION_MAJOR@/$major/" \
      -e "s/@LIBPSL_VERSION_MINOR@/$minor/" -e "s/@LIBPSL_VERSION_PATCH@/$patch/" \
      -e "s/@LIBPSL_VERSION_NUMBER@/$(printf '0x%02x%02x%02x' "$major" "$minor" "$patch")/" \
      "$srcdir/include/libpsl.h.in" >"$build/include/libpsl.h"
  python3 "$srcdir/src/psl-make-dafsa" --output-format=cxx+ "$list" "$build/suffixes_dafsa.h" \
    >"$build/dafsa.log" 2>&1 || { cat "$build/dafsa.log" >&2; exit 1; }
  for f in psl lookup_string_in_fixed_set; do
    "$cc" "${PSL_CFLAGS[@]}" -DPACKAGE_VERSION="\"$version\"" -I"$build" -I"$build/include" \
      -c "$srcdir/src/$f.c" -o "$build/$f.o" \
      2>>"$build/compile.log" || { cat "$build/compile.log" >&2; exit 1; }
  done
  rm -f "$deps/lib/libpsl.a"
  "$host-ar" rcs "$deps/lib/libpsl.a" "$build/psl.o" "$build/lookup_string_in_fixed_set.o"
  install -m 0644 "$build/include/libpsl.h" "$deps/include/libpsl.h"
  cat >"$deps/lib/pkgconfig/libpsl.pc" <<PC
prefix=$deps
Name: libpsl
Description: Public Suffix List C library (static, list built in)
Version: $version
Libs: -L\${prefix}/lib -lpsl
Cflags: -I\${prefix}/include -DPSL_STATIC
PC
}

# Builds and installs libcurl for one architecture, unless its stamp says
# that exactly this recipe is installed already.
build_curl() {  # build_curl ARCH PREFIX
  local arch=$1 prefix=$2
  local host="$arch-w64-mingw32"
  # Plain (win32 thread model) gcc: the C library then needs no
  # libwinpthread; -static-libgcc keeps libgcc_s_*.dll out.
  local cc="$host-gcc-win32"
  local recipe stamp version srcdir build psudo dll imports d deps features
  recipe="$(printf '%s\n' "$host" "$cc" "${CURL_CONFIGURE_ARGS[@]}" \
    "patches=$(cat "$PATCHES"/curl-*.patch 2>/dev/null | sha256sum | cut -c1-16)" \
    "nghttp2=$(source_version nghttp2)" "${NGHTTP2_CMAKE_ARGS[@]}" \
    "libpsl=$(source_version libpsl)" "${PSL_CFLAGS[@]}" \
    "publicsuffix=$(dpkg-query -W -f='${Version}' publicsuffix)" | sha256sum | cut -c1-16)"
  stamp="$prefix/.kivhttp-libcurl.stamp"

  if [ "${KIV_WIN32_FORCE:-0}" != 1 ] && [ -f "$stamp" ] \
     && [ -f "$prefix/lib/libcurl.dll.a" ] && [ -f "$prefix/include/curl/curl.h" ] \
     && ls "$prefix"/bin/libcurl*.dll >/dev/null 2>&1 \
     && grep -qx "recipe=$recipe" "$stamp"; then
    log "libcurl for $host already built: $(grep '^curl=' "$stamp" | cut -d= -f2) (stamp $stamp)"
    install_licences "$prefix"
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

  # nghttp2 and libpsl, static, in a directory of their own that is never
  # shipped: they end up inside libcurl's DLL.
  deps="$CACHE/deps-$host"
  rm -rf "$deps"
  build_nghttp2 "$host" "$cc" "$deps"
  build_libpsl "$host" "$cc" "$deps"

  build="$(dirname "$srcdir")/build-$host"
  rm -rf "$build"
  mkdir -p "$build"
  (
    cd "$build"
    # --with-nghttp2 reads nghttp2's .pc file; libpsl is found by name.
    "$srcdir/configure" --host="$host" --build="$(gcc -dumpmachine)" CC="$cc" \
      --prefix="$prefix" "${CURL_CONFIGURE_ARGS[@]}" --with-nghttp2="$deps" \
      CPPFLAGS="-I$deps/include -DNGHTTP2_STATICLIB -DPSL_STATIC" \
      LDFLAGS="-L$deps/lib -static-libgcc" >"$build/configure.log" 2>&1 \
      || { tail -40 "$build/configure.log" >&2; exit 1; }
    # What was asked for must be what configure found.
    features="$(sed -n 's/^ *\(HTTP2\|IDN\|PSL\): *//p' "$build/configure.log" | tr '\n' ' ')"
    grep -Eq '^ *HTTP2: *enabled \(nghttp2\)' "$build/configure.log" \
      && grep -Eq '^ *IDN: *enabled \(Windows-native\)' "$build/configure.log" \
      && grep -Eq '^ *PSL: *enabled' "$build/configure.log" \
      || { log "libcurl's configure did not enable HTTP2, IDN and PSL: $features"; \
           grep -E '^ *(HTTP2|IDN|PSL):' "$build/configure.log" >&2; exit 1; }
    make -j"$JOBS" >"$build/make.log" 2>&1 || { tail -60 "$build/make.log" >&2; exit 1; }
    # Replace only what a previous run installed (never the prefix itself).
    $psudo rm -rf "$prefix/include/curl" "$prefix"/lib/libcurl* "$prefix/lib/pkgconfig/libcurl.pc" \
      "$prefix"/bin/libcurl*.dll "$prefix/bin/curl.exe" "$prefix/bin/curl-config" "$stamp"
    $psudo make install >"$build/install.log" 2>&1 || { tail -40 "$build/install.log" >&2; exit 1; }
  )
  $psudo rm -f "$prefix"/lib/libcurl*.la
  $psudo rm -rf "$prefix/share/aclocal/libcurl.m4" "$prefix/share/man"
  $psudo rmdir "$prefix/share/aclocal" 2>/dev/null || true
  install_licences "$prefix"

  dll="$(find "$prefix/bin" -maxdepth 1 -name 'libcurl*.dll' -printf '%f\n' -quit)"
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
