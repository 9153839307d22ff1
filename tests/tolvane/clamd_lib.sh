# shellcheck shell=bash
# A private clamd for an end-to-end test or a benchmark: Debian's /usr/sbin/clamd with a
# configuration, a signature database and folders of the caller's own, started in the
# foreground as a child of the calling shell and stopped with it. Source after common.sh, inside
# the test's private namespace (enter_private_home), and set clamd_helper to the built
# tolvane_clamd_helper first.
#   clamd_require                 skips (fails under CI) without /usr/sbin/clamd
#   clamd_setup DIR               DIR (made afresh) holds everything: db/ the signatures, tmp/
#                                 clamd's temporary folder, run/clamd.ctl its socket,
#                                 clamd.conf, clamd.log; sets clamd_dir and clamd_socket
#   clamd_body_signature NAME OFFSET TEXT
#                                 adds a body signature to db/test.ndb: TEXT's bytes at OFFSET
#                                 ("*" anywhere, "0" at the start, "EOF-N" N bytes before the end)
#   clamd_start [LINE...]         writes clamd.conf (the lines given added) and starts clamd;
#                                 returns once it answers PING (fails the test if it does not
#                                 within CLAMD_START_SECONDS, default 120, or exits); sets clamd_pid
#   clamd_stop                    SIGTERM, and waits for it to end (SIGKILL after 30 s)
#   clamd_kill                    SIGKILL, and waits for it to end
# Set clamd_user (such as clamav) before clamd_start to have clamd drop to that account: its
# socket's folder, temporary folder and log are then that account's.

clamd_pid=""

clamd_require() {
  [[ -x /usr/sbin/clamd ]] || skip "no /usr/sbin/clamd (Debian package clamav-daemon)"
}

clamd_setup() {
  clamd_dir=$1
  clamd_socket=$clamd_dir/run/clamd.ctl
  rm -rf "$clamd_dir"
  mkdir -p "$clamd_dir/db" "$clamd_dir/tmp" "$clamd_dir/run"
  chmod 700 "$clamd_dir/tmp"
  : >"$clamd_dir/db/test.ndb"
}

clamd_body_signature() {
  local hex
  hex=$(printf '%s' "$3" | od -An -v -tx1 | tr -d ' \n')
  printf '%s:0:%s:%s\n' "$1" "$2" "$hex" >>"$clamd_dir/db/test.ndb"
}

# The limits tolvane gives clamscan (scanner.cc), a stream as large as a file may be, and every
# limit that stops a scan reported as such instead of as clean. clamd takes the first of two
# lines of one option: a line given for one of these replaces it.
clamd_write_config() {
  local line key given
  local -a defaults=("LocalSocket $clamd_socket" "Foreground yes"
    "DatabaseDirectory $clamd_dir/db" "TemporaryDirectory $clamd_dir/tmp"
    "LogFile $clamd_dir/clamd.log" "LogTime yes" "MaxScanTime 600000" "MaxFileSize 4000M"
    "MaxScanSize 4000M" "MaxFiles 200" "MaxRecursion 6" "MaxDirectoryRecursion 6"
    "StreamMaxLength 4000M" "AlertExceedsMax yes")
  [[ -z ${clamd_user:-} ]] || defaults+=("User $clamd_user")
  {
    printf '%s\n' "$@"
    for line in "${defaults[@]}"; do
      key=${line%% *}
      for given; do [[ ${given%% *} != "$key" ]] || continue 2; done
      printf '%s\n' "$line"
    done
  } >"$clamd_dir/clamd.conf"
  if [[ -n ${clamd_user:-} ]]; then
    : >"$clamd_dir/clamd.log"
    chown "$clamd_user" "$clamd_dir/run" "$clamd_dir/tmp" "$clamd_dir/clamd.log"
  fi
}

clamd_start() {
  [[ -z $clamd_pid ]] || fail "clamd_start: clamd $clamd_pid is running already"
  [[ -x ${clamd_helper:-} ]] || fail "clamd_start: no clamd_helper program (${clamd_helper:-unset})"
  clamd_write_config "$@"
  /usr/sbin/clamd -c "$clamd_dir/clamd.conf" >"$clamd_dir/clamd.out" 2>&1 &
  clamd_pid=$!
  trap clamd_cleanup EXIT
  local deadline=$((SECONDS + ${CLAMD_START_SECONDS:-120}))
  until "$clamd_helper" ping "$clamd_socket" 1000 2>/dev/null; do
    if ! kill -0 "$clamd_pid" 2>/dev/null; then
      wait "$clamd_pid" || true
      clamd_pid=""
      fail "clamd exited before it answered: $(tail -n 5 "$clamd_dir/clamd.out")"
    fi
    ((SECONDS < deadline)) || fail "clamd gave no PONG within ${CLAMD_START_SECONDS:-120} s"
    sleep 0.1
  done
}

# Waits for clamd to end, at most the given seconds: false when it is still running then.
clamd_wait_end() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$clamd_pid" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
  wait "$clamd_pid" 2>/dev/null || true
  clamd_pid=""
}

clamd_stop() {
  [[ -n $clamd_pid ]] || return 0
  kill -TERM "$clamd_pid" 2>/dev/null || true
  clamd_wait_end 30 || clamd_kill
}

clamd_kill() {
  [[ -n $clamd_pid ]] || return 0
  kill -KILL "$clamd_pid" 2>/dev/null || true
  clamd_wait_end 30 || fail "clamd $clamd_pid survived SIGKILL for 30 s"
}

# A test that ends early leaves no clamd behind.
clamd_cleanup() {
  [[ -z $clamd_pid ]] || kill -KILL "$clamd_pid" 2>/dev/null || true
}

# Whether clamd has the file at path open: it is scanning it.
clamd_holds() {
  local link
  for link in /proc/"$clamd_pid"/fd/*; do
    [[ $(readlink "$link" 2>/dev/null) != "$1" ]] || return 0
  done
  return 1
}
