#!/usr/bin/env bash
# When the system refuses the thread that reads large inputs ahead, the run ends with a message
# and status 71, writing nothing; small inputs, merged without one, are merged all the same. The
# refusal comes from a limit of one process for a user id no process has, so setting it up needs
# root.
bin=$1
source "$(dirname "$0")/lib.sh"

[[ $(id -u) -eq 0 ]] || skip "needs root to run the program as a user id of its own"
# Together some 40 MB: beyond what is merged on one thread (8 MiB, 32 MiB into tmpfs).
makeRecording a.ivlo 1 5000 100
makeRecording b.ivlo 1 5000 100
(($(stat -c %s a.ivlo) + $(stat -c %s b.ivlo) > 32 << 20)) || fail "the inputs are too small to need a thread"
makeRecording small-a.ivlo 1 3 1
makeRecording small-b.ivlo 1 3 1
install -m 755 "$bin" ivlomerge.bin
chmod 755 "$scratch"
chmod 644 a.ivlo b.ivlo small-a.ivlo small-b.ivlo
uid=64123
# A leak checker would need a thread of its own at the end.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
# runLimited ORIGINAL EXTRA: the merge as that user, allowed one process; sets $status.
runLimited() {
  set +e
  prlimit --nproc=1:1 setpriv --reuid=$uid --regid=$uid --clear-groups \
    bash -c 'exec -a ivlomerge "$0" "$@"' "$scratch/ivlomerge.bin" "$@" >out 2>err </dev/null
  status=$?
  set -e
}

runLimited small-a.ivlo small-b.ivlo
expectStatus "small inputs, no thread" 0 err
expectedMerge small-a.ivlo small-b.ivlo >expected
expectSame "small inputs, no thread: merged data" expected out

runLimited a.ivlo b.ivlo
expectStatus "no thread" 71 err
expect_eq "no thread: message" "ivlomerge: cannot start a thread: Resource temporarily unavailable" \
  "$(<err)"
expectEmpty "no thread: standard output" out

echo "ok"
