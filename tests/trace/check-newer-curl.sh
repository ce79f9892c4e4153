#!/usr/bin/env bash
# The trace's names of libcurl's codes build, warnings as errors, against a
# curl.h that declares a code this libcurl does not know, and name it: a
# newer libcurl neither breaks the build nor goes unnamed.
#
#   check-newer-curl.sh SOURCE-DIR CURL-H CXX
set -uo pipefail

root=$1 curl_h=$2 cxx=$3
source "$root/tests/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of libcurl's headers whose CURLcode gains a code before CURL_LAST.
mkdir -p "$work/include" "$work/generated/Http/Base/Trace"
cp -r "$(dirname "$curl_h")" "$work/include/curl"
sed -i 's/^\([[:space:]]*\)CURL_LAST \(.*never use!\)/\1CURLE_KIV_ADDED_FOR_TEST,\n\1CURL_LAST \2/' \
  "$work/include/curl/curl.h"
grep -q '^[[:space:]]*CURLE_KIV_ADDED_FOR_TEST,' "$work/include/curl/curl.h"
check $? "the copied curl.h declares an added code"

cmake -DCURL_H="$work/include/curl/curl.h" \
      -DOUT="$work/generated/Http/Base/Trace/CurlCodeTable.inc" -P "$root/cmake/KivCurlCodes.cmake"
check $? "the table is made from it"

cat >"$work/probe.cpp" <<'PROBE'
#include <cstdio>
#include <cstring>
#include "Http/Base/Trace/Trace.h"
int main() {
    const char* name = Http::Base::CurlCodeName(CURLE_KIV_ADDED_FOR_TEST);
    std::puts(name);
    return std::strcmp(name, "CURLE_KIV_ADDED_FOR_TEST") == 0 ? 0 : 1;
}
PROBE
"$cxx" -std=c++17 -Wall -Wextra -Wswitch -Wswitch-enum -Werror -I"$work/include" \
  -I"$work/generated" -I"$root/src" "$root/src/Http/Base/Trace/CurlCodeNames.cpp" \
  "$work/probe.cpp" -o "$work/probe"
check $? "the names build against it with every switch warning an error"
"$work/probe"
check $? "the added code is named"

if [ "$fail" -ne 0 ]; then
  echo "newer curl.h: FAILED"
  exit 1
fi
echo "newer curl.h: builds, and names the code it added"
