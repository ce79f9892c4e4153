#!/usr/bin/env bash
# Keeps the hand-off model and the code it stands for in step. The table in
# handoff.pml's header names, for each part of the model, the function of
# the code it stands for, where that function is, and a fingerprint of its
# text (the first 12 hex digits of its sha256). This fails when a function
# has changed, moved or gone, or a named part of the model is missing, so
# that a change to the hand-off cannot leave the model behind unseen.
#
#   testing/model/check-code.sh            check
#   testing/model/check-code.sh --update   after reading the model against
#                                          the changed code: rewrite the
#                                          table's places and fingerprints
#   testing/model/check-code.sh --locate NAME FILE
#                                          where NAME's definition is
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/../.."
model=testing/model/handoff.pml
update=0
[[ "${1:-}" == --update ]] && update=1

# Prints "<first line>-<last line> <fingerprint>" of the definition of the
# function `name` in `file` (testing/model/locate.awk says what counts as
# one: never a declaration, a comment or a literal that names it).
locate() {
  local name=$1 file=$2 range
  range=$(awk -v name="$name" -f testing/model/locate.awk "$file")
  [[ -n "$range" ]] || return 1
  echo "$range $(sed -n "${range/-/,}p" "$file" | sha256sum | cut -c1-12)"
}

# testing/model/check-code.sh --locate NAME FILE: the locator alone (for
# testing/model/check-locate.sh).
if [[ "${1:-}" == --locate ]]; then
  locate "$2" "$3"
  exit
fi

new_model=$(mktemp)
trap 'rm -f "$new_model"' EXIT

failed=0
rows=0
while IFS= read -r line; do
  # A table row: " * part | function | file:lines | fingerprint".
  if [[ "$line" =~ ^\ \*\ ([^|]+)\|([^|]+)\|([^|]+)\|\ *([0-9a-f]{12}|-)\ *$ ]]; then
    part=$(echo "${BASH_REMATCH[1]}" | awk '{print $1}')
    function=$(echo "${BASH_REMATCH[2]}" | xargs)
    place=$(echo "${BASH_REMATCH[3]}" | xargs)
    fingerprint=${BASH_REMATCH[4]}
    file=${place%%:*}
    rows=$((rows + 1))
    if ! grep -qE "^(inline|proctype|active proctype) ${part}\(" "$model"; then
      echo "check-code: the model has no inline or proctype '$part'" >&2
      failed=1
    fi
    if [[ ! -f "$file" ]] || ! found=$(locate "$function" "$file"); then
      echo "check-code: $function is not defined in $file any more (the model's $part stands for it)" >&2
      failed=1
      printf '%s\n' "$line" >>"$new_model"
      continue
    fi
    range=${found% *}
    now=${found#* }
    if ((update)); then
      line=$(printf ' * %-24s | %-36s | %-50s | %s' "$(echo "${BASH_REMATCH[1]}" | xargs)" \
        "$function" "$file:$range" "$now")
    elif [[ "$place" != "$file:$range" || "$fingerprint" != "$now" ]]; then
      echo "check-code: $function ($file:$range, fingerprint $now) is not as the model's" \
        "$part last saw it ($place, $fingerprint): read the model against it, then run" \
        "$0 --update" >&2
      failed=1
    fi
  fi
  printf '%s\n' "$line" >>"$new_model"
done <"$model"

if ((rows == 0)); then
  echo "check-code: no table rows in $model" >&2
  exit 1
fi
if ((update)); then
  cat "$new_model" >"$model"
  echo "check-code: table updated ($rows rows)"
fi
((failed == 0)) && ((update == 0)) && echo "check-code: the model's $rows functions are as it last saw them"
exit "$failed"
