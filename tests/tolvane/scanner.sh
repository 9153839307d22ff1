#!/usr/bin/env bash
# How tolvane starts the virus scanner and reads its outcome, with stand-ins bound over
# /usr/bin/clamscan for one run each (a nested namespace): the argument vector with the staged
# upload, the streams, environment and working directory, the order against the claim and the
# quarantine folder, the staging folder, the scanner's confinement, and every way the scanner
# can end. Usage: scanner.sh TOLVANE SCANNER_PROBE WITHOUT_LANDLOCK
source "$(dirname "$0")/../lib/common.sh"
# The stand-in scanner is bound over the real one, which must be there to be bound over.
[[ -e /usr/bin/clamscan ]] || skip "no /usr/bin/clamscan to bind the stand-in scanner over (Debian package clamav)"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1
probe=$2
without_landlock=$3

# with_scanner FILE: the next run_tolvane sees FILE as /usr/bin/clamscan.
with_scanner() {
  launcher=(in_nested_namespace "mount --bind '$1' /usr/bin/clamscan")
}

# What the stand-in scanner records for one staged path: PARENT is the process id of the
# program that started it, STAGED the path it was given, then its mode, owner, link count and
# contents as the scanner saw them.
scanner_record() {
  local parent=$1 staged=$2
  shift 2
  printf 'argv[0]=/usr/bin/clamscan\n'
  printf 'argv[%d]=%s\n' 1 --quiet 2 --infected 3 --recursive \
    4 --move=/home/ftp/storage/quarantine 5 --max-scantime=600000 6 --max-filesize=4000M \
    7 --max-scansize=4000M 8 --max-files=200 9 --max-recursion=6 10 --max-dir-recursion=6
  printf '%s\n' "argv[11]=$staged" "fd0=/dev/null readable" "fd1=/dev/null writable" \
    "fd2=/dev/null writable" "cwd=$scratch/cwd" "parent=$parent" "$@" "quarantine=folder"
}

# The process ids of the programs that started the stand-in scanner, one per scan.
scanner_parents() {
  sed -n 's/^parent=//p' "$scanner_tmp/record" 2>/dev/null
}

# The scanner runs once per path, after the claim and the quarantine folder, with the fixed
# arguments and the upload's path in the run's own folder of the staging folder (made, mode 0700,
# where missing), the null device for its streams, and tolvane's environment and folder. A file
# waits there as a second name of the claimed upload; a folder is moved there whole.
scenario_scanner_started_per_path() {
  rm -rf "$quarantine"
  make_file "$incoming/ab/Été 1.mov" 4755 "movie"
  make_file "$incoming/ab/two" 600 "2"
  make_file "$incoming/ab/album/cd/t.flac" 600 "t"
  chmod 700 "$incoming/ab/album"
  mkdir "$scratch/cwd"
  with_scanner "$probe"
  cd "$scratch/cwd"
  SCANNER_PROBE_RECORD=$scanner_tmp/record run_tolvane --scan-virus "$incoming/ab/Été 1.mov" \
    "$incoming/ab/two" "$incoming/ab/album"
  cd /
  expect_run 0 "\
$incoming/ab/Été 1.mov moved to $watchfolder/ab/Ete_1.mov
$incoming/ab/two moved to $watchfolder/ab/two
$incoming/ab/album moved to $watchfolder/ab/album"
  local parent
  parent=$(scanner_parents | head -n 1)
  expect_same "one run folder for the whole run" "$parent $parent $parent" \
    "$(scanner_parents | paste -sd ' ')"
  expect_same "what the scanner saw" \
    "$(scanner_record "$parent" "$staging/run-$parent-0/Été 1.mov" mode=0644 owner=0 links=2 \
      "contents=movie|")
$(scanner_record "$parent" "$staging/run-$parent-0/two" mode=0644 owner=0 links=2 "contents=2|")
$(scanner_record "$parent" "$staging/run-$parent-0/album" mode=0755 owner=0 links=3 \
      'contents=(folder)')" "$(cat "$scanner_tmp/record" 2>&1)"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/ab
drwxrwxr-x quarantine
drwx------ staging
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/ab
-rw-r--r-- watchfolder/ab/Ete_1.mov: movie
drwxr-xr-x watchfolder/ab/album
drwxr-xr-x watchfolder/ab/album/cd
-rw-r--r-- watchfolder/ab/album/cd/t.flac: t
-rw-r--r-- watchfolder/ab/two: 2" "$(tree_of "$storage")"
  expect_same "the filed file's links" 1 "$(stat -c %h "$watchfolder/ab/two")"
}

scenario_no_scan_without_option() {
  rm -rf "$quarantine"
  make_file "$incoming/f" 600 "f"
  with_scanner "$probe"
  SCANNER_PROBE_RECORD=$scanner_tmp/record run_tolvane "$incoming/f"
  expect_run 0 "$incoming/f moved to $watchfolder/f"
  [[ ! -e $scanner_tmp/record ]] || check_failed "the scanner was started without -s"
  [[ ! -e $quarantine ]] || check_failed "the quarantine folder was made without -s"
  [[ ! -e $staging ]] || check_failed "the staging folder was made for a file without -s"
}

