#!/usr/bin/env bash
# tolvane with the real ClamAV scanner and a signature database of the test's own, bound over
# /var/lib/clamav in the private namespace: a clean upload passes and is moved; an upload that
# matches the signature stops the run with the scanner's status and ends up in the quarantine,
# although the scanner runs confined to the upload; a folder is scanned whole (--recursive).
# Usage: clamav.sh TOLVANE
source "$(dirname "$0")/../lib/common.sh"
[[ -x /usr/bin/clamscan ]] || skip "no /usr/bin/clamscan (Debian package clamav)"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1

# An MD5 signature ("hash:size:name") for the given file, the only one in the database.
signature_database_for() {
  mkdir -p /home/signatures
  printf '%s:%s:Tolvane.Test.Signature\n' "$(md5sum <"$1" | cut -d' ' -f1)" \
    "$(stat -c %s "$1")" >/home/signatures/test.hdb
  mount --bind /home/signatures /var/lib/clamav
}

scenario_clean_passes_infected_quarantined() {
  rm -rf "$quarantine"
  make_file "$incoming/bad/payload.bin" 600 "this upload carries the test signature"
  make_file "$incoming/clean/Café.txt" 600 "nothing to see"
  signature_database_for "$incoming/bad/payload.bin"
  run_tolvane -s "$incoming/clean/Café.txt" "$incoming/bad/payload.bin"
  umount /var/lib/clamav
  expect_run 1 "\
$incoming/clean/Café.txt moved to $watchfolder/clean/Cafe.txt
exit status 1"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/bad
drwxr-xr-x incoming/clean
drwxrwxr-x quarantine
-rw-r--r-- quarantine/payload.bin: this upload carries the test signature
drwx------ staging
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/clean
-rw-r--r-- watchfolder/clean/Cafe.txt: nothing to see" "$(tree_of "$storage")"
}

# The quarantine on a file system of its own: the confined scanner copies the infected upload
# there and removes it from the upload's folder.
scenario_quarantine_on_another_file_system() {
  mount -t tmpfs -o mode=700 other-fs "$quarantine"
  make_file "$incoming/a/payload.bin" 600 "this upload carries the test signature"
  signature_database_for "$incoming/a/payload.bin"
  run_tolvane -s "$incoming/a/payload.bin"
  umount /var/lib/clamav
  expect_run 1 "exit status 1"
  expect_same "quarantine" "this upload carries the test signature" \
    "$(cat "$quarantine/payload.bin" 2>&1)"
  expect_same "incoming" "drwxr-xr-x a" "$(tree_of "$incoming")"
  expect_same "staging" "" "$(staging_leftovers)"
  umount "$quarantine"
}

# A folder moves whole once the scanner has read all of it; one holding an infected file stops
# the run, that file goes to the quarantine and the rest, claimed, goes back where it was.
scenario_folder_scanned_whole() {
  chmod 700 "$quarantine"
  make_file "$incoming/bad album/sub/payload.bin" 600 "this upload carries the test signature"
  make_file "$incoming/bad album/ok.txt" 600 "fine"
  make_file "$incoming/album/cd 1/track.flac" 600 "music"
  make_file "$incoming/album/cover.jpg" 600 "picture"
  signature_database_for "$incoming/bad album/sub/payload.bin"
  run_tolvane -s "$incoming/album" "$incoming/bad album"
  umount /var/lib/clamav
  expect_run 1 "\
$incoming/album moved to $watchfolder/album
exit status 1"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/bad album
-rw-r--r-- incoming/bad album/ok.txt: fine
drwxr-xr-x incoming/bad album/sub
drwx------ quarantine
-rw-r--r-- quarantine/payload.bin: this upload carries the test signature
drwx------ staging
drwxr-xr-x watchfolder
drwxr-xr-x watchfolder/album
drwxr-xr-x watchfolder/album/cd 1
-rw-r--r-- watchfolder/album/cd 1/track.flac: music
-rw-r--r-- watchfolder/album/cover.jpg: picture" "$(tree_of "$storage")"
}

run_scenarios
finish_scenarios
