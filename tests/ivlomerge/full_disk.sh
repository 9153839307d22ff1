#!/usr/bin/env bash
# A full file system: in a private mount namespace a 1 MiB tmpfs holds the original (and, in
# the second case, standard output); the merge needs more room than is left. Exit 74 with the
# system's reason; the original is left exactly as it was and nothing is left behind.
bin=$1
if [[ ${IVLOMERGE_IN_NAMESPACE:-} != 1 ]]; then
  source "$(dirname "$0")/../lib/common.sh"
  require_mount_namespace
  IVLOMERGE_IN_NAMESPACE=1 exec "${private_namespace[@]}" bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"

mkdir full
mount -t tmpfs -o size=1m ivlomerge-full full
trap 'umount "$scratch/full"; rm -rf "$scratch"' EXIT
makeRecording full/a.ivlo 1 60 250
makeRecording b.ivlo 1 60 250
cp full/a.ivlo a.copy
(($(stat -c %s full/a.ivlo) > 500000)) || fail "the original is too small to fill the tmpfs"

for verbose in "" -v; do
  what="append${verbose:+, verbose}"
  runMerge out err $verbose -a full/a.ivlo b.ivlo
  expectStatus "$what" 74 err
  expectHas "$what" err "No space left on device"
  expectEmpty "$what: standard output" out
  expectSame "$what: the original" a.copy full/a.ivlo
  expect_eq "$what: the tmpfs" "./a.ivlo" "$(entries full)"
done

what="standard output on the full tmpfs"
set +e
(exec -a ivlomerge "$bin" full/a.ivlo b.ivlo) >full/out 2>err </dev/null
status=$?
set -e
expectStatus "$what" 74 err
expectHas "$what" err "No space left on device"
expectSame "$what: the original" a.copy full/a.ivlo

echo "ok"
