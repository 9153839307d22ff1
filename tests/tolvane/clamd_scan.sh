#!/usr/bin/env bash
# tolvane -s through the real clamd (TOLVANE_CLAMD), started by the test on a socket and a port of
# its own with a signature database the test writes, in a private network namespace: a clean
# upload filed; an infected one moved into the quarantine by tolvane itself, under its own name
# (made unique when taken), with the signature in the log; a folder upload, file by file; a limit
# of clamd's reported as such, the upload left; clamd stopped; clamd killed before its reply; a
# socket whose reply never comes; over TCP with the first address dead; a TCP peer that answers OK
# before the end of the stream; an infected upload whose quarantine name is taken, at the length
# limit of a name; and a folder of the upload's
# path exchanged with a link to outside once clamd has the upload, which no longer matters:
# nothing looks the path up.
# Usage: clamd_scan.sh TOLVANE HELPER RACE_ACT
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
tolvane=$1
clamd_helper=$2
race_act=$3
clamd_port=3310
dead_port=3311
signature="this upload carries the clamd test signature"
found=Tolvane.Test.Body.UNOFFICIAL

# clamd's own folders change as it works: they are no outside a planted link could reach.
private_home_prune+=(-o -path /home/clamd -o -path /home/clamd2)

# One clamd for the scenarios that need no other, started once: loading takes a while.
clamd_setup /home/clamd
clamd_body_signature Tolvane.Test.Body '*' "$signature"
clamd_start "TCPSocket $clamd_port" "TCPAddr 127.0.0.1" "MaxFiles 5"

# exchange A B: the two names swapped in one step (renameat2 RENAME_EXCHANGE).
exchange() {
  python3 -c 'import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
sys.exit(libc.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 2) != 0)' "$1" "$2"
}

# run_clamd SETTING ARGS...: tolvane with TOLVANE_CLAMD=SETTING.
run_clamd() {
  local setting=$1
  shift
  TOLVANE_CLAMD=$setting run_tolvane "$@"
}

scenario_clean_and_infected() {
  make_file "$incoming/a/Été 1.txt" 600 "nothing to see here"
  make_file "$incoming/a/bad.txt" 600 "before; $signature; after"
  make_file "$quarantine/bad.txt" 600 "an earlier find"
  run_clamd "$clamd_socket" -s "$incoming/a/Été 1.txt" "$incoming/a/bad.txt"
  expect_run 1 "\
$incoming/a/Été 1.txt moved to $watchfolder/a/Ete_1.txt
infected ($found): $incoming/a/bad.txt"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/a
drwxr-xr-x quarantine
-rw-r--r-- quarantine/bad-2.txt: before; $signature; after
-rw------- quarantine/bad.txt: an earlier find
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/a
-rw-r--r-- watchfolder/a/Ete_1.txt: nothing to see here" "$(tree_of "$storage")"
}

# Every file of a folder, each through a descriptor of its own; one infected file puts the whole
# folder into the quarantine.
scenario_folder_upload() {
  make_file "$incoming/a/album/cd 1/track" 600 "music"
  make_file "$incoming/a/album/cover" 600 "picture"
  make_file "$incoming/a/bad album/deep/er/payload" 600 "$signature"
  make_file "$incoming/a/bad album/ok" 600 "fine"
  run_clamd "$clamd_socket" -s "$incoming/a/album" "$incoming/a/bad album"
  expect_run 1 "\
$incoming/a/album moved to $watchfolder/a/album
infected ($found): $incoming/a/bad album"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/a
drwxr-xr-x quarantine
drwxr-xr-x quarantine/bad album
drwxr-xr-x quarantine/bad album/deep
drwxr-xr-x quarantine/bad album/deep/er
-rw-r--r-- quarantine/bad album/deep/er/payload: $signature
-rw-r--r-- quarantine/bad album/ok: fine
drwx------ staging
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/a
drwxr-xr-x watchfolder/a/album
drwxr-xr-x watchfolder/a/album/cd 1
-rw-r--r-- watchfolder/a/album/cd 1/track: music
-rw-r--r-- watchfolder/a/album/cover: picture" "$(tree_of "$storage")"
}

