#!/usr/bin/env bash
# Checks the Spin model of the hand-off, testing/model/handoff.pml:
#   - that the code it stands for still reads as it did when the model was
#     last compared with it (testing/model/check-code.sh), and that its
#     locator finds definitions only (testing/model/check-locate.sh);
#   - every configuration of the clean model, exhaustively: no assertion
#     fails, no thread is stuck, and the LTL properties hold under weak
#     fairness;
#   - every planted fault, which Spin must find with a counterexample trail,
#     once by the safety checks and once by the LTL property alone.
# A clean run that fails, or a fault that is not found, fails the script:
# either the code has a fault, or the model no longer says what it claims.
#
#   scripts/ci-model.sh [WORKDIR]     (default: build-model)
#
# Each check runs in WORKDIR/<name>, which keeps its verifier and any trail
# (replay one with: cd WORKDIR/<name> && spin -t -p <defines> handoff.pml).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/setup.sh model
testing/model/check-locate.sh
testing/model/check-code.sh

work=${1:-build-model}
rm -rf "$work"
mkdir -p "$work"
model=$PWD/testing/model/handoff.pml

# What the host does in each configuration (all have 2 queued GETs, 1
# download, a queue of 1 message unless said, and a host thread that posts
# one message of its own). Every configuration is searched exhaustively.
startup_thread="-DOTHER_CANCELS=0"                  # cancel, clean-up, modal loop
queue_of_two="-DQUEUE_CAPACITY=2 -DSTARTUP_CANCELS=0 -DOTHER_CANCELS=0"
other_cancels_get="-DOTHER_VICTIM=1 -DSTARTUP_CANCELS=0 -DMODALS=0"
other_cancels_download="-DOTHER_VICTIM=2 -DSTARTUP_CANCELS=0 -DMODALS=0"
retrieving="-DLIVENESS -DSTARTUP_CANCELS=0 -DCLEANUPS=0 -DOTHER_CANCELS=0 -DMODALS=0"
cleaning_up="-DLIVENESS -DSTARTUP_CANCELS=0 -DOTHER_CANCELS=0"
safety_faults="-DSTARTUP_CANCELS=0 -DCLEANUPS=0 -DOTHER_CANCELS=0"
# A host that never cleans up: nothing it leaves can be cleaned away, so
# every request must be handed back or cancelled. Of the LTL runs with a
# modal loop, all but allSettled leave out the host's own message, or they
# grow past the stage's time; without it nothing fills the queue of 1 (the
# thread's one wake-up is posted once until a hand-off rearms it), so they
# see no refused post.
never_cleans_up="-DCLEANUPS=0 -DOTHER_CANCELS=0"    # cancel, modal loop
never_cleans_up_other="-DCLEANUPS=0 -DSTARTUP_CANCELS=0 -DOTHER_VICTIM=0"
all_settled="-DLIVENESS -DCLEANUPS=0 -DOTHER_CANCELS=0"
modal_startup_cancels="$all_settled -DCHATTER=0"
modal_other_cancels="-DLIVENESS -DCLEANUPS=0 -DSTARTUP_CANCELS=0 -DOTHER_VICTIM=0 -DCHATTER=0"
# Two downloads, and a modal loop, with no clean-up: one that closes when
# it likes, and one that may run until a request still to come (the second
# download among them) is handed back.
two_downloads="-DDOWNLOADS=2 -DSTARTUP_CANCELS=0 -DOTHER_CANCELS=0 -DCLEANUPS=0 -DCHATTER=0"
two_downloads_modal_until="-DMODAL_UNTIL $two_downloads"
# A modal loop that runs until a request still to come is handed back, and
# a callback that throws, each with a queue of one that the host's own
# message can fill, so that a refused post makes the hook hand back every
# service and the callback cuts that hand-off short, leaving another
# service's request to a later retrieval.
modal_until="-DMODAL_UNTIL -DCLEANUPS=0 -DOTHER_CANCELS=0"
throws="-DTHROWS=1 -DSTARTUP_CANCELS=0 -DOTHER_CANCELS=0"   # and clean-up, modal loop
throws_never_cleans_up="-DTHROWS=1 -DCLEANUPS=0 -DSTARTUP_CANCELS=0 -DOTHER_CANCELS=0 -DMODALS=0"
# Clean-up on another thread, while the start-up thread loops, or after it
# has ended (a callback may throw first).
other_cleans_up="-DOTHER_CLEANUP -DSTARTUP_CANCELS=0 -DCLEANUPS=0"
startup_ends="-DOTHER_CLEANUP -DSTARTUP_ENDS=1 -DTHROWS=1 -DSTARTUP_CANCELS=0 -DCLEANUPS=0 -DMODALS=0"
lifetime_faults="-DSTARTUP_CANCELS=0 -DOTHER_CANCELS=0 -DMODALS=0"
# Start-up again as soon as clean-up has returned, on the same thread (also
# inside the callback that cleaned up) or another (also while the start-up
# thread is still inside that callback).
second_startup="-DSECOND_STARTUP=1 $lifetime_faults"
second_startup_other="-DSECOND_STARTUP=2 $lifetime_faults"

