#!/usr/bin/env bash
# Unpacks each release bundle in DIR and builds a host against it, as a
# user would:
#   kivHttp-*-win64.zip, kivHttp-*-win32.zip: the expected files (the
#     kiv* reference pages among them, no kmsg* page), the DLL's tables;
#     tests/package/consumer.c built with MinGW against libkivHttp.dll.a
#     and, the Visual C++ way, with clang and lld-link against
#     kivHttp.lib; both run under Wine (64-bit: wine64; 32-bit:
#     natively where the kernel runs 32-bit programs, else under qemu-i386
#     in a private user namespace, scripts/win32/in-i386-namespace.sh;
#     built only where neither works);
#   kivHttp-*-Linux-*.tar.gz: a pkg-config host built against the unpacked
#     tree and run;
#   libkivhttp1_*.deb, libkivhttp-dev_*.deb: their Debian files (copyright,
#     changelog, symbols, the ldconfig trigger); installed with dpkg -i into
#     a scratch root, then the same pkg-config host built and run, and man
#     shows the manual page of every kiv* function.
#
#   check-bundles.sh DIR [WORK-DIR]
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=$(cd "$1" && pwd)
work=${2:-$dir/check}
rm -rf "$work"
mkdir -p "$work"

source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
one() {  # one PATTERN: the single file in DIR matching it
  local matches=("$dir"/$1)
  if [ "${#matches[@]}" -ne 1 ] || [ ! -f "${matches[0]}" ]; then
    echo "FAIL exactly one bundle $1 in $dir (found: ${matches[*]})" >&2
    return 1
  fi
  printf '%s' "${matches[0]}"
}

# How 32-bit programs run here, if at all.
run32=0
in32=()
if probe=$("$root/scripts/win32/probe-32bit.sh" "$work/probe32"); then
  run32=1
  [ "$probe" = qemu ] && in32=("$root/scripts/win32/in-i386-namespace.sh")
  echo "32-bit programs run here: $probe"
else
  reason=$probe
fi