# An archive of more members than clamd may open is no virus, and not clean either.
scenario_limit_exceeded() {
  mkdir -p "$incoming/a"
  python3 - "$incoming/a/many.zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(8):
        z.writestr("member-%d.txt" % i, "member %d\n" % i)
EOF
  chmod 600 "$incoming/a/many.zip"
  run_clamd "$clamd_socket" -s "$incoming/a/many.zip"
  expect_run 1 "scan limit exceeded (MaxFiles): $incoming/a/many.zip"
  expect_same "left where it was" "-rw-r--r-- a/many.zip" "$(tree_of "$incoming" | cut -d: -f1 |
    grep many)"
  expect_same "nothing filed" "" "$(tree_of "$watchfolder")"
}

scenario_tcp_with_the_first_address_dead() {
  make_file "$incoming/a/clean" 600 "clean"
  make_file "$incoming/a/bad" 600 "$signature"
  run_clamd "tcp:127.0.0.1:$dead_port,tcp:127.0.0.1:$clamd_port" -s "$incoming/a/clean" \
    "$incoming/a/bad"
  expect_run 1 "\
clamd tcp:127.0.0.1:$dead_port: connection refused; tried the next
$incoming/a/clean moved to $watchfolder/a/clean
clamd tcp:127.0.0.1:$dead_port: connection refused; tried the next
infected ($found): $incoming/a/bad"
  expect_same "quarantined" "$signature" "$(cat "$quarantine/bad")"
}

scenario_bad_setting_refused_before_anything() {
  make_file "$incoming/a/x" 600 "x"
  run_clamd "clamd.ctl" -s "$incoming/a/x"
  expect_match "log" '^TOLVANE_CLAMD: .+' "$messages"
  expect_same "exit status" 1 "$status"
  expect_same "untouched" "-rw------- a/x: x" "$(tree_of "$incoming" | grep 'a/x')"
}

# A folder of the upload's path exchanged with a link to outside once clamd has been handed the
# upload (tolvane held by ptrace at the return of the sendmsg that passed its descriptor), before
# the verdict is read: what is filed is the upload, and nothing outside is read, moved or changed.
scenario_path_exchanged_while_clamd_scans() {
  make_file "$outside/d/up.bin" 600 "outside's, with $signature"
  make_file "$incoming/a/d/up.bin" 600 ""
  head -c 4M /dev/urandom >"$incoming/a/d/up.bin"
  local digest before
  digest=$(md5sum <"$incoming/a/d/up.bin")
  ln -s "$outside/d" "$incoming/a/link"
  before=$(outside_state)
  launcher=("$race_act" -o "$scratch/act" syscall:sendmsg:exit
    exchange "$incoming/a/d" "$incoming/a/link" --)
  run_clamd "$clamd_socket" -s "$incoming/a/d/up.bin"
  launcher=()
  expect_same "the exchange, once clamd had the upload" \
    "acted at the return of sendmsg: done" "$(<"$scratch/act")"
  expect_run 0 "$incoming/a/d/up.bin moved to $watchfolder/a/d/up.bin"
  exchange "$incoming/a/d" "$incoming/a/link"
  expect_same "what was filed" "$digest" "$(md5sum <"$watchfolder/a/d/up.bin")"
  expect_same "outside" "$before" "$(outside_state)"
}

# Each on its own clamd, which the scenario stops or kills.
scenario_clamd_stopped() {
  make_file "$incoming/a/x" 600 "x"
  run_clamd "$scratch/gone.ctl" -s "$incoming/a/x"
  expect_run 1 "clamd $scratch/gone.ctl: no such file or directory"
  expect_same "left where it was" "-rw-r--r-- a/x: x" "$(tree_of "$incoming" | grep 'a/x')"
}

