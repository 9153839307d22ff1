#!/usr/bin/env bash
# How tolvane starts the virus scanner and reads its outcome, with stand-ins bound over
# /usr/bin/clamscan for one run each (a nested namespace): the argument vector, the streams,
# environment and working directory, the order against the mode change and the quarantine
# folder, and every way the scanner can end. Usage: scanner.sh TOLVANE SCANNER_PROBE
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1
probe=$2

# with_scanner FILE: the next run_tolvane sees FILE as /usr/bin/clamscan.
with_scanner() {
  launcher=(in_nested_namespace "mount --bind '$1' /usr/bin/clamscan")
}

scanner_record() {
  local path
  printf 'argv[0]=/usr/bin/clamscan\n'
  printf 'argv[%d]=%s\n' 1 --quiet 2 --infected 3 --recursive \
    4 --move=/home/ftp/storage/quarantine 5 --max-scantime=600000 6 --max-filesize=4000M \
    7 --max-scansize=4000M 8 --max-files=200 9 --max-recursion=6 10 --max-dir-recursion=6
  for path; do
    printf '%s\n' "argv[11]=$path" "fd0=/dev/null readable" "fd1=/dev/null writable" \
      "fd2=/dev/null writable" "cwd=$scratch/cwd" "mode=0644" "quarantine=folder"
  done
}

# The scanner runs once per path, after the mode change and the quarantine folder, with the
# fixed arguments, the null device for its streams, and tolvane's environment and folder.
scenario_scanner_started_per_path() {
  rm -rf "$quarantine"
  make_file "$incoming/ab/Été 1.mov" 4755 "movie"
  make_file "$incoming/ab/two" 600 "2"
  mkdir "$scratch/cwd"
  with_scanner "$probe"
  cd "$scratch/cwd"
  SCANNER_PROBE_RECORD=$scanner_tmp/record run_tolvane --scan-virus "$incoming/ab/Été 1.mov" \
    "$incoming/ab/two"
  cd /
  expect_run 0 "\
$incoming/ab/Été 1.mov moved to $watchfolder/ab/Ete_1.mov
$incoming/ab/two moved to $watchfolder/ab/two"
  expect_same "what the scanner saw" \
    "$(scanner_record "$incoming/ab/Été 1.mov")"$'\n'"$(scanner_record "$incoming/ab/two")" \
    "$(cat "$scanner_tmp/record" 2>&1)"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/ab
drwxrwxr-x quarantine
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/ab
-rw-r--r-- watchfolder/ab/Ete_1.mov: movie
-rw-r--r-- watchfolder/ab/two: 2" "$(tree_of "$storage")"
}

scenario_no_scan_without_option() {
  rm -rf "$quarantine"
  make_file "$incoming/f" 600 "f"
  with_scanner "$probe"
  SCANNER_PROBE_RECORD=$scanner_tmp/record run_tolvane "$incoming/f"
  expect_run 0 "$incoming/f moved to $watchfolder/f"
  [[ ! -e $scanner_tmp/record ]] || check_failed "the scanner was started without -s"
  [[ ! -e $quarantine ]] || check_failed "the quarantine folder was made without -s"
}

# Every outcome but exit status 0 ends the run: the mode was changed and the quarantine folder
# made before, the upload stays where it is.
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
drwxr-xr-x watchfolder" "$(tree_of "$storage")"
  done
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
