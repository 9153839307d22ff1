# shellcheck shell=bash
# SFTP uploads in the booted container of full_deployment.sh, which sources this file once the
# container runs (before its first, check-mode, run of the playbook) and calls sftp_tables once
# the FTP tables are done and clamd is the scanner again. With real OpenSSH clients (sftp, scp,
# ssh) and keys made here; an upload held open and a connection cut mid-file go through
# sftp_steps.py over ssh, since the sftp client cannot be made to wait between writes:
#  - the playbook with SFTP users in check mode on the fresh host, installing nothing;
#  - then applied: accounts, keys, sshd's drop-in, the log watch; a second run changes nothing;
#    an operator's session open across the runs survives sshd's reloads;
#  - the table of uploads: clean, infected, renamed into place (posix-rename and plain
#    rename, from .filepart and a dot name), by scp, held open while the filer runs, cut off
#    (named at warning, resumable) and resumed, 400 files in one session while clamd is held;
#  - the table of what SFTP users cannot do: links out of their folder, reaching another's
#    folder, the watch folder or the quarantine, password and keyboard-interactive logins, a
#    shell, a command, a TTY, port, stdio and agent forwarding, legacy scp;
#  - wrong keys from one address until fail2ban's sshd jail bans it: a right key refused from
#    there, let in from elsewhere, the operator's login too; let in again once unbanned;
#  - a dropped user that can no longer log in; a run over a drop-in sshd refuses, which leaves
#    sshd unreloaded on its settings from before;
#  - SFTP alone (import_ftp: false) on the host that ran FTP: pure-ftpd stopped and disabled,
#    its port closed, its jail off, SFTP uploads filed; then FTP on again;
#  - systemd-analyze security of every unit that touches uploads: at most 4.0.
# Each row's outcome and time is printed; a failed row is reported and the test fails at its end.

sftp_dir=$share/sftp
cp "$here/sftp_steps.py" "$share/"
mkdir -p "$sftp_dir"
chmod 0700 "$sftp_dir"
# One key each: the uploaders sally and sam, olga who is dropped later, the operator keeper
# (an ordinary account of the host, not the role's), and an intruder's, which no one accepts.
for who in sally sam olga keeper intruder; do
  ssh-keygen -q -t ed25519 -N '' -C "$who@test" -f "$sftp_dir/$who" || fail "cannot make $who's key"
done
sftp_users_json() { # NAME...: the role's import_sftp_users for these users, with their keys
  local json="" name
  for name in "$@"; do
    json+="${json:+, }{\"name\": \"$name\", \"keys\": [\"$(cat "$sftp_dir/$name.pub")\"]}"
  done
  echo "[$json]"
}
write_vars "$share/vars-sftp.json" "$(all_users_json)" '' \
  "\"import_sftp\": true, \"import_sftp_users\": $(sftp_users_json sally sam olga)"

phase "SFTP: the playbook with SFTP users in check mode, on the fresh host"
playbook /share/vars-sftp.json --check >"$scratch/sftp-check-run.log" 2>&1 || {
  tail -40 "$scratch/sftp-check-run.log" >&2
  fail "the playbook with SFTP users fails in check mode on a fresh host"
}
[[ ! -e $rootfs/usr/sbin/sshd && ! -e $rootfs/etc/ssh/sshd_config.d/tolvane-sftp.conf ]] ||
  fail "the check-mode run with SFTP users installed something"
if grep -q '^sally:' "$rootfs/etc/passwd"; then fail "the check-mode run made an account"; fi