scenario_clamd_killed_before_its_reply() {
  local second=/home/clamd2 first_dir=$clamd_dir first_socket=$clamd_socket first_pid=$clamd_pid
  clamd_pid=""
  clamd_setup "$second"
  clamd_body_signature Tolvane.Test.Body '*' "$signature"
  clamd_start
  mkdir -p "$incoming/a"
  head -c 4M /dev/urandom >"$incoming/a/large"
  launcher=("$race_act" -o "$scratch/act" syscall:sendmsg:exit shell "kill -KILL $clamd_pid" --)
  run_clamd "$clamd_socket" -s "$incoming/a/large"
  launcher=()
  clamd_kill
  expect_same "clamd killed once it had the upload" \
    "acted at the return of sendmsg: exit status 0" "$(<"$scratch/act")"
  # A clamd killed before it read the request leaves it unread, and the kernel then resets the
  # connection instead of closing it: either way clamd went before its reply.
  local reason="connection closed before a reply"
  [[ $messages != *": receive: connection reset by peer" ]] ||
    reason="receive: connection reset by peer"
  expect_run 1 "clamd $second/run/clamd.ctl: $reason"
  expect_same "left where it was" "-rw-r--r--" "$(stat -c %A "$incoming/a/large")"
  clamd_dir=$first_dir clamd_socket=$first_socket clamd_pid=$first_pid
}

# A TCP peer that reads the command, answers "stream: OK" at once and reads no more (no clamd
# answers OK before the end of the stream): an 8 MiB upload is not filed on a verdict on part of
# it.
scenario_ok_before_the_end_of_the_stream() {
  mkdir -p "$incoming/a"
  head -c 8M /dev/urandom >"$incoming/a/large"
  python3 -c 'import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(1)
print("listening", flush=True)
connection, _ = server.accept()
connection.recv(10)
connection.sendall(b"stream: OK\0")
time.sleep(30)' "$dead_port" >"$scratch/early.out" &
  local peer=$! deadline=$((SECONDS + 30))
  until [[ -s $scratch/early.out ]]; do
    ((SECONDS < deadline)) || fail "the early peer never listened"
    sleep 0.01
  done
  run_clamd "tcp:127.0.0.1:$dead_port" -s "$incoming/a/large"
  kill "$peer"
  wait "$peer" || true
  expect_run 1 "clamd tcp:127.0.0.1:$dead_port: answered before the end of the stream"
  expect_same "nothing filed" "" "$(tree_of "$watchfolder")"
  expect_same "left where it was" "-rw-r--r--" "$(stat -c %A "$incoming/a/large")"
}

# An infected upload whose name is as long as a name may be, its extension alone 253 bytes, and
# taken in the quarantine: quarantined under a counter name that fits.
scenario_quarantine_name_at_the_length_limit() {
  local extension name
  extension=$(printf 'x%.0s' {1..253})
  name=a.$extension
  make_file "$incoming/a/$name" 600 "$signature"
  make_file "$quarantine/$name" 600 "an earlier find"
  run_clamd "$clamd_socket" -s "$incoming/a/$name"
  expect_run 1 "infected ($found): $incoming/a/$name"
  expect_same "quarantined" "$signature" "$(cat "$quarantine/-2.${extension:1}" 2>&1)"
  expect_same "no longer in the incoming tree" "" "$(find "$incoming/a" -mindepth 1)"
}

# A socket that takes the connection and never answers: tolvane waits (its bound is minutes, see
# the man page), files nothing meanwhile, and fails once the socket goes away.
scenario_reply_never_comes() {
  make_file "$incoming/a/x" 600 "x"
  "$clamd_helper" silent "$scratch/silent.ctl" >"$scratch/silent.out" &
  local silent=$! deadline=$((SECONDS + 30))
  until [[ -s $scratch/silent.out ]]; do
    ((SECONDS < deadline)) || fail "the silent socket never listened"
    sleep 0.01
  done
  TOLVANE_CLAMD=$scratch/silent.ctl "$tolvane" -s "$incoming/a/x" 2>"$scratch/err" &
  local run=$!
  sleep 2
  expect_same "still waiting for the reply" yes "$(kill -0 "$run" 2>/dev/null && echo yes)"
  expect_same "nothing filed meanwhile" "" "$(tree_of "$watchfolder")"
  kill "$silent"
  wait "$silent" || true
  status=0
  wait "$run" || status=$?
  read_log 0000 9999 <"$scratch/err"
  expect_match "log" "^clamd $scratch/silent.ctl: (connection closed before a reply|receive: connection reset by peer)\$" \
    "$messages"
  expect_same "left where it was" "-rw-r--r-- a/x: x" "$(tree_of "$incoming" | grep 'a/x')"
}

run_scenarios
finish_scenarios
