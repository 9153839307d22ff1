#!/usr/bin/env bash
# tolvane with the real ClamAV scanner and a signature database of the test's own, bound over
# /var/lib/clamav in the private namespace: a clean upload passes and is moved; an upload that
# matches the signature stops the run with the scanner's status and ends up in the quarantine.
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
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/clean
-rw-r--r-- watchfolder/clean/Cafe.txt: nothing to see" "$(tree_of "$storage")"
}

run_scenarios
finish_scenarios
