#!/usr/bin/env bash
# Keeps src/ layered: each directory includes only itself and the layers
# below it, so an upward include (Http/Base reaching into Http/Data, the
# core reaching into api/) fails here instead of tying the layers together
# unseen. Tests beside a layer may also include the test support (kivtest/)
# and the message library's header; the public header kivHttp.h belongs to
# api/ alone, and the message library's kivMsgLoop.h to the POSIX seam.
#
#   check-layers.sh SOURCE-DIR
set -uo pipefail

root=$1
source "$root/tests/checks.sh"

# Lowest first; Http/Data and Http/File stand side by side. Http/Base is
# split into rooms, one job each: the trace, the transfer (easy handle,
# session, response, headers), which knows nothing of requests, and the
# asynchronous requests (record, book, hand-off), which use the transfer.
# Http/Base itself holds only the vocabulary they share.
base="Http/Base Http/Base/Trace Http/Base/Transfer Http/Base/Async"
declare -A below=(
  [platform]=""
  [System]="platform"
  [CurlStream]="platform"
  [Http/Base]="platform System CurlStream"
  [Http/Base/Trace]="platform System CurlStream Http/Base"
  [Http/Base/Transfer]="platform System CurlStream Http/Base Http/Base/Trace"
  [Http/Base/Async]="platform System CurlStream Http/Base Http/Base/Trace Http/Base/Transfer"
  [Http/Data]="platform System CurlStream $base"
  [Http/File]="platform System CurlStream $base"
  [api]="platform System CurlStream $base Http/Data Http/File"
)

# The layer a path names (an include, or a file under src/): its first
# directory, two under Http/, three under Http/Base/ when that is a room;
# a bare name is a public header.
layer_of() {
  case "$1" in
    Http/Base/*/*) echo "$1" | cut -d/ -f1-3 ;;
    Http/*/*) echo "$1" | cut -d/ -f1-2 ;;
    */*) echo "${1%%/*}" ;;
    *) echo "$1" ;;
  esac
}

# Every directory of src/ is a layer or inside one, so that nothing new
# escapes the check.
while IFS= read -r dir; do
  [[ "$dir" == Http ]] || [[ -v below[$(layer_of "$dir/x")] ]]
  check $? "src/$dir belongs to a layer"
done < <(cd "$root/src" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort)

while IFS= read -r file; do
  layer=$(layer_of "${file#src/}")
  [[ -v below[$layer] ]] || continue
  allowed=" $layer ${below[$layer]} "
  test_file=0
  [[ "$file" == *_test.cpp ]] && test_file=1
  while IFS= read -r included; do
    target=$(layer_of "$included")
    ok=1
    if [[ "$allowed" == *" $target "* ]]; then
      ok=0
    elif [ "$target" = kivHttp.h ]; then
      [ "$layer" = api ] && ok=0
    elif [ "$target" = kivMsgLoop.h ]; then
      { [[ "$file" == src/platform/posix/* ]] || [ "$test_file" = 1 ]; } && ok=0
    elif [ "$target" = kivtest ]; then
      [ "$test_file" = 1 ] && ok=0
    fi
    [ "$ok" = 0 ] || check 1 "$file includes \"$included\", above or beside its layer $layer"
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$root/$file")
done < <(cd "$root" && find src -type f \( -name '*.h' -o -name '*.cpp' \) | LC_ALL=C sort)

if [ "$fail" -ne 0 ]; then
  echo "layers: FAILED"
  exit 1
fi
echo "layers: every include in src/ stays in its layer or goes below it"