sftp_failed() { # ROW WHAT
  if [[ $(type -t row_failed) == function ]]; then row_failed sftp "$1" "$2"; else fail "sftp: $1: $2"; fi
}
ssh_options=(-o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=20)
sftp_as() { # USER [sftp options]: runs the sftp batch of standard input as USER
  local user=$1
  shift
  inside timeout 120 sftp -b - -i "/share/sftp/$user" "${ssh_options[@]}" "$@" "$user@127.0.0.1"
}
ssh_as() { # USER [ssh options] [-- COMMAND...]
  local user=$1 options=()
  shift
  while [[ $# -gt 0 && $1 != -- ]]; do options+=("$1"); shift; done
  [[ $# -eq 0 ]] || shift
  inside timeout 60 ssh -i "/share/sftp/$user" "${ssh_options[@]}" "${options[@]}" "$user@127.0.0.1" "$@"
}
sftp_holding() { # FILE: the files of the storage tree with FILE's bytes, relative to it
  local want found
  want=$(sha256sum <"$1" | cut -d' ' -f1)
  find "$storage" -type f -size "$(stat -c %s "$1")c" -print0 | while IFS= read -r -d '' found; do
    [[ $({ sha256sum <"$found" || true; } 2>/dev/null | cut -d' ' -f1) != "$want" ]] || echo "${found#"$storage"/}"
  done | sort
}
filer_journal_since() { # SINCE PRIORITY
  inside journalctl --since "@$1" -p "$2..$2" -o cat --no-pager -u tolvane-filer.service
}
filer_says() { grep -qF -- "$3" <<<"$(filer_journal_since "$1" "$2")"; } # SINCE PRIORITY TEXT
now() { inside date +%s.%N; }
table_failures=("${table_failures[@]}")
row_time() { # ROW OUTCOME: the row's outcome and time, or that it failed
  local outcome=$2
  [[ ${#table_failures[@]} == "$row_failures" ]] || outcome="FAILED (see above)"
  echo "  $1: $outcome ($(($(date +%s%N) / 1000000 - row_started)) ms)" >&2
}
row_start() { row_started=$(($(date +%s%N) / 1000000)) row_failures=${#table_failures[@]}; phase "SFTP row $1"; }
# filed_once ROW FILE WHERE: FILE's bytes are at WHERE (relative to the storage tree) and nowhere
# else within 10 s.
filed_once() {
  local holding
  filed_there() { [[ $(sftp_holding "$2") == "$3" ]]; }
  if wait_until 10 filed_there "$@"; then return 0; fi
  holding=$(sftp_holding "$2" | tr '\n' ' ')
  sftp_failed "$1" "expected its bytes at $3 alone within 10 s; they are in: ${holding:-nothing}"
  return 1
}

sftp_tables() {
  local since pid filer_start holding out
  # The operator's own login, open across every run of the role (sshd reloads included).
  inside useradd --create-home --shell /bin/bash --user-group keeper || fail "cannot make the operator's account"
  # --- the deployment with SFTP users ---------------------------------------------------------
  phase "SFTP: the playbook with SFTP users"
  playbook /share/vars-sftp.json >"$scratch/sftp-run.log" 2>&1 || {
    tail -40 "$scratch/sftp-run.log" >&2
    fail "the playbook with SFTP users failed"
  }
  mkdir -p "$rootfs/home/keeper/.ssh"
  cp "$sftp_dir/keeper.pub" "$rootfs/home/keeper/.ssh/authorized_keys"
  inside chown -R keeper:keeper /home/keeper/.ssh
  inside chmod 0700 /home/keeper/.ssh
  expect_eq "the operator's own login" keeper "$(ssh_as keeper -- id -un 2>&1)"
  inside bash -c "sleep 3600 | ssh -i /share/sftp/keeper ${ssh_options[*]} keeper@127.0.0.1 'sleep 3000' >/dev/null 2>&1 &"
  operator_session() { inside pgrep -u keeper -f 'sleep 3000' >/dev/null; }
  wait_until 20 operator_session || fail "the operator's session did not start"
  operator_since=$(now)
  playbook /share/vars-sftp.json >"$scratch/sftp-again.log" 2>&1 || fail "the second run with SFTP users failed"
  expect_unchanged "$scratch/sftp-again.log" "a second run of the playbook with SFTP users"
  for unit in ssh.service tolvane-sftp-log.service home-ftp-storage-incoming-dev-log.mount; do
    expect_eq "$unit is" active "$(inside systemctl is-active "$unit" || true)"
  done
  expect_eq "sally's account" "sally:!:/sally:/usr/sbin/nologin" \
    "$(inside getent shadow sally | cut -d: -f1,2):$(inside getent passwd sally | cut -d: -f6,7)"
  expect_eq "the chroot and sally's folder" "root:root 711 root:sally 770" \
    "$(inside stat -c '%U:%G %a' "$S/incoming" "$S/incoming/sally" | tr '\n' ' ' | sed 's/ $//')"

  # --- uploads ----------------------------------------------------------------------------------
  phase "table: SFTP uploads"
  mkdir -p "$share/sftp-up"
  for name in clean posix plain dotname scp elsewhere; do
    printf 'an SFTP upload for the row %s\n' "$name" >"$share/sftp-up/$name.bin"
  done
  cp "$share/payload.bin" "$share/sftp-up/infected.bin"
  head -c 40000 /dev/urandom >"$share/sftp-up/slow.bin"
  head -c 40000 /dev/urandom >"$share/sftp-up/cut.bin"

  row_start clean
  since=$(now)
  printf 'put /share/sftp-up/clean.bin clean.bin\n' | sftp_as sally >/dev/null || sftp_failed clean "sftp put failed"
  filed_once clean "$share/sftp-up/clean.bin" watchfolder/sally/clean.bin &&
    row_time clean "filed as watchfolder/sally/clean.bin"
  wait_until 10 filer_says "$since" info "filed: $S/incoming/sally/clean.bin moved to $S/watchfolder/sally/clean.bin" ||
    sftp_failed clean "the filer's journal has no line of its filing"

  row_start infected
  printf 'put /share/sftp-up/infected.bin infected.bin\n' | sftp_as sally >/dev/null || sftp_failed infected "sftp put failed"
  # The test's signature matches these bytes alone: earlier rows' infected uploads are in the
  # quarantine with the same bytes.
  quarantined() { [[ -f $storage/quarantine/infected.bin && -z $(sftp_holding "$share/sftp-up/infected.bin" | grep -v '^quarantine/') ]]; }
  if wait_until 10 quarantined; then
    row_time infected "quarantined"
  else
    sftp_failed infected "not in the quarantine alone within 10 s: $(sftp_holding "$share/sftp-up/infected.bin" | tr '\n' ' ')"
  fi

  row_start posix_rename
  printf 'put /share/sftp-up/posix.bin posix.bin.filepart\nrename posix.bin.filepart posix.bin\n' |
    sftp_as sally >/dev/null || sftp_failed posix_rename "sftp put and rename failed"
  filed_once posix_rename "$share/sftp-up/posix.bin" watchfolder/sally/posix.bin &&
    row_time posix_rename "filed once, under its final name"

  row_start plain_rename
  # rename -l sends SFTP's own rename, which internal-sftp does as a link and an unlink.
  printf 'put /share/sftp-up/plain.bin .plain.bin\nrename -l .plain.bin plain.bin\n' |
    sftp_as sally >/dev/null || sftp_failed plain_rename "sftp put and rename -l failed"
  filed_once plain_rename "$share/sftp-up/plain.bin" watchfolder/sally/plain.bin &&
    row_time plain_rename "filed once, under its final name"
  grep -q "rename old \"/sally/.plain.bin\" new \"/sally/plain.bin\"" <<<"$(inside journalctl -t internal-sftp -o cat --no-pager)" ||
    sftp_failed plain_rename "internal-sftp's log has no plain rename"

  row_start scp
  inside timeout 60 scp -q -i /share/sftp/sam "${ssh_options[@]}" /share/sftp-up/scp.bin sam@127.0.0.1:scp.bin ||
    sftp_failed scp "scp failed"
  filed_once scp "$share/sftp-up/scp.bin" watchfolder/sam/scp.bin && row_time scp "filed"

  row_start held_open
  # The sweep runs every 2 s and files an upload unchanged for 3 s: this one, open and unchanged
  # for 15 s, must wait for its close.
  steps() { # USER STEP...: sftp_steps.py in the background, its output in the container's /tmp/steps.out
    inside bash -c 'user=$1; shift; python3 /share/sftp_steps.py "/share/sftp/$user" "$user@127.0.0.1" "$@" >/tmp/steps.out 2>&1 & echo $!' steps "$@"
  }
  step_done() { grep -qxF "ok $1" "/proc/$leader/root/tmp/steps.out"; }
  steps_pid=$(steps sally open:slow.bin write:/share/sftp-up/slow.bin:0:1000 sleep:15 \
    write:/share/sftp-up/slow.bin:1000:40000 close)
  wait_until 20 step_done write:/share/sftp-up/slow.bin:0:1000 || sftp_failed held_open "the first write did not happen: $(cat "/proc/$leader/root/tmp/steps.out")"
  filer_start=$(($(inside date +%s) + settle_seconds + 1))
  wait_until 30 filer_ran_after "$filer_start" || sftp_failed held_open "the filer did not run while the upload was open"
  if ! step_done close && inside kill -0 "$steps_pid" 2>/dev/null; then
    [[ -z $(find "$storage/watchfolder/sally" -name 'slow*') && -f $storage/incoming/sally/slow.bin ]] ||
      sftp_failed held_open "filed while open: $(find "$storage" -name 'slow*')"
    row_time held_open "a filer run began more than 3 s after the last write and ended with the upload still open: not filed"
  else
    sftp_failed held_open "the upload was closed before a filer run had its chance: the row did not act"
  fi
  wait_until 30 step_done close || sftp_failed held_open "the upload was not closed: $(cat "/proc/$leader/root/tmp/steps.out")"
  row_start held_open_closed
  filed_once held_open "$share/sftp-up/slow.bin" watchfolder/sally/slow.bin && row_time held_open_closed "filed whole once closed"

  row_start cut
  since=$(now)
  # Half the upload written, then the connection cut: sshd ends the session ("forced close").
  steps sally open:cut.bin write:/share/sftp-up/cut.bin:0:20000 cut >/dev/null
  wait_until 20 step_done cut || sftp_failed cut "the connection was not cut: $(cat "/proc/$leader/root/tmp/steps.out")"
  forced_close() { inside journalctl -t internal-sftp -o cat --no-pager --since "@$since" | grep -qF 'forced close "cut.bin" bytes read 0 written 20000'; }
  wait_until 10 forced_close || sftp_failed cut "internal-sftp logged no forced close: $(inside journalctl -t internal-sftp -o cat --no-pager --since "@$since" | tail -5)"
  cut_size=$(stat -c %s "$storage/incoming/sally/cut.bin" 2>/dev/null || echo none)
  [[ $cut_size == 20000 ]] || sftp_failed cut "the cut upload is $cut_size bytes"
  # Older than the stale time, and swept several times: never filed, named at warning.
  cut_named() { filer_says "$since" warning "cut off, not filed: $S/incoming/sally/cut.bin: its SFTP session ended while it was being written (forced close), at $cut_size bytes"; }
  wait_until $((stale_seconds + 30)) cut_named || sftp_failed cut "not named at warning: $(filer_journal_since "$since" warning | tail -3)"
  [[ -z $(find "$storage/watchfolder/sally" "$storage/quarantine" -name '*cut*') && -f $storage/incoming/sally/cut.bin ]] ||
    sftp_failed cut "the cut upload was moved: $(find "$storage" -name '*cut*')"
  row_time cut "not filed, $cut_size bytes left in incoming, named at warning"

  row_start resumed
  printf 'reput /share/sftp-up/cut.bin cut.bin\n' | sftp_as sally >/dev/null || sftp_failed resumed "sftp reput failed"
  filed_once resumed "$share/sftp-up/cut.bin" watchfolder/sally/cut.bin && row_time resumed "filed whole, once"

  row_start batch
  mkdir -p "$share/sftp-up/batch"
  for n in $(seq -w 1 400); do printf 'SFTP batch file %s\n' "$n" >"$share/sftp-up/batch/s$n.txt"; done
  # clamd is held while the session runs: a session that waited on filing could not end.
  inside systemctl kill --kill-who=main --signal=SIGSTOP clamav-daemon.service
  batch_started=$SECONDS
  printf 'mkdir batch\nput /share/sftp-up/batch/* batch/\n' | sftp_as sam >/dev/null || sftp_failed batch "the batch session failed"
  batch_session=$((SECONDS - batch_started))
  batch_left=$(find "$storage/incoming/sam/batch" -type f | wc -l)
  inside systemctl kill --kill-who=main --signal=SIGCONT clamav-daemon.service
  [[ $batch_left == 400 ]] || sftp_failed batch "$batch_left of 400 uploads waited in incoming as the session ended"
  batch_filed() { [[ $(find "$storage/watchfolder/sam/batch" -type f 2>/dev/null | wc -l) == 400 ]]; }
  wait_until 180 batch_filed || sftp_failed batch "not all 400 filed: $(find "$storage/watchfolder/sam/batch" -type f | wc -l)"
  row_time batch "session of $batch_session s with clamd held, all 400 filed $((SECONDS - batch_started - batch_session)) s after it"

  # --- what SFTP users cannot do ---------------------------------------------------------------
  phase "table: what SFTP users cannot do"
  printf "sam's waiting report\n" >"$share/sftp-up/sams.part"
  printf 'put /share/sftp-up/sams.part report.part\n' | sftp_as sam >/dev/null || sftp_failed refused "sam's pending upload failed"
  printf 'put /share/sftp-up/clean.bin keep.part\n' | sftp_as sally >/dev/null || sftp_failed refused "sally's pending upload failed"
  before=$(find "$storage" | sort | md5sum)
  # Columns: row | sftp batch of sally's | what the client must say (an extended regular
  # expression). sally has keep.part of her own, sam report.part, both under temporary names.
  refused_rows=(
    "symlink out|symlink /etc/passwd pw|Permission denied"
    "symlink to another's folder|symlink /sam/report.part sams|Permission denied"
    "hard link to another's upload|ln /sam/report.part sams|does not support hardlink"
    "hard link of an own upload|ln /sally/keep.part h|does not support hardlink"
    "plain rename into another's folder|rename -l /sally/keep.part /sam/x|Permission denied"
    "posix-rename into another's folder|rename /sally/keep.part /sam/x|Permission denied"
    "list the chroot|ls /|Permission denied"
    "list another's folder|ls /sam|Permission denied"
    "read another's pending upload|get /sam/report.part /tmp/stolen|not found|Permission denied"
    "write into another's folder|put /share/clean.mov /sam/planted.mov|Permission denied"
    "list an FTP user's folder|ls /$ftp_user|Permission denied"
    "read the quarantine|get /../quarantine/infected.bin /tmp/stolen|not found|No such file"
    "read the watch folder|ls /../watchfolder/sam|not found"
    "write into the chroot|put /share/clean.mov /planted.mov|Permission denied"
  )
  local row title batch said
  for row in "${refused_rows[@]}"; do
    IFS='|' read -r title batch said <<<"$row"
    row_start "$title"
    out=$(printf '%s\n' "$batch" | sftp_as sally 2>&1) && sftp_failed "$title" "the client's batch passed: $out"
    grep -qiE -- "$said" <<<"$out" || sftp_failed "$title" "the client does not say \"$said\": $out"
    row_time "$title" "refused: $(grep -iE -- "$said" <<<"$out" | head -1)"
  done
  [[ ! -e /proc/$leader/root/tmp/stolen ]] || sftp_failed refused "a file was fetched: $(cat "/proc/$leader/root/tmp/stolen")"
  expect_eq "the storage tree after the refused rows" "$before" "$(find "$storage" | sort | md5sum)"

  # Logins and sessions: keys only, and a session is SFTP and nothing else.
  row_start "password and keyboard-interactive"
  out=$(inside timeout 30 ssh -v "${ssh_options[@]}" -o PreferredAuthentications=password,keyboard-interactive sally@127.0.0.1 true 2>&1 | tr -d '\r') &&
    sftp_failed "password and keyboard-interactive" "logged in: $out"
  grep -q 'Authentications that can continue: publickey$' <<<"$out" ||
    sftp_failed "password and keyboard-interactive" "sshd offers more than keys: $(grep 'Authentications that can continue' <<<"$out")"
  row_time "password and keyboard-interactive" "not offered: $(grep -m1 'Authentications that can continue' <<<"$out" | sed 's/^debug1: //')"
  row_start "a command"
  out=$(ssh_as sally -- 'id; echo reached-a-shell' </dev/null 2>&1 | tr -c '[:print:]\n' '?') || true
  grep -q 'reached-a-shell\|uid=' <<<"$out" && sftp_failed "a command" "ran: $out"
  row_time "a command" "not run (the session is internal-sftp)"
  row_start "a TTY"
  out=$(ssh_as sally -tt </dev/null 2>&1 | tr -c '[:print:]\n' '?') || true
  grep -q 'PTY allocation request failed' <<<"$out" || sftp_failed "a TTY" "no refusal of the TTY: $out"
  row_time "a TTY" "refused: PTY allocation request failed"
  row_start "stdio forwarding"
  out=$(ssh_as sally -W 127.0.0.1:22 </dev/null 2>&1) || true
  # The client says "stdio forwarding failed" when sshd refuses the channel.
  grep -q 'stdio forwarding failed' <<<"$out" || sftp_failed "stdio forwarding" "not refused: $out"
  row_time "stdio forwarding" "refused: stdio forwarding failed"
  row_start "remote port forwarding"
  out=$(ssh_as sally -N -o ExitOnForwardFailure=yes -R 127.0.0.1:2299:127.0.0.1:22 </dev/null 2>&1) || true
  grep -q 'remote port forwarding failed' <<<"$out" || sftp_failed "remote port forwarding" "not refused: $out"
  row_time "remote port forwarding" "refused: remote port forwarding failed"
  row_start "local port forwarding"
  # sshd's refusal of each connection through the forward is among the client's debug lines.
  inside bash -c "timeout 15 ssh -o LogLevel=DEBUG1 -i /share/sftp/sally ${ssh_options[*]} -N -L 127.0.0.1:2298:127.0.0.1:22 sally@127.0.0.1 >/tmp/forward.log 2>&1 &"
  forward_listening() { inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/2298' 2>/dev/null; }
  if wait_until 10 forward_listening; then
    out=$(inside timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/2298; head -c 64 <&3' 2>&1 || true)
    grep -q '^SSH-' <<<"$out" && sftp_failed "local port forwarding" "reached sshd through the forward: $out"
    wait_until 10 grep -q 'administratively prohibited' "/proc/$leader/root/tmp/forward.log" ||
      sftp_failed "local port forwarding" "no refusal: $(cat "/proc/$leader/root/tmp/forward.log")"
    row_time "local port forwarding" "refused: administratively prohibited"
  else
    sftp_failed "local port forwarding" "the client's forward never listened: the row did not act"
  fi
  row_start "agent forwarding"
  # With an agent forwarded, sshd makes a socket for the session in /tmp; the operator's
  # session gets one (the check can see it), sally's does not.
  agent_sockets() { inside find /tmp -maxdepth 2 -type s -name 'agent.*' -user "$1" | wc -l; }
  for who in keeper sally; do
    inside bash -c "eval \$(ssh-agent -s) >/dev/null; (sleep 8 | timeout 10 ssh -A -i /share/sftp/$who ${ssh_options[*]} $who@127.0.0.1 'sleep 6') >/dev/null 2>&1 & sleep 4; find /tmp -maxdepth 2 -type s -name 'agent.*' -user $who | wc -l >/tmp/agent-$who; wait; ssh-agent -k >/dev/null"
  done
  if [[ $(cat "/proc/$leader/root/tmp/agent-keeper") -ge 1 ]]; then
    [[ $(cat "/proc/$leader/root/tmp/agent-sally") == 0 ]] || sftp_failed "agent forwarding" "sally's session got an agent socket"
    row_time "agent forwarding" "no agent socket for sally (the operator's session had one)"
  else
    sftp_failed "agent forwarding" "no agent socket even for the operator: the row did not act"
  fi
  row_start "legacy scp"
  out=$(inside timeout 30 scp -O -i /share/sftp/sally "${ssh_options[@]}" /share/clean.mov sally@127.0.0.1:legacy.mov 2>&1) &&
    sftp_failed "legacy scp" "passed: $out"
  [[ ! -e $storage/incoming/sally/legacy.mov && -z $(find "$storage/watchfolder/sally" -name 'legacy*') ]] ||
    sftp_failed "legacy scp" "the file arrived"
  row_time "legacy scp" "refused"

  # --- a key guesser banned -----------------------------------------------------------------
  # Wrong keys for sally from one address, as many as import_fail2ban_max_retry: the sshd jail
  # bans that address from sshd's port, so that sally's own key is refused from there too,
  # while it works from another address, and so does the operator's login. The ban is lifted
  # for the rows after, and sally's key works from that address again.
  local title="a key guesser banned" guesser=127.0.0.5 tried="" refused="" unbanned
  row_start "$title"
  since=$(now)
  key_guesses() {
    local out
    for _ in $(seq "$ban_after"); do
      out=$(inside timeout 30 ssh -i /share/sftp/intruder "${ssh_options[@]}" -o BindAddress=$guesser sally@127.0.0.1 true 2>&1) &&
        sftp_failed "$title" "the intruder's key logged in as sally: $out"
      tried+="$(tail -1 <<<"$out");"
    done
  }
  guess_for_ban sshd key_guesses
  if await_ban sftp "$title" sshd $guesser ssh.service "the intruder's logins: $tried"; then
    refused=$(printf 'put /share/sftp-up/clean.bin from-banned.bin\n' | sftp_as sally -o BindAddress=$guesser 2>&1) &&
      sftp_failed "$title" "sally's own key logged in from the banned address"
    # Refused before sshd: the firewall's answer, and no login of sally's from there.
    grep -qE 'Connection (refused|timed out)' <<<"$refused" || sftp_failed "$title" "not refused by the firewall: $refused"
    inside journalctl -u ssh.service --since "@$since" -o cat --no-pager | grep -q "Accepted publickey for sally from $guesser " &&
      sftp_failed "$title" "sshd let sally in from the banned address"
    printf 'put /share/sftp-up/elsewhere.bin elsewhere.bin\n' | sftp_as sally -o BindAddress=127.0.0.6 >/dev/null 2>&1 ||
      sftp_failed "$title" "sally's key is refused from another address, 127.0.0.6"
    filed_once "$title" "$share/sftp-up/elsewhere.bin" watchfolder/sally/elsewhere.bin || true
    out=$(ssh_as keeper -- id -un 2>&1)
    [[ $out == keeper ]] || sftp_failed "$title" "the operator's own login fails while $guesser is banned: $out"
  fi
  lift_ban sshd $guesser
  # sshd's own penalties for the failures (Debian 13's PerSourcePenalties) may hold the address
  # a little longer.
  unbanned=$SECONDS
  sally_from_guesser() { printf 'ls\n' | sftp_as sally -o BindAddress=$guesser >/dev/null 2>&1; }
  wait_until 60 sally_from_guesser || sftp_failed "$title" "sally's key is still refused from $guesser once the ban is lifted"
  row_time "$title" "banned after $ban_after wrong keys; sally's key refused from there ($(grep -m1 -oE 'Connection (refused|timed out)' <<<"$refused")), let in from 127.0.0.6, the operator let in; after the ban was lifted sally logged in from there in $((SECONDS - unbanned)) s"

  # --- a dropped user, and a drop-in sshd refuses ----------------------------------------------
  row_start "dropped user"
  since=$(now)
  printf 'put /share/sftp-up/clean.bin olga-first.bin\n' | sftp_as olga >/dev/null || sftp_failed "dropped user" "olga's upload failed"
  head -c 40000 /dev/urandom >"$share/sftp-up/olga-cut.bin"
  steps olga open:olga-cut.bin write:/share/sftp-up/olga-cut.bin:0:20000 cut >/dev/null
  wait_until 20 step_done cut || sftp_failed "dropped user" "olga's connection was not cut: $(cat "/proc/$leader/root/tmp/steps.out")"
  write_vars "$share/vars-sftp-dropped.json" "$(all_users_json)" '' \
    "\"import_sftp\": true, \"import_sftp_users\": $(sftp_users_json sally sam)"
  playbook /share/vars-sftp-dropped.json >"$scratch/sftp-drop.log" 2>&1 || {
    tail -30 "$scratch/sftp-drop.log" >&2
    sftp_failed "dropped user" "the run dropping olga failed"
  }
  out=$(printf 'ls\n' | sftp_as olga 2>&1) && sftp_failed "dropped user" "olga still logs in: $out"
  [[ -z $(inside getent passwd olga) && ! -e $rootfs/etc/ssh/tolvane-sftp-keys/olga ]] ||
    sftp_failed "dropped user" "olga's account or keys are still there"
  wait_until 20 [ -f "$storage/watchfolder/olga/olga-first.bin" ] || sftp_failed "dropped user" "olga's complete upload was not filed"
  olga_named() { filer_says "$since" warning "cut off, not filed: $S/incoming/olga/olga-cut.bin"; }
  wait_until $((stale_seconds + 30)) olga_named || sftp_failed "dropped user" "olga's cut upload is not named at warning"
  row_time "dropped user" "login refused ($(tail -1 <<<"$out")), account and keys gone, complete upload filed, cut one named at warning"
  # The warning stays for the operator; the upload is taken out of the way of the next rows.
  rm -f "$storage/incoming/olga/olga-cut.bin"

  row_start "a drop-in sshd refuses"
  sshd_pid=$(inside systemctl show -p MainPID --value ssh.service)
  since=$(now)
  printf 'NoSuchSetting yes\n' >"$rootfs/etc/ssh/sshd_config.d/50-operator-typo.conf"
  rm "$rootfs/etc/ssh/sshd_config.d/tolvane-sftp.conf"
  if playbook /share/vars-sftp-dropped.json >"$scratch/sftp-refused.log" 2>&1; then
    sftp_failed "a drop-in sshd refuses" "the run passed"
  fi
  grep -q 'sshd -t refuses its settings' "$scratch/sftp-refused.log" ||
    sftp_failed "a drop-in sshd refuses" "the run failed elsewhere: $(grep -m3 'fatal\|FAILED' "$scratch/sftp-refused.log")"
  [[ ! -e $rootfs/etc/ssh/sshd_config.d/tolvane-sftp.conf ]] ||
    sftp_failed "a drop-in sshd refuses" "the role's drop-in was left in place"
  expect_eq "sshd's process after the refused run" "$sshd_pid" "$(inside systemctl show -p MainPID --value ssh.service)"
  inside journalctl -u ssh.service --since "@$since" -o cat --no-pager | grep -q 'Received SIGHUP' &&
    sftp_failed "a drop-in sshd refuses" "sshd was reloaded"
  printf 'put /share/sftp-up/clean.bin still-serving.bin\n' | sftp_as sally >/dev/null ||
    sftp_failed "a drop-in sshd refuses" "sshd no longer serves sally on its settings from before"
  rm "$rootfs/etc/ssh/sshd_config.d/50-operator-typo.conf"
  playbook /share/vars-sftp-dropped.json >"$scratch/sftp-repaired.log" 2>&1 ||
    sftp_failed "a drop-in sshd refuses" "the run after the typo was removed failed"
  row_time "a drop-in sshd refuses" "run stopped at sshd -t, drop-in taken back, sshd not reloaded and serving"

  row_start "operator's session"
  operator_session || sftp_failed "operator's session" "ended by the role's runs"
  reloads=$(inside journalctl -u ssh.service --since "@$operator_since" -o cat --no-pager | grep -c 'Received SIGHUP' || true)
  ((reloads > 0)) || sftp_failed "operator's session" "sshd was never reloaded while it was open: the row did not act"
  expect_eq "the operator's own login, after the role's runs" keeper "$(ssh_as keeper -- id -un 2>&1)"
  row_time "operator's session" "open across $reloads reloads of sshd"
  inside pkill -u keeper || true

  # --- SFTP alone -----------------------------------------------------------------------------
  # The role with import_ftp: false, over the host that ran FTP: pure-ftpd and its upload
  # daemon stopped and disabled, nothing on the FTP port, fail2ban's FTP jail off; SFTP uploads
  # filed as before. Then FTP on again, as the rows after need it.
  row_start "SFTP alone"
  since=$(now)
  write_vars "$share/vars-sftp-only.json" "$(all_users_json)" '' \
    "\"import_ftp\": false, \"import_sftp\": true, \"import_sftp_users\": $(sftp_users_json sally sam)"
  playbook /share/vars-sftp-only.json >"$scratch/sftp-only.log" 2>&1 || {
    tail -30 "$scratch/sftp-only.log" >&2
    sftp_failed "SFTP alone" "the run with FTP off failed"
  }
  playbook /share/vars-sftp-only.json >"$scratch/sftp-only-again.log" 2>&1 || sftp_failed "SFTP alone" "the second run with FTP off failed"
  grep -Eq 'localhost +: ok=[0-9]+ +changed=0 .*failed=0' "$scratch/sftp-only-again.log" ||
    sftp_failed "SFTP alone" "a second run with FTP off changed: $(grep -B3 '^changed:' "$scratch/sftp-only-again.log" | grep '^TASK' | tr '\n' ' ')"
  for unit in pure-ftpd.service pure-uploadscript.service; do
    out=$(inside systemctl is-active "$unit" || true)/$(inside systemctl is-enabled "$unit" 2>/dev/null || true)
    [[ $out == inactive/disabled ]] || sftp_failed "SFTP alone" "$unit is $out with FTP off"
  done
  [[ -z $(listening_on 21) ]] || sftp_failed "SFTP alone" "something listens on the FTP port: $(listening_on 21)"
  curl_ftp --upload-file /share/clean.mov ftp://127.0.0.1/ftp-off.mov 2>/dev/null &&
    sftp_failed "SFTP alone" "an FTP upload went through with FTP off"
  jails() { inside fail2ban-client status 2>/dev/null | sed -n 's/.*Jail list:\s*//p'; }
  jails_are() { [[ $(jails) == "$1" ]]; }
  wait_until 30 jails_are sshd || sftp_failed "SFTP alone" "fail2ban's jails with FTP off: $(jails)"
  for unit in ssh.service tolvane-sftp-log.service tolvane-filer.path tolvane-filer.timer clamav-daemon.service; do
    out=$(inside systemctl is-active "$unit" || true)
    [[ $out == active ]] || sftp_failed "SFTP alone" "$unit is $out with FTP off"
  done
  printf 'SFTP with FTP off\n' >"$share/sftp-up/ftp-off.bin"
  printf 'put /share/sftp-up/ftp-off.bin ftp-off.bin\n' | sftp_as sam >/dev/null || sftp_failed "SFTP alone" "sam's upload failed"
  filed_once "SFTP alone" "$share/sftp-up/ftp-off.bin" watchfolder/sam/ftp-off.bin || true
  out=$(inside journalctl --since "@$since" -p err -o cat --no-pager -u tolvane-filer.service -u tolvane-sftp-log.service)
  # systemd's failure to place a filer run into its cgroup is told apart, as in the failure table.
  if [[ -n $out ]] && ! spawn_race_only "$since" "$out"; then
    sftp_failed "SFTP alone" "errors of the filer or the log watch: $out"
  fi
  row_time "SFTP alone" "pure-ftpd and its upload daemon inactive and disabled, port 21 closed, jails: $(jails); sam's upload filed; a second run changed nothing"

  row_start "FTP on again"
  playbook /share/vars-sftp-dropped.json >"$scratch/ftp-again.log" 2>&1 || {
    tail -30 "$scratch/ftp-again.log" >&2
    sftp_failed "FTP on again" "the run with FTP on again failed"
  }
  for unit in pure-ftpd.service pure-uploadscript.service; do
    out=$(inside systemctl is-active "$unit" || true)/$(inside systemctl is-enabled "$unit" 2>/dev/null || true)
    [[ $out == active/enabled ]] || sftp_failed "FTP on again" "$unit is $out"
  done
  wait_until 30 jails_are "pure-ftpd, sshd" || sftp_failed "FTP on again" "fail2ban's jails: $(jails)"
  wait_until 20 ftp_listening || sftp_failed "FTP on again" "pure-ftpd does not listen"
  curl_ftp --upload-file /share/clean.mov ftp://127.0.0.1/ftp-on-again.mov || sftp_failed "FTP on again" "the FTP upload failed"
  wait_until 20 [ -f "$storage/watchfolder/$T/ftp-on-again.mov" ] || sftp_failed "FTP on again" "the FTP upload was not filed"
  row_time "FTP on again" "pure-ftpd and its upload daemon active and enabled, jails: $(jails); an FTP upload filed"

  # --- confinement ------------------------------------------------------------------------------
  phase "SFTP: systemd-analyze security of the units touching uploads"
  local unit exposure
  for unit in tolvane-filer.service tolvane-sftp-log.service clamav-daemon.service pure-uploadscript.service; do
    exposure=$(inside systemd-analyze security --no-pager "$unit" |
      sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
    if [[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }'; then
      echo "  systemd-analyze security $unit: $exposure" >&2
    else
      sftp_failed confinement "$unit: exposure ${exposure:-unknown}, more than 4.0: $(inside systemd-analyze security --no-pager "$unit" | grep -v '^  ✓' | head -40)"
    fi
  done
  # The log watch follows the journal with one journalctl: one that ended would have had
  # systemd start the watch again.
  expect_eq "the log watch's restarts" NRestarts=0 "$(inside systemctl show -p NRestarts tolvane-sftp-log.service)"
  expect_eq "the filer's capabilities" "CapabilityBoundingSet=cap_chown cap_dac_override cap_lease" \
    "$(inside systemctl show -p CapabilityBoundingSet tolvane-filer.service)"
  expect_eq "clamd's user and capabilities" "clamav:0000000000000000" \
    "$(inside ps -o user= -C clamd | head -1):$(inside sed -n 's/^CapEff:\s*//p' "/proc/$(inside systemctl show -p MainPID --value clamav-daemon.service)/status")"
  expect_eq "uploads left in incoming after the SFTP tables" "sally/keep.part
sam/report.part" \
    "$(find "$storage/incoming" -mindepth 1 -path "$storage/incoming/dev" -prune -o -type f ! -name .ftpquota -printf '%P\n' | sort)"
  rm -f "$storage/incoming/sam/report.part" "$storage/incoming/sally/keep.part"
}
