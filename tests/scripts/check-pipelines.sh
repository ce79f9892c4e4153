#!/usr/bin/env bash
# No shell script of the project lets a verdict depend on which end of a
# pipe finishes first. Under `set -o pipefail` a reader that stops before
# its writer is done (grep -q or -m, head, sed's q, awk's exit) can end the
# writer by SIGPIPE, and the pipeline then fails or not by chance. Such a
# reader must read a file, a here-string or a captured variable instead.
#
# Looks at every shell script git knows of (by name or by its #! line),
# at each command that reads a pipe. Prints each offence with its file and
# line; exits 1 when there is one.
#
#   check-pipelines.sh SOURCE-DIR
set -uo pipefail

root=$1
source "$root/tests/checks.sh"
cd "$root" || exit 1

# What git tracks; outside a git checkout (an unpacked archive), every file.
if ! files_list=$(git ls-files 2>/dev/null) || [ -z "$files_list" ]; then
  files_list=$(find . -path ./.git -prune -o -path './build*' -prune -o -path ./out -prune \
    -o -type f -print | sed 's|^\./||')
fi
mapfile -t files <<<"$files_list"
scripts=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  case "$f" in
    *.sh) scripts+=("$f") ;;
    *.md|*.cpp|*.h|*.c|*.png|*.bin|*.pml|*.patch|*.txt|*.cmake|*.in|*.py) ;;
    *) first=$(head -c 64 "$f" 2>/dev/null | tr -d '\0')
       case "${first%%$'\n'*}" in '#!'*sh*) scripts+=("$f") ;; esac ;;
  esac
done

# The scanner: lines joined where a command goes on (a trailing backslash
# or pipe, or a leading pipe), here-documents and comments left out; then
# each command after an unquoted "|" (not "||") is looked at.
scan() {
  awk '
    function flush(   i, c, n, q, seg, segs, start, prev, next_) {
      if (logical == "") return
      # Split at unquoted single pipes; a segment ends at ; & ) too.
      # q: the quote we are in; a "$(" inside double quotes opens an
      # unquoted command again, until its ")" (depth counts them).
      q = ""; n = 0; start = 1; depth = 0
      for (i = 1; i <= length(logical); i++) {
        c = substr(logical, i, 1)
        if (q == "\x27") { if (c == "\x27") q = ""; continue }
        if (q == "\"") {
          if (c == "\\") { i++; continue }
          if (c == "\"") { q = ""; continue }
          if (c == "$" && substr(logical, i + 1, 1) == "(") { outer[++depth] = q; q = ""; i++ }
          continue
        }
        if (c == ")" && depth > 0 && outer[depth] != "") {
          q = outer[depth--]; seg = substr(logical, start, i - start); segs[++n] = seg; kind[n] = pipeflag
          pipeflag = 0; start = i + 1; continue
        }
        if (c == "$" && substr(logical, i + 1, 1) == "(") { outer[++depth] = ""; i++; continue }
        if (c == ")" && depth > 0) depth--
        if (c == "\\") { i++; continue }
        if (c == "\x27" || c == "\"") { q = c; continue }
        if (c == "#" && (i == 1 || substr(logical, i - 1, 1) ~ /[ \t;(]/)) {
          # a comment: the rest of the physical line is gone already
          break
        }
        next_ = substr(logical, i + 1, 1)
        prev = substr(logical, i - 1, 1)
        if (c == "|" && next_ != "|" && prev != "|" && prev != ">") {
          seg = substr(logical, start, i - start); segs[++n] = seg; kind[n] = pipeflag
          pipeflag = 1; start = i + 1; continue
        }
        if (c == ";" || c == ")" || (c == "&" ) || (c == "|" && (next_ == "|" || prev == "|"))) {
          seg = substr(logical, start, i - start); segs[++n] = seg; kind[n] = pipeflag
          pipeflag = 0; start = i + 1; if (c == "|" || next_ == "&") i++; continue
        }
      }
      seg = substr(logical, start); segs[++n] = seg; kind[n] = pipeflag
      for (i = 1; i <= n; i++) if (kind[i]) judge(segs[i])
      logical = ""; pipeflag = 0
    }
    function judge(seg,   cmd, w, nw, j, why) {
      sub(/^[ \t!{(]+/, "", seg)
      nw = split(seg, w, /[ \t]+/)
      cmd = w[1]; sub(/.*\//, "", cmd)
      why = ""
      if (cmd == "head") why = "head"
      else if (cmd == "grep" || cmd == "egrep" || cmd == "fgrep") {
        for (j = 2; j <= nw; j++)
          if (w[j] ~ /^-[A-Za-z]*[qm]/ || w[j] ~ /^--(quiet|silent|max-count)/) why = "grep " w[j]
      } else if (cmd == "sed") {
        if (seg ~ /(^|[;{}\/0-9$ \x27])[qQ]([ \t]*[0-9]*)?[ \t]*($|[;}\x27])/) why = "sed with q"
      } else if (cmd == "awk" || cmd == "gawk" || cmd == "mawk") {
        j = seg; sub(/END[ \t]*\{.*/, "", j)
        if (j ~ /(^|[^A-Za-z_])exit([^A-Za-z_]|$)/) why = "awk with exit"
      }
      if (why != "") {
        printf "%s:%d: a pipe read by %s, which may stop before its writer: %s\n", FILENAME, startline, why, seg
        found = 1
      }
    }
    FNR == 1 { logical = ""; pipeflag = 0; heredoc = "" }
    heredoc != "" {
      line = $0; if (heredoc_tabs) sub(/^\t+/, "", line)
      if (line == heredoc) heredoc = ""
      next
    }
    {
      line = $0
      if (line ~ /^[ \t]*#/) { line = "" }
      if (match(line, /<<-?[ \t]*[\x27"]?[A-Za-z_][A-Za-z_0-9]*[\x27"]?/) && substr(line, RSTART, 3) != "<<<") {
        heredoc = substr(line, RSTART, RLENGTH)
        heredoc_tabs = (heredoc ~ /^<<-/)
        sub(/^<<-?[ \t]*/, "", heredoc); gsub(/[\x27"]/, "", heredoc)
      }
      # A trailing comment goes (roughly: not inside quotes is assumed).
      sub(/[ \t]+#[^\x27"]*$/, "", line)
      if (logical != "" && line ~ /^[ \t]*\|[^|]/) { logical = logical " " line }
      else if (logical != "" && cont) { logical = logical " " line }
      else { flush(); logical = line; startline = FNR }
      cont = 0
      if (logical ~ /\\$/) { sub(/\\$/, "", logical); cont = 1 }
      else if (logical ~ /[^|]\|[ \t]*$/ || logical ~ /(&&|\|\|)[ \t]*$/) cont = 1
    }
    END { flush(); exit found }
  ' "$@"
}

offences=$(for f in "${scripts[@]}"; do scan "$f"; done)
echo "${#scripts[@]} shell scripts read"
if [ -n "$offences" ]; then
  printf '%s\n' "$offences"
fi
[ -z "$offences" ]; check $? "no pipe is read by a command that may stop before its writer"
exit "$fail"