# name | expected (pass or fault) | property (safety or an ltl name) | defines
checks=(
  "clean-startup-thread|pass|safety|$startup_thread"
  "clean-queue-of-two|pass|safety|$queue_of_two"
  "clean-other-cancels-get|pass|safety|$other_cancels_get"
  "clean-other-cancels-download|pass|safety|$other_cancels_download"
  "clean-handed-back|pass|handedBack|$retrieving"
  "clean-cleanup-ends|pass|cleanupEnds|$cleaning_up"
  "clean-never-cleans-up|pass|safety|$never_cleans_up"
  "clean-never-cleans-up-other-get|pass|safety|$never_cleans_up_other"
  "clean-all-settled|pass|allSettled|$all_settled"
  "clean-handed-back-modal-cancels|pass|handedBack|$modal_startup_cancels"
  "clean-handed-back-modal-other|pass|handedBack|$modal_other_cancels"
  "clean-two-downloads|pass|safety|$two_downloads"
  "clean-two-downloads-modal-until|pass|safety|$two_downloads_modal_until"
  "clean-modal-until|pass|safety|$modal_until"
  "clean-throws|pass|safety|$throws"
  "clean-throws-never-cleans-up|pass|safety|$throws_never_cleans_up"
  "clean-other-cleans-up|pass|safety|$other_cleans_up"
  "clean-startup-ends|pass|safety|$startup_ends"
  "clean-startup-ends-ltl|pass|cleanupEnds|-DLIVENESS $startup_ends -DCHATTER=0"
  "clean-second-startup|pass|safety|$second_startup"
  "clean-second-startup-other-thread|pass|safety|$second_startup_other"
  "fault-flag-after-post|fault|safety|$safety_faults -DFAULT_FLAG_AFTER_POST"
  "fault-flag-after-post-ltl|fault|handedBack|$retrieving -DFAULT_FLAG_AFTER_POST"
  "fault-skip-wake-on-way|fault|safety|$safety_faults -DFAULT_SKIP_WAKE_ON_WAY"
  "fault-skip-wake-on-way-ltl|fault|handedBack|$retrieving -DFAULT_SKIP_WAKE_ON_WAY"
  "fault-refusal-on-host-messages|fault|safety|$second_startup -DFAULT_REFUSAL_SEEN_ON_HOST_MESSAGES_ONLY"
  "fault-refusal-on-host-messages-ltl|fault|handedBack|-DLIVENESS $second_startup -DFAULT_REFUSAL_SEEN_ON_HOST_MESSAGES_ONLY"
  "fault-lock-across-callback|fault|safety|-DOTHER_CANCELS=0 -DFAULT_LOCK_ACROSS_CALLBACK"
  "fault-lock-across-callback-ltl|fault|cleanupEnds|$cleaning_up -DFAULT_LOCK_ACROSS_CALLBACK"
  "fault-full-queue-as-no-queue|fault|safety|$never_cleans_up -DFAULT_FULL_QUEUE_AS_NO_QUEUE"
  "fault-full-queue-as-no-queue-ltl|fault|handedBack|$retrieving -DFAULT_FULL_QUEUE_AS_NO_QUEUE"
  "fault-no-more-wake|fault|safety|$modal_until -DFAULT_NO_MORE_WAKE"
  "fault-others-not-woken-throws|fault|safety|$throws_never_cleans_up -DFAULT_OTHERS_NOT_WOKEN"
  "fault-others-not-woken-modal|fault|safety|$modal_until -DFAULT_OTHERS_NOT_WOKEN"
  "fault-downloads-more-unsaid|fault|safety|$two_downloads_modal_until -DFAULT_DOWNLOADS_MORE_UNSAID"
  "fault-downloads-in-finish-order|fault|safety|$two_downloads -DFAULT_DOWNLOADS_IN_FINISH_ORDER"
  "fault-no-end-dispatch-on-unwind|fault|safety|$throws_never_cleans_up -DFAULT_NO_END_DISPATCH_ON_UNWIND"
  "fault-no-end-dispatch-on-unwind-ltl|fault|cleanupEnds|-DLIVENESS $startup_ends -DCHATTER=0 -DFAULT_NO_END_DISPATCH_ON_UNWIND"
  "fault-hook-kept|fault|safety|$lifetime_faults -DFAULT_HOOK_KEPT"
  "fault-hook-kept-second-startup|fault|safety|$second_startup_other -DFAULT_HOOK_KEPT"
  "fault-retire-no-wait|fault|safety|$other_cleans_up -DFAULT_RETIRE_NO_WAIT"
  "fault-waiter-deletes-too|fault|safety|$other_cleans_up -DFAULT_WAITER_DELETES_TOO"
  "fault-join-winding-down-session|fault|safety|$second_startup_other -DFAULT_JOIN_WINDING_DOWN_SESSION"
)

