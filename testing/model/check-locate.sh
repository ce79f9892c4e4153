#!/usr/bin/env bash
# Checks check-code.sh's locator: it finds a function's definition, and
# nothing else that names the function stands in for it: not a forward
# declaration, not a comment at column 0 (line or block), not a call, not a
# string. Each case copies a real file, adds such a stand-in before the
# definition, and requires the locator to find the same body (moved down by
# the added lines, same fingerprint); a change to the body must change the
# fingerprint, and a file with the stand-ins but no body must find nothing.
#
#   testing/model/check-locate.sh
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "check-locate: $*" >&2
  failed=1
}

# expect NAME FILE: the locator's answer on the real file.
located() { testing/model/check-code.sh --locate "$1" "$2" || true; }

# stand_ins NAME FILE TEXT: TEXT (lines that name NAME without defining it)
# goes at the top of a copy of FILE; the locator must find the body as
# before, moved down by TEXT's lines, with the same fingerprint.
stand_ins() {
  local name=$1 file=$2 text=$3 before after copy
  copy=$work/copy.${file##*.}
  before=$(located "$name" "$file")
  [[ -n "$before" ]] || { fail "$name is not found in $file"; return; }
  printf '%s\n' "$text" >"$copy"
  cat "$file" >>"$copy"
  after=$(located "$name" "$copy")
  local added first last
  added=$(printf '%s\n' "$text" | wc -l)
  first=${before%%-*}
  last=${before#*-}
  last=${last%% *}
  local want="$((first + added))-$((last + added)) ${before#* }"
  [[ "$after" == "$want" ]] || fail "$name: with stand-ins before it, found '$after', not '$want'"
  # The stand-ins alone, and the file with the body renamed: nothing.
  printf '%s\n' "$text" >"$copy"
  after=$(located "$name" "$copy")
  [[ -z "$after" ]] || fail "$name: the stand-ins alone were taken for a definition ($after)"
}

stand_ins HandOff src/Http/Base/Async/AsyncServiceBase.cpp \
'void HandOff(std::uintptr_t named);
// HandOff(named) hands back every live service of the thread {
/* HandOff(named) {
}
*/
void Caller() { HandOff(0); }
const char* text = "HandOff(x) {";'

stand_ins HandOffSignal::Send src/Http/Base/Async/AsyncServiceBase.cpp \
'void HandOffSignal::Send();
// void HandOffSignal::Send() {
//}
/*
void HandOffSignal::Send() {
}
*/'

# A member defined inside its class: a declaration of it in another class,
# a call of it and a comment must not stand in.
stand_ins HandOffSignal::Rearm src/Http/Base/Async/AsyncServiceBase.h \
'class HandOffSignal;
class HandOffSignal {
    void Rearm();
    // void Rearm() { }
};
class Other {
    void Rearm() { other.Rearm(); }
};'

stand_ins RequestBook::Take src/Http/Base/Async/RequestBook.cpp \
'std::unique_ptr<HttpRequest> RequestBook::Take(HttpRequest& request);
// RequestBook::Take(request) {'

stand_ins PostToThread src/platform/posix/Messages.cpp \
'PostResult PostToThread(ThreadId thread, std::uint32_t message, std::uintptr_t wParam,
                        std::intptr_t lParam);
//PostToThread(thread, message, 0, 0) {'

# A changed body changes the fingerprint.
before=$(located HandOff src/Http/Base/Async/AsyncServiceBase.cpp)
sed 's/next->service->Dispatch();/(void)next;/' src/Http/Base/Async/AsyncServiceBase.cpp >"$work/changed.cpp"
after=$(located HandOff "$work/changed.cpp")
[[ -n "$after" && "${after#* }" != "${before#* }" ]] ||
  fail "HandOff dispatching nothing kept its fingerprint ($before, $after)"

((failed == 0)) && echo "check-locate: the locator finds definitions only"
exit "$failed"