# Every outcome but exit status 0 ends the run: the upload was claimed and the quarantine folder
# made before; the upload's staged name goes again, the upload stays where it is.
scenario_scanner_failures() {
  local core_dir=$scratch/core
  printf '#!/bin/sh\nkill -KILL $$\n' >"$scratch/killed"
  printf '#!/bin/sh\nkill -TERM $$\n' >"$scratch/terminated"
  printf '#!/bin/sh\nulimit -c unlimited\ncd %s\nkill -SEGV $$\n' "$core_dir" >"$scratch/crash"
  chmod 755 "$scratch/killed" "$scratch/terminated" "$scratch/crash"
  printf '#!/bin/sh\nexit 0\n' >"$scratch/not-executable"
  chmod 644 "$scratch/not-executable"
  local -a cases=(
    "mount --bind '$probe' /usr/bin/clamscan" "exit status 3"
    "mount --bind '$scratch/killed' /usr/bin/clamscan" "signal: killed"
    "mount --bind '$scratch/terminated' /usr/bin/clamscan" "signal: terminated"
    "mount --bind '$scratch/crash' /usr/bin/clamscan" "signal: segmentation fault"
    "mount --bind '$scratch/not-executable' /usr/bin/clamscan"
    "fork/exec /usr/bin/clamscan: permission denied"
    "mount -t tmpfs no-scanner /usr/bin" "fork/exec /usr/bin/clamscan: no such file or directory"
  )
  local i expected
  for ((i = 0; i < ${#cases[@]}; i += 2)); do
    scenario="scanner outcome ${cases[i + 1]}"
    rm -rf "$quarantine" "$core_dir" "$scanner_tmp/record"
    mkdir "$core_dir"
    make_file "$incoming/v.txt" 600 "v"
    launcher=(in_nested_namespace "${cases[i]}")
    SCANNER_PROBE_RECORD=$scanner_tmp/record SCANNER_PROBE_EXIT=3 run_tolvane -s "$incoming/v.txt"
    launcher=()
    expected=${cases[i + 1]}
    # The system writes a core only where its settings allow; the report must say whether it did.
    [[ -z $(ls -A "$core_dir") ]] || expected+=" (core dumped)"
    expect_run 1 "$expected"
    expect_same "tree" "\
drwxr-xr-x incoming
-rw-r--r-- incoming/v.txt: v
drwxrwxr-x quarantine
drwx------ staging
drwxr-xr-x watchfolder" "$(tree_of "$storage")"
    expect_same "the upload's links" 1 "$(stat -c %h "$incoming/v.txt")"
  done
}

# A folder upload the scanner fails on is put back under its name, claimed.
scenario_folder_put_back_after_scanner_failure() {
  make_file "$incoming/a/album/cd/t.flac" 600 "t"
  chmod 700 "$incoming/a/album"
  with_scanner "$probe"
  SCANNER_PROBE_RECORD=$scanner_tmp/record SCANNER_PROBE_EXIT=2 run_tolvane -s "$incoming/a/album"
  expect_run 1 "exit status 2"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/a
drwxr-xr-x incoming/a/album
drwxr-xr-x incoming/a/album/cd
-rw-r--r-- incoming/a/album/cd/t.flac: t
drwxr-xr-x quarantine
drwx------ staging
drwxr-xr-x watchfolder" "$(tree_of "$storage")"
}

# Status 1 is the scanner's "infected": when it took the staged file into the quarantine, the
# upload's incoming name goes too, so that only the quarantined file is left; when it could not,
# the upload stays in the incoming tree.
scenario_infected_upload_leaves_incoming() {
  make_file "$incoming/a/v.txt" 600 "v"
  with_scanner "$probe"
  SCANNER_PROBE_RECORD=$scanner_tmp/record SCANNER_PROBE_MOVE=1 run_tolvane -s "$incoming/a/v.txt"
  expect_run 1 "exit status 1"
  expect_same "moved by the scanner" "moved=yes" "$(grep '^moved=' "$scanner_tmp/record")"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/a
drwxr-xr-x quarantine
-rw-r--r-- quarantine/v.txt: v
drwx------ staging
drwxr-xr-x watchfolder" "$(tree_of "$storage")"
  expect_same "the quarantined file's links" 1 "$(stat -c %h "$quarantine/v.txt")"
  fresh_trees
  make_file "$incoming/a/v.txt" 600 "v"
  with_scanner "$probe"
  SCANNER_PROBE_RECORD=$scanner_tmp/record SCANNER_PROBE_EXIT=1 run_tolvane -s "$incoming/a/v.txt"
  expect_run 1 "exit status 1"
  expect_same "left in incoming" "-rw-r--r-- v.txt: v 1" \
    "$(tree_of "$incoming/a") $(stat -c %h "$incoming/a/v.txt")"
  expect_same "staging" "" "$(staging_leftovers)"
}

# The staging folder must be the program's own and closed to everyone else: anything else there
# refuses a scan before the scanner starts, the claimed upload left where it was.
scenario_staging_folder_not_private() {
  local -a cases=(
    "install -d -m 700 $scratch/real && ln -s $scratch/real $staging"
    "echo in the way >$staging && chmod 600 $staging"
    "install -d -m 750 $staging"
    "install -d -m 701 $staging"
    "install -d -m 710 $staging"
  )
  if ids_mapped "$uploader"; then
    cases+=("install -d -m 700 -o $uploader -g $uploader $staging")
  else
    skip_check "staging_folder_not_private: uid $uploader is not mapped here"
  fi
  local setup
  for setup in "${cases[@]}"; do
    scenario="staging folder: $setup"
    fresh_trees
    eval "$setup"
    make_file "$incoming/a/f" 600 "f"
    with_scanner "$probe"
    SCANNER_PROBE_RECORD=$scanner_tmp/record run_tolvane -s "$incoming/a/f"
    expect_run 1 "staging folder not private: $staging"
    [[ ! -e $scanner_tmp/record ]] || check_failed "the scanner was started"
    expect_same "the upload" "-rw-r--r-- f: f 1" "$(tree_of "$incoming/a") $(stat -c %h "$incoming/a/f")"
  done
}

# Where the kernel has Landlock, the scanner may read only the upload (and the system's files)
# and make files only beside the staged upload, in the quarantine and in its TMPDIR: it can
# neither read nor make anything elsewhere, outside the storage or in the incoming tree. Hidden
# from Landlock, the same scanner may do all of it: what stops it is the confinement.
scenario_scanner_confined() {
  local abi
  abi=$(python3 -c 'import ctypes; print(ctypes.CDLL(None).syscall(444, None, 0, 1))')
  if ((abi < 1)); then
    skip_check "scanner_confined: this kernel has no Landlock (or it is not enabled)"
    return 0
  fi
  make_file "$incoming/a/f" 600 "f"
  make_file "$incoming/b/r" 600 "b's upload"
  make_file "$outside/secret" 600 "secret"
  local tries="read:$outside/secret read:$incoming/b/r create:$incoming/a/new create:$outside/new"
  tries+=" create:@/made create:$quarantine/made create:$scanner_tmp/made"
  local -a hidden=("" "$without_landlock")
  local i outcome expected
  for i in 0 1; do
    scenario="scanner_confined${hidden[i]:+, hidden from Landlock}"
    rm -f "$scanner_tmp/record"
    launcher=(in_nested_namespace "mount --bind '$probe' /usr/bin/clamscan" ${hidden[i]:+"${hidden[i]}"})
    SCANNER_PROBE_RECORD=$scanner_tmp/record SCANNER_PROBE_TRY=$tries SCANNER_PROBE_EXIT=5 \
      run_tolvane -s "$incoming/a/f"
    launcher=()
    expect_run 1 "exit status 5"
    outcome="Permission denied"
    [[ -z ${hidden[i]} ]] || outcome=allowed
    expected="\
try read $outside/secret: $outcome
try read $incoming/b/r: $outcome
try create $incoming/a/new: $outcome
try create $outside/new: $outcome
try create @/made: allowed
try create $quarantine/made: allowed
try create $scanner_tmp/made: allowed"
    expect_same "what the scanner could do" "$expected" "$(grep '^try ' "$scanner_tmp/record" 2>&1)"
    expect_same "contents read" "contents=f|" "$(grep '^contents=' "$scanner_tmp/record" 2>&1)"
  done
}

# The staging folder and what is in it are the program's own, never an upload, however spelt.
scenario_paths_into_staging_refused() {
  install -d -m 700 "$staging"
  make_file "$staging/f" 600 "the program's"
  chmod 700 "$staging"
  local path scan
  for path in "$staging" "$staging/f" "$storage/./staging//f" "$incoming/../staging/f"; do
    for scan in "" -s; do
      with_scanner "$probe"
      SCANNER_PROBE_RECORD=$scanner_tmp/record run_tolvane $scan "$path"
      scenario="paths_into_staging_refused: ${scan:+-s }$path"
      expect_run 1 "file not in base dir (/home/ftp/storage): $path"
    done
  done
  [[ ! -e $scanner_tmp/record ]] || check_failed "the scanner was started"
  expect_same "staging" "-rw------- f: the program's" "$(tree_of "$staging")"
  expect_same "staging's mode" 700 "$(stat -c %a "$staging")"
}

scenario_quarantine_cannot_be_made() {
  rm -rf "$quarantine"
  make_file "$quarantine" 600 "in the way"
  make_file "$incoming/f" 600 "f"
  with_scanner "$probe"
  SCANNER_PROBE_RECORD=$scanner_tmp/record run_tolvane -s "$incoming/f"
  expect_same "exit status" 1 "$status"
  expect_match "log message" "^mkdir $quarantine: (not a directory|file exists)$" "$messages"
  [[ ! -e $scanner_tmp/record ]] || check_failed "the scanner was started without a quarantine"
  expect_same "incoming" "-rw-r--r-- f: f" "$(tree_of "$incoming")"
}

run_scenarios
finish_scenarios