# ---- Windows ZIPs -----------------------------------------------------------
for arch in x86_64 i686; do
  case $arch in
    x86_64) tag=win64; msvc=x86_64-pc-windows-msvc; machine=x64; dllmachine=i386:x86-64
            entry=start; k32=$'ExitProcess\nGetStdHandle\nWriteFile' ;;
    i686)   tag=win32; msvc=i686-pc-windows-msvc; machine=x86; dllmachine=i386
            entry=_start; k32=$'ExitProcess@4\nGetStdHandle@4\nWriteFile@20' ;;
  esac
  echo "--- $tag bundle"
  zip=$(one "kivHttp-*-$tag.zip") || { fail=1; continue; }
  unpack="$work/$tag"
  mkdir -p "$unpack"
  (cd "$unpack" && cmake -E tar xf "$zip")
  top="$unpack/$(basename "$zip" .zip)"
  for f in bin/kivHttp.dll bin/libcurl-4.dll bin/kivhttp_window.exe include/kivHttp.h \
           include/kivHttpVersion.h lib/libkivHttp.dll.a lib/kivHttp.lib lib/pkgconfig/kivHttp.pc \
           lib/cmake/kivHttp/kivHttpConfig.cmake README.md LICENSE \
           docs/reference/kivAsyncGet.md docs/reference/kivHttpStartup.md; do
    [ -f "$top/$f" ]; check $? "$tag: $f"
  done
  # The manual of what the DLL exports: every kiv* page, and no kmsg* page,
  # as the message library is not part of the Windows build.
  for name in "${kiv_exports[@]}"; do
    [ -f "$top/docs/reference/$name.md" ]; check $? "$tag: docs/reference/$name.md"
  done
  kmsg_pages=("$top"/docs/reference/kmsg*.md)
  [ ! -e "${kmsg_pages[0]}" ]
  check $? "$tag: no kmsg* page (first found: ${kmsg_pages[0]##*/})"
  # The licence of everything the bundle ships, and the index of them.
  grep -q '^MIT License' "$top/LICENSE"; check $? "$tag: LICENSE is the MIT licence"
  for f in README.txt curl.txt nghttp2.txt libpsl.txt public-suffix-list.txt \
           gcc-runtime-libraries.txt mingw-w64-runtime.txt; do
    [ -s "$top/licenses/$f" ]; check $? "$tag: licenses/$f"
  done
  grep -q 'Mozilla Public License' "$top/licenses/public-suffix-list.txt"
  check $? "$tag: the Public Suffix List's licence text (MPL 2.0)"
  grep -q 'Chromium' "$top/licenses/libpsl.txt"; check $? "$tag: libpsl's licence with its Chromium part"
  grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$top/licenses/gcc-runtime-libraries.txt"
  check $? "$tag: GCC's runtime library exception"
  # Nothing in bin/ needs a DLL that is neither Windows' own nor in bin/:
  # nghttp2 and libpsl are inside libcurl-4.dll.
  for f in libcurl-4.dll kivhttp_window.exe; do
    bad=$("$arch-w64-mingw32-objdump" -p "$top/bin/$f" | awk '/DLL Name:/ {print $3}' |
      grep -Eiv '^(kernel32|user32|gdi32|comctl32|advapi32|crypt32|ws2_32|bcrypt|msvcrt|secur32|normaliz|iphlpapi|shell32|ole32)\.dll$|^api-ms-win-' |
      grep -vx -e kivHttp.dll -e libcurl-4.dll | tr '\n' ' ')
    [ -z "$bad" ]; check $? "$tag: $f imports only Windows' DLLs and bin/'s${bad:+ (found: $bad)}"
  done
  "$root/tests/win32/check-dll.sh" "$arch-w64-mingw32-objdump" "$top/bin/kivHttp.dll" "$arch" \
    >"$work/$tag-tables.log"
  check $? "$tag: kivHttp.dll tables (log: $work/$tag-tables.log)"

  # MinGW: the GNU import library.
  "$arch-w64-mingw32-gcc" -O0 -Wall -Werror -ffreestanding -nostdlib -e "$entry" \
    -I "$top/include" "$root/tests/package/consumer.c" -L "$top/lib" -lkivHttp -lkernel32 \
    -o "$top/bin/consumer-mingw.exe"
  check $? "$tag: MinGW consumer linked with libkivHttp.dll.a"

  # Visual C++'s way: clang for the MSVC target, lld-link, kivHttp.lib.
  printf 'LIBRARY kernel32.dll\nEXPORTS\n%s\n' "$k32" >"$unpack/kernel32.def"
  llvm-dlltool -m "$dllmachine" -k -d "$unpack/kernel32.def" -l "$unpack/kernel32.lib" &&
  clang --target="$msvc" -ffreestanding -fno-builtin -fno-stack-protector -O1 -Wall -Werror \
    -I "$top/include" -c "$root/tests/package/consumer.c" -o "$unpack/consumer.obj" &&
  lld-link /nologo /entry:start /subsystem:console /nodefaultlib /machine:"$machine" \
    /out:"$top/bin/consumer-msvc.exe" "$unpack/consumer.obj" "$top/lib/kivHttp.lib" \
    "$unpack/kernel32.lib"
  check $? "$tag: Visual C++-style consumer linked by lld-link with kivHttp.lib"

  if [ "$arch" = i686 ] && [ "$run32" -ne 1 ]; then
    echo "skip $tag: consumers built, not run: this machine cannot run 32-bit programs: $reason"
    continue
  fi
  wrap=()
  how="Wine"
  if [ "$arch" = i686 ] && [ "${#in32[@]}" -gt 0 ]; then
    wrap=("${in32[@]}")
    how="Wine under qemu-i386"
  fi
  for c in mingw msvc; do
    [ -f "$top/bin/consumer-$c.exe" ] || continue
    timeout 300 "${wrap[@]}" "$root/scripts/win32/wine-run.sh" --arch="$arch" --curl-prefix="$top" \
      "$top/bin/consumer-$c.exe" </dev/null >"$work/$tag-consumer-$c.log" 2>&1
    # Its status and its last word: a crash can still end with status 0.
    [ $? -eq 0 ] && grep -q '^consumer: all checks passed' "$work/$tag-consumer-$c.log"
    check $? "$tag: $c consumer runs under $how (log: $work/$tag-consumer-$c.log)"
  done
done

# ---- Linux ------------------------------------------------------------------
pkgconfig_host() {  # pkgconfig_host PC-DIR NAME: build and run the pkg-config host
  local pcdir=$1 name=$2 flags libdir
  flags=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs kivHttp) \
    || { check 1 "$name: pkg-config finds kivHttp in $pcdir"; return; }
  libdir=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR="$pcdir" pkg-config --variable=libdir kivHttp)
  # shellcheck disable=SC2086
  cc -Wall -Werror -o "$work/$name-host" "$root/tests/install/pkgconfig_host.c" $flags \
    -Wl,-rpath,"$libdir"
  check $? "$name: pkg-config host built ($flags)"
  "$work/$name-host" >"$work/$name-host.log" 2>&1
  check $? "$name: pkg-config host runs (log: $work/$name-host.log)"
}

