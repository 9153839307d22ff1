#!/usr/bin/env bash
# Write errors on standard output end the run with exit 74 and the system's reason on standard
# error: a full device, with the data in the final flush or well before it, a closed standard
# output, and a reader that has gone away (EPIPE).
bin=$1
source "$(dirname "$0")/lib.sh"

makeRecording small-a.ivlo 1 3 1
makeRecording small-b.ivlo 1 3 1
makeRecording big-a.ivlo 1 200 100
makeRecording big-b.ivlo 1 200 100

for size in small big; do
  for verbose in "" -v; do
    what="/dev/full, $size${verbose:+, verbose}"
    set +e
    (exec -a ivlomerge "$bin" $verbose "$size-a.ivlo" "$size-b.ivlo") >/dev/full 2>err </dev/null
    status=$?
    set -e
    expectStatus "$what" 74 err
    expectHas "$what" err "No space left on device"
  done
done

# A closed standard output fails at the first write or at the final flush.
for size in small big; do
  set +e
  (exec -a ivlomerge "$bin" "$size-a.ivlo" "$size-b.ivlo") >&- 2>err </dev/null
  status=$?
  set -e
  expectStatus "closed standard output, $size" 74 err
  expectHas "closed standard output, $size" err "Bad file descriptor"
done

# The program must see EPIPE, not die of SIGPIPE: the signal is put back to its default here
# whatever the test runner had set.
for verbose in "" -v; do
  what="closed pipe${verbose:+, verbose}"
  set +e
  env --default-signal=PIPE bash -c 'exec -a ivlomerge "$0" "$@"' "$bin" $verbose big-a.ivlo big-b.ivlo \
    2>err </dev/null | head -c 1 >/dev/null
  status=${PIPESTATUS[0]}
  set -e
  expectStatus "$what" 74 err
  expectHas "$what" err "Broken pipe"
done

echo "ok"
