#!/usr/bin/env bash
# The layer check must fail on the upward includes it exists for: each row
# plants one include in a copy of src/ and expects check-layers.sh to name
# it. A check that passed everything would pass the real tree too.
#
#   check-layers-catches.sh SOURCE-DIR
set -uo pipefail

root=$1
source "$root/tests/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file that gets the include | what it includes
rows=(
  "src/Http/Base/Transfer/Transfer.cpp|Http/Base/Async/HttpRequest.h"
  "src/Http/Base/Trace/Trace.cpp|Http/Base/Transfer/HttpResponse.h"
  "src/Http/Base/Async/HttpRequest.cpp|Http/Data/DataService.h"
  "src/Http/Data/DataService.cpp|Http/File/FileService.h"
  "src/CurlStream/BufferWriter.cpp|Http/Base/RequestId.h"
)

for row in "${rows[@]}"; do
  file=${row%%|*}
  included=${row#*|}
  rm -rf "$work/tree"
  mkdir -p "$work/tree/tests"
  cp -r "$root/src" "$work/tree/src"
  cp "$root/tests/checks.sh" "$work/tree/tests/"
  echo "#include \"$included\"" >>"$work/tree/$file"
  out=$(bash "$root/tests/layers/check-layers.sh" "$work/tree")
  status=$?
  [[ $status -ne 0 && "$out" == *"$file includes \"$included\""* ]]
  check $? "$file planted with an include of $included is caught"
done

if [ "$fail" -ne 0 ]; then
  echo "layer check self-test: FAILED"
  exit 1
fi
echo "layer check self-test: every planted upward include was caught"
