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

# Lowest first; Http/Data and Http/File stand side by side.
declare -A below=(
  [platform]=""
  [System]="platform"
  [CurlStream]="platform"
  [Http/Base]="platform System CurlStream"
  [Http/Data]="platform System CurlStream Http/Base"
  [Http/File]="platform System CurlStream Http/Base"
  [api]="platform System CurlStream Http/Base Http/Data Http/File"
)

# The layer an include names: its first directory, or two under Http/;
# a bare name is a public header.
layer_of() {
  case "$1" in
    Http/*/*) echo "${1%/*}" | cut -d/ -f1-2 ;;
    */*) echo "${1%%/*}" ;;
    *) echo "$1" ;;
  esac
}

# Every directory of src/ is a layer, so that nothing new escapes the check.
while IFS= read -r dir; do
  [[ -v below[$dir] || "$dir" == Http ]] || [[ "$dir" == */* && -v below[${dir%%/*}] ]]
  check $? "src/$dir belongs to a layer"
done < <(cd "$root/src" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort)

for layer in "${!below[@]}"; do
  allowed=" $layer ${below[$layer]} "
  while IFS= read -r file; do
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
  done < <(cd "$root" && find "src/$layer" -type f \( -name '*.h' -o -name '*.cpp' \) | LC_ALL=C sort)
done

if [ "$fail" -ne 0 ]; then
  echo "layers: FAILED"
  exit 1
fi
echo "layers: every include in src/ stays in its layer or goes below it"
