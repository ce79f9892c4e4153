#!/usr/bin/env bash
# Keeps the reference manual (docs/reference) and the libraries in step:
#   - every function exported by libkivHttp.so and libkivMsgLoop.so has a
#     page, and every page names an exported function;
#   - each page has the sections a reader looks for, in order, and its
#     synopsis declares the function as its header does;
#   - every link to another page leads to one;
#   - every manual page made from them reads without a warning from groff;
#   - kivHttp.h names each kiv* function's page, where its rules are;
#   - README.md's table of the kiv* functions is the one the pages' "In
#     brief" sections make (scripts/readme-table.sh).
#
#   check-reference.sh SOURCE-DIR libkivHttp.so libkivMsgLoop.so MAN3-DIR
set -uo pipefail

root=$1
libs=("$2" "$3")
man3=$4
pages_dir="$root/docs/reference"
source "$root/tests/checks.sh"

mapfile -t exports < <(for lib in "${libs[@]}"; do
  nm -D --defined-only "$lib" | awk '$2 == "T" && $3 ~ /^(kiv|kmsg)/ {sub(/@.*/, "", $3); print $3}'
done | LC_ALL=C sort -u)
mapfile -t pages < <(cd "$pages_dir" && ls -- *.md | sed 's/\.md$//' | LC_ALL=C sort)

# Searched as a here-string: a reader that stops at the first match must not
# end a writer by SIGPIPE (pipefail would call that a failure).
exported=$(printf '%s\n' "${exports[@]}")
echo "${#exports[@]} exported functions, ${#pages[@]} pages"
[ "${#exports[@]}" -gt 17 ]; check $? "the libraries export the kiv* and kmsg* functions"
for name in "${kiv_exports[@]}"; do
  grep -qx "$name" <<<"$exported"; check $? "$name is exported"
done
for name in "${exports[@]}"; do
  [ -f "$pages_dir/$name.md" ]; check $? "$name has a page"
done
for name in "${pages[@]}"; do
  grep -qx "$name" <<<"$exported"; check $? "page $name.md names an exported function"
done

# The declaration in a header, with the export and calling-convention
# macros taken out and white space made single.
declaration() {  # declaration NAME
  cat "$root/include/kivHttp.h" "$root/include/kivMsgLoop.h" | tr '\n' ' ' |
    grep -oE "(KIV_API|KMSG_API)[^;]*[ *]$1\([^;]*\);" |
    sed -E 's/(KIV_API|KMSG_API|KIV_CALL) //g; s/[[:space:]]+/ /g; s/\( /(/g'
}

sections=("Synopsis" "Description" "Parameters" "Return value" "Threads and ownership" "See also")
for name in "${pages[@]}"; do
  page="$pages_dir/$name.md"
  [ "$(head -1 "$page")" = "# $name" ]; check $? "$name.md: title '# $name'"
  grep -qE "^$name - [^ ]" "$page"; check $? "$name.md: a line '$name - what it does'"
  mapfile -t found < <(sed -n 's/^## //p' "$page" | grep -Fx -f <(printf '%s\n' "${sections[@]}"))
  [ "${found[*]}" = "${sections[*]}" ]
  check $? "$name.md: sections ${sections[*]} in order (found: ${found[*]})"
  want=$(declaration "$name")
  # The synopsis' code block, joined into one line.
  # The synopsis' code, one statement a line, without the #include lines.
  have=$(awk '/^## Synopsis/ {on = 1; next} on && /^## / {exit} on && !/^(#|```)/' "$page" |
    tr '\n' ' ' | tr ';' '\n' | grep -E "[ *]$name\(" | sed -E 's/[[:space:]]+/ /g; s/^ //; s/\( /(/g')
  have="${have:+$have;}"
  [ -n "$want" ] && [ "$have" = "$want" ]
  check $? "$name.md: synopsis as in the header (${want:-not in the headers})"
  for link in $(grep -oE '\]\([A-Za-z0-9_]+\.md\)' "$page" | sed -E 's/^\]\(//; s/\)$//' | sort -u); do
    [ -f "$pages_dir/$link" ]; check $? "$name.md: link to $link"
  done
  see_also=$(grep -A3 '^## See also' "$page")
  grep -q '\.md)' <<<"$see_also"; check $? "$name.md: see also names other pages"

  manpage="$man3/$name.3"
  if [ -f "$manpage" ]; then
    # What man runs, with every warning on.
    warnings=$(groff -man -Tutf8 -ww -z "$manpage" 2>&1)
    [ -z "$warnings" ]; check $? "$name.3 reads without warnings${warnings:+: $warnings}"
  else
    check 1 "$name.3 made from the page"
  fi
done

# The header says what each function does and sends the reader to its
# page for the rules, which are written there only.
header_text=$(<"$root/include/kivHttp.h")
for name in "${kiv_exports[@]}"; do
  grep -qF "docs/reference/$name.md" <<<"$header_text"
  check $? "kivHttp.h: names the page docs/reference/$name.md"
done

# README's table is made from the pages, not written by hand; a table that
# differs is shown against the one the pages make.
if table=$("$root/scripts/readme-table.sh" "$root"); then
  readme_table=$(awk '/^\| Function \|/ {on = 1} on && /^\|/ {print; next} on {exit}' "$root/README.md")
  if [ "$readme_table" = "$table" ]; then
    check 0 "README.md: the table of functions is the one the pages make"
  else
    diff -u --label "README.md" --label "made from the pages" \
      <(printf '%s\n' "$readme_table") <(printf '%s\n' "$table")
    check 1 "README.md: the table of functions is the one the pages make (scripts/readme-table.sh --write puts it there)"
  fi
else
  check 1 "README.md: the pages make a table of functions"
fi

if [ "$fail" -ne 0 ]; then
  echo "reference pages: FAILED"
  exit 1
fi
echo "reference pages: all checks passed"