echo "--- Linux .tar.gz"
if tgz=$(one "kivHttp-*-Linux-*.tar.gz"); then
  mkdir -p "$work/tgz"
  (cd "$work/tgz" && cmake -E tar xf "$tgz")
  pc=$(find "$work/tgz" -name kivHttp.pc -print -quit)
  [ -n "$pc" ]; check $? "tar.gz: kivHttp.pc"
  [ -n "$pc" ] && pkgconfig_host "$(dirname "$pc")" tgz
else
  fail=1
fi

echo "--- Linux .deb"
if runtime=$(one "libkivhttp1_*.deb") && dev=$(one "libkivhttp-dev_*.deb"); then
  dpkg-deb -c "$runtime" >"$work/deb-runtime.list"
  dpkg-deb -c "$dev" >"$work/deb-dev.list"
  grep -q 'libkivHttp\.so\.1' "$work/deb-runtime.list"; check $? "libkivhttp1: the shared library"
  grep -q 'kivHttp\.h$' "$work/deb-runtime.list"; [ $? -ne 0 ]; check $? "libkivhttp1: no headers"
  for pkg in libkivhttp1 libkivhttp-dev; do
    list="$work/deb-runtime.list"
    [ "$pkg" = libkivhttp-dev ] && list="$work/deb-dev.list"
    for f in copyright changelog.gz; do
      grep -q "usr/share/doc/$pkg/$f\$" "$list"; check $? "$pkg: /usr/share/doc/$pkg/$f"
    done
  done
  # The symbols file names what the libraries export: every kiv* function
  # by its version node, every kmsg* function by name.
  mkdir -p "$work/deb-control"
  dpkg-deb -e "$runtime" "$work/deb-control"
  grep -qx ' (symver)KIVHTTP_1 [0-9.]*' "$work/deb-control/symbols"
  check $? "libkivhttp1: symbols file covers libkivHttp.so.1 by KIVHTTP_1"
  mkdir -p "$work/deb-files"
  dpkg-deb -x "$runtime" "$work/deb-files"
  diff <(sed -n 's/^ \(kmsg[A-Za-z]*\)@Base .*/\1/p' "$work/deb-control/symbols" | sort) \
       <(nm -D --defined-only "$work"/deb-files/usr/lib/*/libkivMsgLoop.so.1 | awk '$3 ~ /^kmsg/ {print $3}' | sort) \
       >"$work/deb-symbols.diff"
  check $? "libkivhttp1: symbols file lists libkivMsgLoop.so.1's exports (diff: $work/deb-symbols.diff)"
  [ ! -e "$work/deb-control/postinst" ] && [ ! -e "$work/deb-control/postrm" ] \
    && grep -qx 'activate-noawait ldconfig' "$work/deb-control/triggers"
  check $? "libkivhttp1: ldconfig by trigger, no maintainer scripts"
  for f in 'include/kivHttp\.h' 'include/kivHttpVersion\.h' 'cmake/kivHttp/kivHttpConfig\.cmake' \
           'pkgconfig/kivHttp\.pc' 'libkivHttp\.so '; do
    grep -q "$f" "$work/deb-dev.list"; check $? "libkivhttp-dev: ${f//\\/}"
  done
  # A scratch root with a dpkg database of its own; libcurl and the C++
  # runtime come from this machine.
  scratch="$work/deb-root"
  mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
  touch "$scratch/var/lib/dpkg/status"
  dpkg --root="$scratch" --force-depends --force-script-chrootless --log=/dev/null \
    -i "$runtime" "$dev" >"$work/deb-install.log" 2>&1
  check $? "dpkg -i of both packages into $scratch (log: $work/deb-install.log)"
  pc=$(find "$scratch" -name kivHttp.pc -print -quit)
  [ -n "$pc" ] && pkgconfig_host "$(dirname "$pc")" deb
  # The manual: `man kivAsyncGet` once the -dev package is installed.
  for name in "${kiv_exports[@]}" kmsgGetMessage; do
    # The page whole, then searched: man must not be cut short by SIGPIPE.
    page=$(MANPATH="$scratch/usr/share/man" MANWIDTH=80 man "$name" 2>/dev/null </dev/null)
    grep -q "^NAME" <<<"$page"
    check $? "libkivhttp-dev: man $name"
  done
else
  fail=1
fi

if [ "$fail" -ne 0 ]; then
  echo "bundles: FAILED"
  exit 1
fi
echo "bundles: all checks passed"
