#!/usr/bin/env bash
# A run of tolvane killed at each step that leaves something half done, and the next run, which
# settles it: killed while the scanner works on a staged file or folder (the stand-in scanner
# waits until the run is killed), and killed between filing an upload and removing its incoming
# name (stopped there by ptrace). At no instant is a file upload only in the staging folder, nor
# anything in the watch folder that was not filed whole. Usage: killed_runs.sh TOLVANE RACE_ACT
# SCANNER_PROBE
source "$(dirname "$0")/../lib/common.sh"
# The stand-in scanner is bound over the real one, which must be there to be bound over.
[[ -e /usr/bin/clamscan ]] || skip "no /usr/bin/clamscan to bind the stand-in scanner over (Debian package clamav)"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1
race_act=$2
probe=$3

# with_probe COMMAND...: the command with the stand-in scanner bound over clamscan.
with_probe() {
  launcher=(in_nested_namespace "mount --bind '$probe' /usr/bin/clamscan" "${launcher[@]}")
  SCANNER_PROBE_RECORD=$scanner_tmp/record "$@"
  launcher=()
}

# kill_run MOMENT [-s] PATH: a run on PATH killed at MOMENT (race_act's; the stand-in scanner
# waits where the moment is "scanning"); $run is the killed run's folder in the staging folder,
# as the scanner was given it.
kill_run() {
  local moment=$1
  shift
  launcher=("$race_act" -o "$scratch/act" "$moment" kill --)
  if [[ $moment == scanning:* ]]; then
    SCANNER_PROBE_WAIT=${moment#scanning:} with_probe run_tolvane "$@"
  else
    with_probe run_tolvane "$@"
  fi
  expect_same "killed" "137: acted" "$status: $(cut -d' ' -f1 "$scratch/act")"
  expect_same "log of the killed run" "" "$messages"
  run=
  [[ ! -e $scanner_tmp/record ]] || run=$staging/run-$(sed -n 's/^parent=//p' "$scanner_tmp/record" | head -n 1)-0
}

# What the staging folder holds, and the upload's link count, as one text.
staged() {
  tree_of "$staging"
  stat -c 'links %h' "$@"
}

# Killed while its staged file was being scanned: the upload still has its incoming name; the
# next run, whatever it is given, drops the staged name and goes on with its own work.
scenario_file_killed_while_scanned() {
  make_file "$incoming/a/up.bin" 600 "upload"
  make_file "$incoming/a/other" 600 "other"
  kill_run scanning:"$scanner_tmp" -s "$incoming/a/up.bin"
  expect_same "staged when killed" "\
drwx------ ${run#"$staging/"}
-rw-r--r-- ${run#"$staging/"}/up.bin: upload
links 2" "$(staged "$incoming/a/up.bin")"
  run_tolvane "$incoming/a/other"
  expect_run 0 "$incoming/a/other moved to $watchfolder/a/other"
  expect_same "settled" "links 1" "$(staged "$incoming/a/up.bin")"
  expect_same "watch folder" "-rw-r--r-- a/other: other" "$(tree_of "$watchfolder" | grep -v '^d')"
}

# The same, but the uploader took the upload back after the kill: the staged name was its last,
# and the next run says it drops it.
scenario_file_taken_back_after_kill() {
  make_file "$incoming/a/up.bin" 600 "upload"
  make_file "$incoming/a/other" 600 "other"
  kill_run scanning:"$scanner_tmp" -s "$incoming/a/up.bin"
  rm "$incoming/a/up.bin"
  run_tolvane "$incoming/a/other"
  expect_run 0 "\
dropped what a killed run had staged of an upload its uploader removed: $run/up.bin
$incoming/a/other moved to $watchfolder/a/other"
  expect_same "staging" "" "$(staging_leftovers)"
}

# A live run's folder is locked: a second run started while the first waits for its scanner
# settles nothing of it, and the first files its upload as if alone.
scenario_live_run_left_alone() {
  make_file "$incoming/a/up.bin" 600 "upload"
  make_file "$incoming/a/other" 600 "other"
  local second="'$tolvane' '$incoming/a/other' 2>'$scratch/second.log'"
  launcher=("$race_act" -o "$scratch/act" scanning:"$scanner_tmp" shell "$second" --)
  SCANNER_PROBE_WAIT=$scanner_tmp with_probe run_tolvane -s "$incoming/a/up.bin"
  expect_same "the second run, while the first scanned" "acted while the scanner waited: exit status 0" \
    "$(cat "$scratch/act")"
  expect_same "the second run's log" "$incoming/a/other moved to $watchfolder/a/other" \
    "$(sed 's/^[0-9/]* [0-9:]* //' "$scratch/second.log")"
  expect_run 0 "$incoming/a/up.bin moved to $watchfolder/a/up.bin"
  expect_same "both filed, one name each" "\
-rw-r--r-- other: other
-rw-r--r-- up.bin: upload
1 1" "$(tree_of "$watchfolder/a"; stat -c %h "$watchfolder/a/other" "$watchfolder/a/up.bin" |
    paste -sd ' ')"
  expect_same "staging" "" "$(staging_leftovers)"
}

# Killed while its staged folder was being scanned: the next run puts the folder back where it
# came from, and says so; where that name was taken meanwhile, it says why it left it.
scenario_folder_killed_while_scanned() {
  make_file "$incoming/a/album/cd/t.flac" 600 "t"
  kill_run scanning:"$scanner_tmp" -s "$incoming/a/album"
  expect_same "staged when killed, where it came from recorded beside" "\
drwx------ ${run#"$staging/"}
-rw------- ${run#"$staging/"}.record: /incoming/a/album
drwxr-xr-x ${run#"$staging/"}/album
drwxr-xr-x ${run#"$staging/"}/album/cd
-rw-r--r-- ${run#"$staging/"}/album/cd/t.flac: t" "$(tree_of "$staging")"
  [[ ! -e $incoming/a/album ]] || check_failed "the folder is still in the incoming tree"
  make_file "$incoming/a/other" 600 "other"
  run_tolvane "$incoming/a/other"
  expect_run 0 "\
put back a folder upload a killed run had staged: $run/album to $incoming/a/album
$incoming/a/other moved to $watchfolder/a/other"
  expect_same "put back" "\
drwxr-xr-x album
drwxr-xr-x album/cd
-rw-r--r-- album/cd/t.flac: t" "$(tree_of "$incoming/a")"
  expect_same "staging" "" "$(staging_leftovers)"

  fresh_trees
  make_file "$incoming/a/album/cd/t.flac" 600 "t"
  kill_run scanning:"$scanner_tmp" -s "$incoming/a/album"
  make_file "$incoming/a/album/new" 600 "a new upload of that name"
  make_file "$incoming/a/other" 600 "other"
  run_tolvane "$incoming/a/other"
  expect_run 0 "\
left in the staging folder by a killed run: $run/album: file exists
$incoming/a/other moved to $watchfolder/a/other"
  expect_same "left, with its record" "\
drwx------ ${run#"$staging/"}
-rw------- ${run#"$staging/"}.record: /incoming/a/album
drwxr-xr-x ${run#"$staging/"}/album
drwxr-xr-x ${run#"$staging/"}/album/cd
-rw-r--r-- ${run#"$staging/"}/album/cd/t.flac: t" "$(tree_of "$staging")"
  expect_same "the new upload" "-rw------- album/new: a new upload of that name" \
    "$(tree_of "$incoming/a" | grep album/)"
}

# Killed after the upload was filed and before its incoming name was removed, with and without
# the scan: it is filed and still in the incoming tree, one file with two names. A run given
# other paths leaves it so; the next run given its path removes the incoming name and logs the
# move: to its clean name, free or taken by an earlier upload of that name (replaced), or to the
# counter name it got where a folder held the clean one.
scenario_killed_between_filing_and_removing_the_name() {
  local scan name there
  for scan in "" -s; do
    for there in free file folder; do
      name=up.bin
      scenario="killed between filing and removing the name${scan:+, -s}, the name $there"
      fresh_trees
      make_file "$incoming/a/up.bin" 600 "upload"
      make_file "$incoming/a/other" 600 "other"
      case $there in
        file) make_file "$watchfolder/a/up.bin" 644 "an earlier upload of that name" ;;
        folder) make_dir "$watchfolder/a/up.bin" 755 && name=up-2.bin ;;
      esac
      kill_run syscall:unlinkat=up.bin $scan "$incoming/a/up.bin"
      expect_same "filed and in incoming" "$(stat -c %i "$incoming/a/up.bin") links 2" \
        "$(stat -c '%i links %h' "$watchfolder/a/$name")"
      run_tolvane "$incoming/a/other"
      expect_run 0 "$incoming/a/other moved to $watchfolder/a/other"
      expect_same "a run given other paths leaves it" "links 2" \
        "$(stat -c 'links %h' "$incoming/a/up.bin")"
      with_probe run_tolvane $scan "$incoming/a/up.bin"
      expect_run 0 "$incoming/a/up.bin moved to $watchfolder/a/$name"
      expect_same "finished" "-rw-r--r-- $name: upload 1" \
        "$(tree_of "$watchfolder/a" | grep " $name:") $(stat -c %h "$watchfolder/a/$name")"
      [[ ! -e $incoming/a/up.bin ]] || check_failed "the incoming name is still there"
      expect_same "staging" "" "$(staging_leftovers)"
    done
  done
}

run_scenarios
finish_scenarios
