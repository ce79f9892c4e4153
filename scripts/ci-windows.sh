#!/usr/bin/env bash
# The Windows stage of CI, from a bare Debian machine (run as root, or with
# sudo at hand): the cross toolchains, Wine and a Windows libcurl for each
# architecture; GoogleTest cross-built; kivHttp.dll and the test suite
# cross-built for 64-bit and for 32-bit Windows, with warnings as errors (the
# native test server built inside them too); both DLLs' export and
# import tables checked; the tests and the Win32 host program run under
# Wine (ctest starts the native test servers they talk to):
#   - the 64-bit build under wine64, which needs nothing 32-bit from the
#     kernel;
#   - the 32-bit build under 32-bit Wine: natively where the kernel runs
#     32-bit programs, else under QEMU's user-mode emulator, in a private
#     user namespace whose binfmt_misc hands 32-bit programs to qemu-i386
#     (scripts/win32/in-i386-namespace.sh; one namespace for the whole
#     32-bit suite, so that its wineserver stays warm). A tiny 32-bit
#     program run under Wine first finds out which works
#     (scripts/win32/probe-32bit.sh). Only where neither does are the
#     32-bit tests skipped, and the log says why.
# The stage ends with both suites' counts.
# Exits non-zero on any failure.
#
#   scripts/ci-windows.sh [build-dir-64 [build-dir-32]]   (default build-win64, build-win32)
#
# Environment: KIV_WIN32_PREFIX and KIV_WIN64_PREFIX (default
# /opt/kivhttp-win32 and /opt/kivhttp-win64), KIV_WIN32_CACHE,
# KIV_WINEPREFIX and KIV_WINE64PREFIX, as for scripts/win32/setup.sh and
# wine-run.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
absolute() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) printf '%s' "$root/$1" ;;
  esac
}
declare -A build prefix toolchain bits
build[x86_64]=$(absolute "${1:-build-win64}")
build[i686]=$(absolute "${2:-build-win32}")
export KIV_WIN32_PREFIX="${KIV_WIN32_PREFIX:-/opt/kivhttp-win32}"
export KIV_WIN64_PREFIX="${KIV_WIN64_PREFIX:-/opt/kivhttp-win64}"
prefix[i686]=$KIV_WIN32_PREFIX
prefix[x86_64]=$KIV_WIN64_PREFIX
toolchain[i686]="$root/cmake/toolchains/mingw-w64-i686.cmake"
toolchain[x86_64]="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
bits[i686]=32
bits[x86_64]=64
cache="${KIV_WIN32_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivhttp-win32}"
jobs=$(nproc 2>/dev/null || echo 2)
export WINEDEBUG="${WINEDEBUG:--all}"

started=$SECONDS
stage() {
  echo
  echo "=================== windows: $* ($((SECONDS - started)) s) ==================="
}

# Whatever happens, leave no Wine processes behind, in either prefix.
stop_wine() {
  WINEPREFIX="${KIV_WINEPREFIX:-$HOME/.wine-kivhttp}" wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="${KIV_WINE64PREFIX:-$HOME/.wine-kivhttp64}" wineserver -k >/dev/null 2>&1 || true
}
trap stop_wine EXIT

stage "setup"
# Native tools for the build and for kivtest-server (cmake, g++, cpp-httplib).
"$root/scripts/setup.sh"
# MinGW-w64 for both architectures, Wine, and libcurl's DLL in each prefix.
"$root/scripts/win32/setup.sh" i686 x86_64 >/dev/null

for arch in x86_64 i686; do
  stage "GoogleTest for $arch Windows"
  p=${prefix[$arch]}
  if [ -f "$p/lib/cmake/GTest/GTestConfig.cmake" ] && [ -f "$p/lib/libgtest_main.a" ]; then
    echo "already in $p"
  else
    gtest_build="$cache/googletest-build-$arch"
    rm -rf "$gtest_build"
    cmake -S /usr/src/googletest -B "$gtest_build" -DCMAKE_TOOLCHAIN_FILE="${toolchain[$arch]}" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$p" -DBUILD_GMOCK=OFF \
      -DINSTALL_GTEST=ON >/dev/null
    cmake --build "$gtest_build" -j"$jobs" >/dev/null
    as_root=()
    if ! [ -w "$p" ] && command -v sudo >/dev/null 2>&1; then as_root=(sudo); fi
    "${as_root[@]}" cmake --install "$gtest_build" >/dev/null
    echo "installed into $p"
  fi
done

# Both builds, whatever this machine can run: building runs nothing under
# Wine (the tests are listed when ctest runs them).
for arch in x86_64 i686; do
  stage "cross build, ${bits[$arch]}-bit ($arch, ${build[$arch]})"
  cmake -S "$root" -B "${build[$arch]}" -DCMAKE_TOOLCHAIN_FILE="${toolchain[$arch]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON
  cmake --build "${build[$arch]}" -j"$jobs"
done

