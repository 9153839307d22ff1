#!/usr/bin/env bash
# kill -9 in the middle of an append leaves the original either exactly as it was or holding the
# complete merge, never anything in between. The kills are spread over the time one
# uninterrupted append takes, so most land while it runs.
bin=$1
source "$(dirname "$0")/lib.sh"

mkdir work
makeRecording original 1 4000 250
makeRecording work/b.ivlo 1 4000 250
expectedMerge original work/b.ivlo work/a.ivlo work/b.ivlo >merged

cp original work/a.ivlo
start=${EPOCHREALTIME/./}
runMerge out err -a work/a.ivlo work/b.ivlo
took=$((${EPOCHREALTIME/./} - start))
expectStatus "uninterrupted append" 0 err
expectSame "uninterrupted append" merged work/a.ivlo

kills=12
landed=0
for ((k = 1; k <= kills; k++)); do
  cp original work/a.ivlo
  (exec -a ivlomerge "$bin" -a work/a.ivlo work/b.ivlo) >out 2>err </dev/null &
  pid=$!
  delay=$((took * k / (kills + 1)))
  sleep "$((delay / 1000000)).$(printf %06d $((delay % 1000000)))"
  kill -9 "$pid" 2>/dev/null || true
  status=0
  # (braces: the shell's own "Killed" notice goes to /dev/null)
  { wait "$pid"; } 2>/dev/null || status=$?
  if [[ $status == 137 ]]; then
    landed=$((landed + 1))
  elif [[ $status != 0 ]]; then
    fail "kill $k: exit status $status; stderr: $(head -c 400 err)"
  fi
  if ! cmp -s original work/a.ivlo && ! cmp -s merged work/a.ivlo; then
    fail "kill $k after ${delay}us: the original is neither as it was nor fully merged ($(stat -c %s work/a.ivlo) bytes)"
  fi
  # A file left beside the original by a killed run is not an error, but is shown.
  entries work | grep -vxF -e ./a.ivlo -e ./b.ivlo | while IFS= read -r name; do
    echo "note: kill $k left ${name#./} behind" >&2
    rm -f "work/${name#./}"
  done || true
done
# Without a kill that landed mid-run nothing was tested.
((landed > 0)) || fail "no kill landed while the append ran (it took ${took}us)"
echo "ok: $landed of $kills kills landed mid-run"
