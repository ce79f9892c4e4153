#!/usr/bin/env bash
# README.md's table of the kiv* functions, made from the reference pages:
# one row a function, in the order of include/kivHttp.h. The first column
# is the call with the parameter names of the page's synopsis; the others
# are the three items of the page's "In brief" section, which are written
# once, there:
#
#   ## In brief
#
#   - What it does: Blocking GET.
#   - Result and ownership: New response; free it with `kivFreeHttp`.
#   - Null or 0 when: `url` null.
#
# (an item may go on over lines indented by two spaces).
#
#   readme-table.sh SOURCE-DIR           prints the table
#   readme-table.sh --write SOURCE-DIR   puts it in README.md in place of
#                                        the table that is there
#
# Exits 1, naming the page, when a page lacks its synopsis or an item.
set -uo pipefail

write=0
if [ "${1:-}" = "--write" ]; then
  write=1
  shift
fi
root=${1:?usage: readme-table.sh [--write] SOURCE-DIR}
pages_dir="$root/docs/reference"
labels=("What it does" "Result and ownership" "Null or 0 when")

# The kiv* functions, in the order the header declares them.
names=$(sed -nE 's/^KIV_API [^(]*[ *](kiv[A-Za-z]+)\(.*/\1/p' "$root/include/kivHttp.h")
[ -n "$names" ] || { echo "readme-table.sh: no declarations in include/kivHttp.h" >&2; exit 1; }

# The call with its parameter names: "kivSyncPost(url, data, length)".
call() {  # call NAME PAGE
  local decl params
  decl=$(awk '/^## Synopsis/ {on = 1; next} on && /^## / {exit} on && !/^(#|```)/' "$2" |
    tr '\n' ' ' | tr ';' '\n' | sed -nE "s/.*[ *]$1\((.*)\).*/\1/p")
  [ -n "$decl" ] || return 1
  params=$(tr ',' '\n' <<<"$decl" | sed -E 's/[[:space:]]+$//; s/.*[^A-Za-z0-9_]//; /^void$/d' |
    paste -sd, - | sed 's/,/, /g')
  printf '`%s(%s)`' "$1" "$params"
}

# The "In brief" items of a page, one a line, in the page's order, as
# "Label<TAB>text", with a "|" escaped for the table.
brief() {  # brief PAGE
  awk '
    /^## In brief[[:space:]]*$/ { on = 1; next }
    on && /^## / { on = 0 }
    !on { next }
    /^- / { if (item != "") print item; item = substr($0, 3); next }
    /^  [^ ]/ && item != "" { sub(/^ +/, ""); item = item " " $0; next }
    { if (item != "") print item; item = "" }
    END { if (item != "") print item }
  ' "$1" | sed -E 's/\|/\\|/g; s/^([^:]+): /\1\t/'
}

table() {
  local name page items row label text found
  echo "| Function | ${labels[0]} | ${labels[1]} | ${labels[2]} |"
  echo "|---|---|---|---|"
  while read -r name; do
    page="$pages_dir/$name.md"
    if ! row=$(call "$name" "$page" 2>/dev/null); then
      echo "readme-table.sh: $name.md: no synopsis declaring $name" >&2
      return 1
    fi
    items=$(brief "$page")
    for label in "${labels[@]}"; do
      found=0
      while IFS=$'\t' read -r have text; do
        if [ "$have" = "$label" ]; then
          row+=" | $text"
          found=1
          break
        fi
      done <<<"$items"
      if [ "$found" -eq 0 ]; then
        echo "readme-table.sh: $name.md: no '- $label: ...' under '## In brief'" >&2
        return 1
      fi
    done
    echo "| $row |"
  done <<<"$names"
}

new=$(table) || exit 1
if [ "$write" -eq 0 ]; then
  printf '%s\n' "$new"
  exit 0
fi

readme="$root/README.md"
# The old table: from its heading row to the first line that is not a row.
# (The table comes through the environment: awk -v would read its "\|".)
KIV_TABLE=$new awk '
  !done && /^\| Function \|/ { print ENVIRON["KIV_TABLE"]; skip = 1; done = 1; next }
  skip && /^\|/ { next }
  { skip = 0; print }
  END { if (!done) exit 1 }
' "$readme" >"$readme.new" || { rm -f "$readme.new"; echo "readme-table.sh: no table in README.md" >&2; exit 1; }
mv "$readme.new" "$readme"