status=0
stage "DLL tables, both architectures"
for arch in x86_64 i686; do
  echo "--- ${bits[$arch]}-bit: ${build[$arch]}/kivHttp.dll"
  "$root/tests/win32/check-dll.sh" "$arch-w64-mingw32-objdump" "${build[$arch]}/kivHttp.dll" "$arch" \
    || status=1
done

stage "wine-run.sh: launches that end before writing anything"
"$root/tests/win32/check-wine-run.sh" || status=1

stage "can this machine run 32-bit programs, and how?"
# A tiny 32-bit program, run the way the tests would be: natively, or else
# under qemu-i386 in a namespace of its own.
run32=0
reason=
route=
in32=()  # what the 32-bit suite runs inside
if probe=$("$root/scripts/win32/probe-32bit.sh" "${build[i686]}/probe"); then
  run32=1
  route=$probe
else
  reason=$probe
fi
if [ "$run32" -eq 1 ] && [ "$route" = qemu ]; then
  in32=("$root/scripts/win32/in-i386-namespace.sh")
  echo "yes, under qemu-i386: this kernel runs no 32-bit programs, so the 32-bit suite runs" \
    "in one private user namespace whose binfmt_misc hands them to qemu-i386"
elif [ "$run32" -eq 1 ]; then
  echo "yes, natively: a 32-bit program ran under Wine; the 32-bit tests will run"
else
  echo "no: $reason"
fi

declare -A result relaunches took
run_suite() {  # run_suite ARCH [WRAPPER...]: ctest of ARCH's build, inside WRAPPER
  local arch=$1 log="${build[$1]}/ctest.log" rc=0 start=$SECONDS
  shift
  relaunches[$arch]="${build[$arch]}/wine-relaunches.log"
  rm -f "${relaunches[$arch]}"
  KIV_WINE_RELAUNCH_LOG="${relaunches[$arch]}" \
    "$@" ctest --test-dir "${build[$arch]}" --output-on-failure -j2 2>&1 | tee "$log" || rc=$?
  took[$arch]=$((SECONDS - start))
  local summary skipped
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -1 || true)
  skipped=$(grep -c '\*\*\*Skipped' "$log" || true)
  result[$arch]="${summary:-no ctest summary (see $log)}, $skipped skipped, ${took[$arch]} s"
  if [ "$rc" -ne 0 ]; then
    status=1
  fi
}

stage "tests, 64-bit build under wine64"
run_suite x86_64

if [ "$run32" -eq 1 ]; then
  stage "tests, 32-bit build under Wine (${route})"
  run_suite i686 "${in32[@]}"
fi

stage "install layout, both architectures"
for arch in x86_64 i686; do
  staging="${build[$arch]}/install-check"
  rm -rf "$staging"
  cmake --install "${build[$arch]}" --prefix "$staging" >/dev/null
  for f in bin/kivHttp.dll bin/libcurl-4.dll bin/kivhttp_window.exe lib/libkivHttp.dll.a \
           lib/kivHttp.lib include/kivHttp.h include/kivHttpVersion.h docs/reference/kivAsyncGet.md; do
    if [ -f "$staging/$f" ]; then
      echo "${bits[$arch]}-bit: installed $f"
    else
      echo "${bits[$arch]}-bit: not installed: $f"
      status=1
    fi
  done
  # The message library is not part of the Windows build, nor its manual.
  kmsg_pages=("$staging"/docs/reference/kmsg*.md)
  if [ -e "${kmsg_pages[0]}" ]; then
    echo "${bits[$arch]}-bit: installed kmsg* pages: ${kmsg_pages[*]##*/}"
    status=1
  fi
done

stage "done"
echo "windows: both DLLs built; table checks above"
echo "windows: 64-bit tests (x86_64, wine64): ${result[x86_64]}"
# The hung-lookup tests (64-bit, in a private network namespace, as root):
# whether they ran, and a skip's reason is in the log above.
grep -E 'win32_(hung_lookup|unload_after_hung_lookup) ' "${build[x86_64]}/ctest.log" |
  sed 's/^/windows: 64-bit hung lookup: /' || echo "windows: 64-bit hung lookup: not in the run"
if [ "$run32" -eq 1 ] && [ "$route" = qemu ]; then
  echo "windows: 32-bit tests (i686, Wine under qemu-i386): ${result[i686]}"
elif [ "$run32" -eq 1 ]; then
  echo "windows: 32-bit tests (i686, Wine): ${result[i686]}"
else
  echo "windows: 32-bit tests: skipped, this machine cannot run 32-bit programs: $reason"
fi
# Launches that Wine gave up on before the program wrote anything were run
# again (wine-run.sh); say so, so that a pattern would be seen.
for arch in x86_64 i686; do
  if [ -s "${relaunches[$arch]:-}" ]; then
    echo "windows: ${bits[$arch]}-bit: $(wc -l <"${relaunches[$arch]}") launch(es) ended before writing anything and were run again:"
    sed 's/^/  /' "${relaunches[$arch]}"
  fi
done
if [ "$status" -ne 0 ]; then
  echo "windows: FAILED"
  exit "$status"
fi
echo "windows: all checks passed"
