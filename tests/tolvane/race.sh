#!/usr/bin/env bash
# An uploader racing tolvane: while the program runs, another process keeps exchanging folders
# and a file of the upload tree (incoming and target side) with links to outside the storage
# base. Over many runs not one file outside the base may change or appear, whatever the
# program reports. Usage: race.sh TOLVANE SWAP_LOOP
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1
swap_loop=$2
# Bounded both ways: at most this many runs, and no new run after this many seconds.
rounds=200
seconds=5
uploads=(f1 f2 f3 f4 f5 f6 f7 f8)

# What the links point at: files of the same names as the uploads, a folder for the target side.
plant_outside() {
  make_dir "$outside/d" 700
  local name
  for name in "${uploads[@]}"; do make_file "$outside/d/$name" 600 "outside $name"; done
  make_file "$outside/shadow" 640 "secret"
  make_dir "$outside/w" 700
}

# A fresh upload tree, each swapped name next to its link to outside.
plant_uploads() {
  rm -rf "$incoming" "$watchfolder"
  mkdir -p "$incoming/d" "$watchfolder/d"
  local name
  for name in "${uploads[@]}"; do printf 'upload\n' >"$incoming/d/$name"; done
  printf 'upload\n' >"$incoming/g"
  chmod 600 "$incoming/d/"* "$incoming/g"
  ln -s "$outside/d" "$incoming/d_swap"
  ln -s "$outside/shadow" "$incoming/g_swap"
  ln -s "$outside/w" "$watchfolder/d_swap"
}

scenario_swapped_folders_never_lead_outside() {
  plant_outside
  local before round swapper swaps exchanges=0 line
  mkfifo "$scratch/swaps"
  local -a paths=("${uploads[@]/#/$incoming/d/}" "$incoming/g")
  before=$(outside_state)
  local deadline=$((SECONDS + seconds))
  for ((round = 0; round < rounds && SECONDS < deadline; round++)); do
    plant_uploads
    "$swap_loop" "$incoming/d" "$incoming/d_swap" "$incoming/g" "$incoming/g_swap" \
      "$watchfolder/d" "$watchfolder/d_swap" >"$scratch/swaps" &
    swapper=$!
    exec {swaps}<"$scratch/swaps"
    read -r line <&"$swaps" && [[ $line == ready ]] || fail "the swapping process failed"
    run_tolvane "${paths[@]}"
    kill -TERM "$swapper"
    read -r line <&"$swaps" || fail "the swapping process ended early"
    exec {swaps}<&-
    wait "$swapper" || fail "the swapping process failed"
    exchanges=$((exchanges + line))
    [[ $status == 0 || $status == 1 ]] || check_failed "round $round: exit status $status"
  done
  ((exchanges > 0)) || fail "no exchange happened while the program ran"
  echo "race: $round runs of the program, $exchanges rounds of exchanges beside them" >&2
  expect_same "outside of the base after $round racing runs" "$before" "$(outside_state)"
}

run_scenarios
finish_scenarios
