#!/usr/bin/env bash
# Several merges at once in one folder, to standard output and in append mode, do not touch
# each other's data.
bin=$1
source "$(dirname "$0")/lib.sh"

runs=8
for ((i = 0; i < runs; i++)); do
  makeRecording "a$i.ivlo" 1 $((100 + i)) 150
  makeRecording "b$i.ivlo" $((1 + i)) $((90 + 2 * i)) 150
  expectedMerge "a$i.ivlo" "b$i.ivlo" >"expected$i"
  cp "a$i.ivlo" "c$i.ivlo"
done
ls >names.before

pids=()
for ((i = 0; i < runs; i++)); do
  (exec -a ivlomerge "$bin" "a$i.ivlo" "b$i.ivlo") >"out$i" 2>"err$i" </dev/null &
  pids+=($!)
  (exec -a ivlomerge "$bin" -a "c$i.ivlo" "b$i.ivlo") >"aout$i" 2>"aerr$i" </dev/null &
  pids+=($!)
done
for ((i = 0; i < runs; i++)); do
  status=0
  wait "${pids[2 * i]}" || status=$?
  expectStatus "merge $i to standard output" 0 "err$i"
  status=0
  wait "${pids[2 * i + 1]}" || status=$?
  expectStatus "append merge $i" 0 "aerr$i"
done
for ((i = 0; i < runs; i++)); do
  expectSame "merge $i to standard output" "expected$i" "out$i"
  expectEmpty "merge $i: messages" "err$i"
  sed "1s/a$i.ivlo/c$i.ivlo/" "expected$i" >"cexpected$i"
  expectSame "append merge $i" "cexpected$i" "c$i.ivlo"
  expectEmpty "append merge $i: output" "aout$i"
  expectEmpty "append merge $i: messages" "aerr$i"
done
rm -f out* err* aout* aerr* cexpected*
expect_eq "names in the folder" "$(<names.before)" "$(ls)"

echo "ok"
