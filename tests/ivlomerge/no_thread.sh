#!/usr/bin/env bash
# When the system refuses the thread that reads ahead, the run ends with a message and status
# 71, writing nothing. The refusal comes from a limit of one process for a user id no process
# has, so setting it up needs root.
bin=$1
source "$(dirname "$0")/lib.sh"

[[ $(id -u) -eq 0 ]] || skip "needs root to run the program as a user id of its own"
makeRecording a.ivlo 1 3 1
makeRecording b.ivlo 1 3 1
install -m 755 "$bin" ivlomerge.bin
chmod 755 "$scratch"
chmod 644 a.ivlo b.ivlo
uid=64123
# A leak checker would need a thread of its own at the end.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
set +e
prlimit --nproc=1:1 setpriv --reuid=$uid --regid=$uid --clear-groups \
  bash -c 'exec -a ivlomerge "$0" a.ivlo b.ivlo' "$scratch/ivlomerge.bin" >out 2>err </dev/null
status=$?
set -e
expectStatus "no thread" 71 err
expect_eq "no thread: message" "ivlomerge: cannot start a thread: Resource temporarily unavailable" \
  "$(<err)"
expectEmpty "no thread: standard output" out

echo "ok"
