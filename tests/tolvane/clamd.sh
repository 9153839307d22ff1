#!/usr/bin/env bash
# The clamd client (clamd.h, driven by tolvane_clamd_probe) against the real clamd of Debian's
# clamav-daemon, started by the test on a socket of its own with a signature database the test
# writes, in a private network namespace (its loopback only, so the ports are the test's):
# FILDES and INSTREAM, clean and infected; a first TCP address dead; a file over clamd's size
# limit reported as a limit; a root-only file handed to a clamd that runs as clamav; clamd
# stopped, killed in mid-scan, and a socket whose reply never comes.
# Usage: clamd.sh TOLVANE PROBE HELPER
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/clamd_lib.sh"
clamd_require
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
if [[ ${CLAMD_TEST_NETWORK:-} != "$BASHPID" ]]; then
  CLAMD_TEST_NETWORK=$BASHPID exec unshare --net bash "$0" "$@"
fi
ip link set lo up || fail "cannot bring up the loopback of the private network namespace"
source "$(dirname "$0")/lib.sh"
probe=$2
clamd_helper=$3
clamd_port=3310
dead_port=3311
signature="this upload carries the clamd test signature"

# clamd started afresh with the test's signature, and a clean and an infected file.
start_clamd() {
  clamd_setup /home/clamd
  clamd_body_signature Tolvane.Test.Body '*' "$signature"
  clamd_start "TCPSocket $clamd_port" "TCPAddr 127.0.0.1" "$@"
  make_file "$scratch/clean.txt" 600 "nothing to see here, only words"
  make_file "$scratch/infected.txt" 600 "a line before; $signature; and one after"
}

# probe SETTING FILE [REPLY_MS]: its output and exit status, as "OUTPUT (status N)".
probe() {
  local out status=0
  out=$("$probe" "$@" 2>&1) || status=$?
  printf '%s (status %s)' "$out" "$status"
}

scenario_fildes_and_instream() {
  start_clamd
  local tcp=tcp:127.0.0.1:$clamd_port
  expect_same "FILDES, clean" "clean $clamd_socket (status 0)" \
    "$(probe "$clamd_socket" "$scratch/clean.txt")"
  expect_same "FILDES, infected" \
    "found $clamd_socket Tolvane.Test.Body.UNOFFICIAL (status 1)" \
    "$(probe "$clamd_socket" "$scratch/infected.txt")"
  expect_same "INSTREAM, clean" "clean $tcp (status 0)" "$(probe "$tcp" "$scratch/clean.txt")"
  expect_same "INSTREAM, infected, the first address dead" "\
unreached tcp:127.0.0.1:$dead_port: connection refused
found $tcp Tolvane.Test.Body.UNOFFICIAL (status 1)" \
    "$(probe "tcp:127.0.0.1:$dead_port,$tcp" "$scratch/infected.txt")"
  # Over StreamMaxLength clamd stops reading and says so.
  clamd_stop
  start_clamd "StreamMaxLength 1M"
  head -c $((2 << 20)) /dev/zero >"$scratch/two-mib"
  expect_same "INSTREAM over StreamMaxLength" \
    "failed: clamd $tcp: INSTREAM size limit exceeded. (status 3)" \
    "$(probe "$tcp" "$scratch/two-mib")"
  clamd_stop
}

# clamd cannot scan a file over 2 GiB: with AlertExceedsMax it says so rather than "OK".
scenario_file_over_the_size_limit() {
  start_clamd
  printf '%s' "$signature" >"$scratch/huge"
  truncate -s 2147483648 "$scratch/huge"
  expect_same "FILDES, 2 GiB" "limit $clamd_socket MaxFileSize (status 2)" \
    "$(probe "$clamd_socket" "$scratch/huge")"
  clamd_stop
}

# clamd, running as clamav, scans a file only root may read through the descriptor it is given,
# though it could not open the file itself.
scenario_root_only_file_to_clamd_as_clamav() {
  if in_user_namespace || ! id clamav >/dev/null 2>&1; then
    skip_check "clamd as clamav needs root and the account clamav (Debian package clamav-base)"
    return
  fi
  clamd_user=clamav start_clamd
  make_file "$scratch/root-only.txt" 600 "root's"
  expect_same "clamav cannot open root's 0600 file" "denied" \
    "$(setpriv --reuid=clamav --regid=clamav --clear-groups cat "$scratch/root-only.txt" \
      2>/dev/null || echo denied)"
  local mode
  for mode in 600 644; do
    make_file "$scratch/root-$mode.txt" "$mode" "root's, with $signature inside"
    expect_same "FILDES of root's $mode file to clamd as clamav" \
      "found $clamd_socket Tolvane.Test.Body.UNOFFICIAL (status 1)" \
      "$(probe "$clamd_socket" "$scratch/root-$mode.txt")"
  done
  clamd_stop
}

scenario_clamd_stopped() {
  start_clamd
  clamd_stop
  # clamd removes its socket as it ends.
  expect_same "a stopped clamd's socket" \
    "failed: clamd $clamd_socket: no such file or directory (status 3)" \
    "$(probe "$clamd_socket" "$scratch/clean.txt")"
  expect_same "a stopped clamd's port" \
    "failed: clamd tcp:127.0.0.1:$clamd_port: connection refused (status 3)" \
    "$(probe "tcp:127.0.0.1:$clamd_port" "$scratch/clean.txt")"
}

# A scan of a large file, and clamd killed once it holds the file open.
scenario_clamd_killed_mid_scan() {
  start_clamd
  truncate -s 2000M "$scratch/large"
  probe "$clamd_socket" "$scratch/large" >"$scratch/verdict" &
  local prober=$! deadline=$((SECONDS + 60))
  until clamd_holds "$scratch/large"; do
    if ((SECONDS >= deadline)) || ! kill -0 "$prober" 2>/dev/null; then
      check_failed "clamd was never seen scanning the file: $(cat "$scratch/verdict")"
      break
    fi
    sleep 0.01
  done
  clamd_kill
  wait "$prober" || true
  # clamd had read all of the request (the descriptor came with its last byte): it just closes.
  expect_same "clamd killed in mid-scan" \
    "failed: clamd $clamd_socket: connection closed before a reply (status 3)" \
    "$(cat "$scratch/verdict")"
}

scenario_reply_never_comes() {
  "$clamd_helper" silent "$scratch/silent.ctl" >"$scratch/silent.out" &
  local silent=$! deadline=$((SECONDS + 30))
  until [[ -s $scratch/silent.out ]]; do
    ((SECONDS < deadline)) || fail "the silent socket never listened"
    sleep 0.01
  done
  make_file "$scratch/clean.txt" 600 "nothing to see"
  local started=$SECONDS
  expect_same "a socket that never replies" \
    "failed: clamd $scratch/silent.ctl: timed out waiting for a reply (status 3)" \
    "$(probe "$scratch/silent.ctl" "$scratch/clean.txt" 1500)"
  ((SECONDS - started < 30)) ||
    check_failed "the reply timeout of 1.5 s took $((SECONDS - started)) s"
  kill "$silent"
  wait "$silent" || true
}

run_scenarios
finish_scenarios