# Runs one check in its own directory; its summary line goes to result.
run_check() {
  local name=$1 expected=$2 property=$3 defines=$4
  local dir=$work/$name
  mkdir -p "$dir"
  cp "$model" "$dir/handoff.pml"
  local started=$SECONDS
  # Verifiers unoptimised: -O2 takes some 15 s longer to compile and
  # searches about 1.2 us a state faster, which pays only past some 13 M
  # states, more than any configuration here stores. A planted fault is
  # found within thousands of states: a smaller table.
  local optimise=-O0 table=-w25
  [[ $expected == fault ]] && table=-w20
  # shellcheck disable=SC2086  # the defines are words
  (
    cd "$dir"
    spin $defines -a handoff.pml >spin.log 2>&1
    if [[ $property == safety ]]; then
      gcc $optimise -DNOCLAIM -DSAFETY -DCOLLAPSE -o pan pan.c
      ./pan -m1000000 $table >pan.log 2>&1 || true
    else
      gcc $optimise -DCOLLAPSE -DNFAIR=3 -o pan pan.c
      ./pan -a -f -N "$property" -m1000000 $table >pan.log 2>&1 || true
    fi
  )
  local log=$dir/pan.log errors states found verdict
  errors=$(sed -nE 's/.*errors: ([0-9]+).*/\1/p' "$log" | tail -1)
  states=$(sed -nE 's/^ *([0-9.e+]+) states, stored.*/\1/p' "$log" | tail -1)
  found=$(grep -m1 -E '^pan:1: ' "$log" | sed 's/^pan:1: //' || true)
  if [[ -z "$errors" ]]; then
    verdict="FAILED: the verifier did not finish (see $log)"
  elif [[ $expected == pass && $errors != 0 ]]; then
    verdict="FAILED: $found (trail in $dir)"
  elif [[ $expected == pass ]] && grep -qE 'Search not completed|search depth too small' "$log"; then
    verdict="FAILED: the search did not complete (see $log)"
  elif [[ $expected == pass ]]; then
    verdict="passed"
  elif [[ $errors != 0 && -s "$dir/handoff.pml.trail" ]]; then
    verdict="fault found, with a trail: $found"
  else
    verdict="FAILED: the planted fault was not found"
  fi
  printf '%-36s %-12s %12s states %4d s  %s\n' "$name" "$property" "${states:-?}" \
    $((SECONDS - started)) "$verdict" >"$dir/result"
}

jobs_at_once=$(nproc 2>/dev/null || echo 2)
started=$SECONDS
for check in "${checks[@]}"; do
  IFS='|' read -r name expected property defines <<<"$check"
  while (($(jobs -rp | wc -l) >= jobs_at_once)); do
    wait -n || true
  done
  run_check "$name" "$expected" "$property" "$defines" &
done
wait

failed=0
for check in "${checks[@]}"; do
  name=${check%%|*}
  if [[ -s "$work/$name/result" ]]; then
    cat "$work/$name/result"
    grep -q FAILED "$work/$name/result" && failed=1
  else
    echo "$name: FAILED: no result (see $work/$name)"
    failed=1
  fi
done
echo "model checks: $((SECONDS - started)) s in all"
exit "$failed"
