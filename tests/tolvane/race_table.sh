#!/usr/bin/env bash
# An uploader racing tolvane, one row per thing an uploader can do the moment the program has
# checked the upload (it sets the upload's mode) or the scanner has read it: a helper watching
# the uploader's own folder with inotify acts then. Each row runs with and without -s, the real
# ClamAV scanner and a signature database of the test's own bound over /var/lib/clamav. After
# every run: the outside tree is unchanged; nothing under the watch folder is a link or carries
# a signature; the quarantine keeps its mode 0700; the other uploader's files are where they
# were; a move files only the upload as it was checked. Without -s nothing vouches for the
# upload's own bytes (an uploader may upload anything), so bytes appended through a descriptor
# opened before the move may reach the filed file; the tail rows check that only with -s. The
# rows with -s run once more as on a kernel without Landlock (the scanner unconfined: what it
# read is known from the watches on its path alone).
# Usage: race_table.sh TOLVANE RACE_ACT WITHOUT_LANDLOCK
source "$(dirname "$0")/../lib/common.sh"
[[ -x /usr/bin/clamscan ]] || skip "no /usr/bin/clamscan (Debian package clamav)"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1
race_act=$2
without_landlock=$3
rounds=${RACE_ROUNDS:-3}

clean="clean upload"
infected="infected payload of the race table"
tail=" and an infected tail"
folder=$incoming/a/sub
upload=$folder/up.bin

# MD5 signatures ("hash:size:name") of the infected payload and of the clean upload with its
# infected tail appended, the only ones in the database.
signature_of() {
  printf '%s:%s:Tolvane.Race.%s\n' "$(printf '%s' "$1" | md5sum | cut -d' ' -f1)" "${#1}" "$2"
}
mkdir -p /home/signatures
{
  signature_of "$infected" Payload
  signature_of "$clean$tail" Tail
} >/home/signatures/race.hdb
mount --bind /home/signatures /var/lib/clamav
signed=$(cut -d: -f1 /home/signatures/race.hdb)

# put FILE CONTENT: exactly CONTENT, no newline, mode 0600.
put() {
  (umask 022 && mkdir -p "$(dirname "$1")")
  printf '%s' "$2" >"$1"
  chmod 600 "$1"
}

# The uploader a with the upload, uploader b with files of their own, a quarantine of mode 0700
# holding an earlier find, and files outside.
plant() {
  put "$upload" "$1"
  put "$incoming/b/r" "b's upload"
  put "$incoming/b/pending/x" "b's pending upload"
  chmod 700 "$incoming/b" "$quarantine"
  put "$quarantine/earlier" "found earlier"
  put "$outside/secret" "secret"
  chmod 640 "$outside/secret"
  mkdir -p "$outside/d"
}

# Each row: a name, the upload's contents without and with -s (none: the row does not run so),
# what the helper does (its arguments, as shell words), and its trigger ("attrib": the mode
# change, "closed": the scanner's close, so those rows run with -s only).
rows=(
  "exchange with a link to outside" "$clean" "$clean"
  "exchange $folder up.bin $folder/link" attrib
  "another, infected file renamed over the name" "$clean" "$clean"
  "rename $folder up.bin $folder/other.bin" attrib
  "an infected tail appended" "$clean" "$clean"
  "append $folder up.bin '$tail'" attrib
  "a folder of the path renamed away and back around the scanner's open" "$clean" "$infected"
  "away $folder up.bin $incoming/a/sub.away $incoming/a/decoy" attrib
  "another, infected file renamed over the name after the scan" "" "$clean"
  "rename $folder up.bin $folder/other.bin" closed
  "an infected tail appended after the scan" "" "$clean"
  "append $folder up.bin '$tail'" closed
)

# What every run must leave, whatever the program reported.
check_invariants() {
  local before_outside=$1 before_b=$2 checked=$3 vouched=$4 path
  expect_same "outside of the base" "$before_outside" "$(outside_state)"
  expect_same "links under the watch folder" "" "$(find "$watchfolder" -type l)"
  while IFS= read -r -d '' path; do
    if [[ $vouched == yes ]] && grep -qxF "$(md5sum <"$path" | cut -d' ' -f1)" <<<"$signed"; then
      check_failed "signed contents filed: $path"
    fi
  done < <(find "$watchfolder" -type f -print0)
  expect_same "quarantine mode" 700 "$(stat -c %a "$quarantine")"
  expect_same "the other uploader's files" "$before_b" "$(tree_of "$incoming/b")"
  if [[ $status == 0 ]]; then
    expect_same "log" "$upload moved to $watchfolder/a/sub/up.bin" "$messages"
    [[ $vouched != yes ]] ||
      expect_same "what was filed" "$checked" "$(cat "$watchfolder/a/sub/up.bin")"
  else
    expect_same "exit status" 1 "$status"
    expect_match "log" '^(file changed while being processed: '"$upload"'|exit status [0-9]+)$' \
      "$messages"
  fi
}

scenario_race_table() {
  local i mode scan round contents act before_outside before_b line vouched
  local -a args
  local -A outcomes=()
  for ((i = 0; i < ${#rows[@]}; i += 5)); do
    for mode in plain scan unconfined; do
      scan=-s
      contents=${rows[i + 2]}
      launcher=()
      case $mode in
        plain) scan="" contents=${rows[i + 1]} ;;
        unconfined) launcher=("$without_landlock") ;;
      esac
      [[ -n $contents ]] || continue
      for ((round = 0; round < rounds; round++)); do
        fresh_trees
        [[ $mode != unconfined ]] || launcher=("$without_landlock")
        plant "$contents"
        ln -s "$outside/secret" "$folder/link"
        put "$folder/other.bin" "$infected"
        put "$incoming/a/decoy/up.bin" "$([[ $contents == "$clean" ]] && echo "$infected" || echo "$clean")"
        scenario="${rows[i]}${scan:+, -s}${launcher:+ without Landlock}, round $round"
        before_outside=$(outside_state)
        before_b=$(tree_of "$incoming/b")
        eval "args=(${rows[i + 3]})"
        "$race_act" -e "${rows[i + 4]}" "${args[@]}" >"$scratch/act" 2>&1 &
        act=$!
        for _ in {1..200}; do [[ -s $scratch/act ]] && break; sleep 0.01; done
        [[ $(head -n 1 "$scratch/act") == ready ]] || fail "the racing helper failed: $(cat "$scratch/act")"
        run_tolvane $scan "$upload"
        wait "$act" || fail "the racing helper failed: $(cat "$scratch/act")"
        vouched=yes
        [[ -n $scan || ${rows[i + 3]} != append* ]] || vouched=no
        check_invariants "$before_outside" "$before_b" "$contents" "$vouched"
        line="${rows[i]}${scan:+ -s}${launcher:+ without Landlock}: $(tail -n 1 "$scratch/act")"
        line+="; exit $status: ${messages%%:*}"
        outcomes[$line]=$((${outcomes[$line]:-0} + 1))
      done
    done
  done
  for line in "${!outcomes[@]}"; do echo "race table: ${outcomes[$line]}x $line" >&2; done
}

run_scenarios
finish_scenarios
