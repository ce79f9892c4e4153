#!/usr/bin/env bash
# Checks libkivHttp.so's dynamic symbols with objdump -T: exactly the 17 kiv*
# functions are defined, each under the version node KIVHTTP_1, and the
# library defines that node.
#
#   check-symbol-versions.sh libkivHttp.so [objdump]
set -uo pipefail

lib=$1
objdump=${2:-objdump}
source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
expected=("${kiv_exports[@]}")

table=$("$objdump" -T "$lib") || { echo "FAIL cannot read $lib"; exit 1; }
# Defined functions: "ADDRESS g    DF .text  SIZE  VERSION  NAME"; the
# version column is the one before the name.
mapfile -t defined < <(awk '$NF ~ /^kiv/ && $0 ~ / DF / && $0 !~ /\*UND\*/ {print $(NF-1), $NF}' \
  <<<"$table" | sort -k2)
echo "defined kiv* functions (version name):"
printf '    %s\n' "${defined[@]}"
# (The version node itself shows up as an absolute symbol of its own name.)
others=$(awk '/ D[FO] / && $0 !~ /\*UND\*/ && $NF !~ /^kiv/ && $NF != "KIVHTTP_1" {print $NF}' <<<"$table")
[ -z "$others" ]; check $? "no other function or object defined${others:+ (found: $(tr '\n' ' ' <<<"$others"))}"
[ "${#defined[@]}" -eq 17 ]; check $? "17 kiv* functions defined (found: ${#defined[@]})"
for name in "${expected[@]}"; do
  grep -qx "KIVHTTP_1 $name" <<<"$(printf '%s\n' "${defined[@]}")"; check $? "$name@@KIVHTTP_1"
done
# Read whole before it is searched: a reader that stops early must not end
# the writer by SIGPIPE (pipefail would call that a failure).
private=$("$objdump" -p "$lib") || { echo "FAIL cannot read $lib"; exit 1; }
nodes=$(awk '/^Version definitions:/ {on = 1; next} on && /^$/ {on = 0} on' <<<"$private")
grep -qw KIVHTTP_1 <<<"$nodes"
check $? "version node KIVHTTP_1 defined"

if [ "$fail" -ne 0 ]; then
  echo "libkivHttp.so symbol versions: FAILED"
  exit 1
fi
echo "libkivHttp.so symbol versions: all checks passed"
