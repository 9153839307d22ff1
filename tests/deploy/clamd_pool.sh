#!/usr/bin/env bash
# A clamd pool across hosts: an ingest server and two clamd hosts, each a fresh Debian 12 booted
# with systemd in a container (systemd-nspawn), joined by a bridge on a private network of the
# test's own (a network namespace it makes: the machine's own network is never touched, and
# nothing but the test's addresses, 10.23.0.0/24, is ever reached). The role sets up each host:
# the scanners with deploy/clamd-scanner.yml (clamd, and the relay that takes INSTREAM alone,
# from the ingest server alone), the ingest server with deploy/ingest-server.yml and
# import_clamd_address naming both. Then, each row showing where its scans went by clamd's own
# log on each scanner host (the test has clamd log clean scans too):
#  1. the relay: every other command of clamd's, and a connection from any other address, gets
#     no answer, and clamd listens on no TCP port itself;
#  2. throughput: a batch of fresh random uploads filed with one scanner host in the pool, then
#     with two (each scanner's clamd on one CPU of its own, so that scanning is what bounds
#     it): the times, the rate, and how the scans spread;
#  3. uploads through FTP with both hosts up: filed, and scanned on both;
#  4. the first host powered off: uploads go through the second, and how much later each is
#     filed than with both up (the failover time);
#  5. both down (the second's clamd stopped as well): uploads wait, the filer's journal names
#     them, and once the first host is booted again they are filed through it; then, the
#     second's clamd still stopped (its relay refusing), uploads go through the first.
# The containers are shut down and removed at the end.
# Needs root with CAP_NET_ADMIN, and Debian's package mirror (see full_deployment.sh;
# FULL_DEPLOYMENT_CACHE=DIR reuses the installed Debian from there). POOL_UPLOADS (default 120)
# and POOL_UPLOAD_MIB (default 4) size the throughput batch, POOL_JOBS (default 8) is the
# filer's jobs.
# TOLVANE_DEB may be built on either release: one built on Debian 13 needs a newer C library
# than Debian 12's, and then the test builds one on Debian 12 for the hosts (scripts/package
# --release bookworm, its build root cached with FULL_DEPLOYMENT_CACHE).
# Usage: clamd_pool.sh TOLVANE_DEB
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/lib.sh"
deb=$(realpath "$1")
here=$(realpath "$(dirname "$0")")
repo=$(realpath "$here/../..")
[[ $(id -u) == 0 ]] || skip "containers of its own need root"
has_capability CAP_NET_ADMIN || skip "no CAP_NET_ADMIN here: no private network for the containers"
for program in /usr/sbin/debootstrap /usr/bin/systemd-nspawn /usr/bin/nsenter /usr/bin/openssl \
  /usr/bin/unshare /usr/sbin/ip; do
  [[ -x $program ]] || skip "no $program (scripts/deps test installs it)"
done
# The bridge and the containers' links live in a network namespace of the test's own; Debian is
# installed before, where the mirror can be reached.
if [[ ${CLAMD_POOL_NETWORK:-} != private ]]; then
  scratch=$(mktemp -d /var/tmp/clamd-pool.XXXXXX)
  trap 'rm -rf --one-file-system "$scratch"' EXIT
  echo "clamd pool (0 s): the three hosts' Debian 12" >&2
  install_debian "$scratch/base" "$scratch"
  # The package built here, or one built on Debian 12 where this machine's needs a newer C
  # library.
  deb=$(package_for_release "$deb" "$scratch/base" "$scratch/package")
  trap - EXIT
  exec unshare --net env CLAMD_POOL_NETWORK=private CLAMD_POOL_SCRATCH="$scratch" "$0" "$deb"
fi

uploads_count=${POOL_UPLOADS:-120} upload_mib=${POOL_UPLOAD_MIB:-4} jobs=${POOL_JOBS:-8}
scratch=$CLAMD_POOL_SCRATCH
share=$scratch/share
hosts=(ingest scan1 scan2)
declare -A address=([ingest]=10.23.0.10 [scan1]=10.23.0.11 [scan2]=10.23.0.12)
outsider=10.23.0.1 # the test's own end of the bridge: no ingest server
clean_up() {
  local host
  for host in "${hosts[@]}"; do shut_down_container "pool-$host"; done
  rm -rf --one-file-system "$scratch"
}
[[ -n ${KEEP_CONTAINER:-} ]] || trap clean_up EXIT
started=$SECONDS
phase() { echo "clamd pool ($((SECONDS - started)) s): $*" >&2; }
table_failures=()
row_failed() { # ROW WHY
  echo "  FAILED: $1: $2" >&2
  table_failures+=("$1: $2")
}

# --- the machines and their network ------------------------------------------------------
for host in "${hosts[@]}"; do cp -a --reflink=auto "$scratch/base" "$scratch/$host"; done
rm -rf --one-file-system "$scratch/base"

make_upload_fixtures "$share"
# Body signatures make each scan cost CPU in proportion to the upload's size: 100,000 random
# 16-byte patterns.
head -c 1600000 /dev/urandom | od -An -v -tx1 -w16 | tr -d ' ' |
  awk '{ printf "Pool.Synthetic.Body-%d:0:*:%s\n", NR, $0 }' >"$share/signatures/synthetic.ndb"
# A client of the test's own for clamd's protocol: sends BYTES (Python's escapes) and, with
# FILE, INSTREAM's chunks of it; prints the reply, or "no reply" when the connection ends
# without one (within 20 s).
cat >"$share/clamd_client.py" <<'PY'
import socket, struct, sys
host, port, command = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode().decode("unicode_escape").encode("latin-1")
try:
    sock = socket.create_connection((host, port), timeout=20)
    sock.sendall(command)
    if len(sys.argv) > 4:
        data = open(sys.argv[4], "rb").read()
        sock.sendall(struct.pack(">I", len(data)) + data + struct.pack(">I", 0))
    reply = b""
    while not reply.endswith(b"\0"):
        part = sock.recv(4096)
        if not part:
            break
        reply += part
    print(reply.rstrip(b"\0").decode() if reply else "no reply")
except OSError as err:
    print("no reply (%s)" % (err.strerror or err))
PY
printf '[scanners]\nlocalhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n[ingest]\n' \
  >"$share/inventory-scanner.ini"
printf '[ingest]\nlocalhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n' \
  >"$share/inventory-ingest.ini"

ip link set lo up
ip link add pool0 type bridge
ip address add "$outsider/24" dev pool0
ip link set pool0 up
for host in "${hosts[@]}"; do
  options=(--network-bridge=pool0 --bind-ro="$repo:/src" --bind-ro="$share:/share")
  [[ $host != ingest ]] ||
    options+=(--bind-ro="$(dirname "$deb"):/packages" --tmpfs=/home/ftp/storage:mode=0755,size=900m)
  phase "booting $host (${address[$host]})"
  boot_container "pool-$host" "$scratch/$host" "$scratch/$host-console.log" "${options[@]}"
done
# join_network HOST: the host's end of its link to the bridge gets its address.
join_network() {
  nsenter --target "${container_leader[pool-$1]}" --net ip address add "${address[$1]}/24" dev host0 &&
    nsenter --target "${container_leader[pool-$1]}" --net ip link set host0 up
}
for host in "${hosts[@]}"; do join_network "$host" || fail "cannot give $host its address"; done
on() { local host=$1; shift; in_container "pool-$host" "$@"; }
# reaches ADDRESS: the ingest host reaches the address (a closed port there answers).
reaches() {
  local said
  said=$(on ingest python3 -c 'import socket, sys; socket.create_connection((sys.argv[1], 9), timeout=1)' "$1" 2>&1 || true)
  [[ $said == *"Connection refused"* ]]
}
for host in scan1 scan2; do
  wait_until 20 reaches "${address[$host]}" || fail "the ingest host cannot reach $host at ${address[$host]}"
done

# --- the scanner hosts -------------------------------------------------------------------------
# Each scanner's clamd is held to one CPU (a test drop-in), the last two the test may use, so
# that one host's scanning is one core's and the pool's two are two. With a single CPU both
# share it: the rates then say nothing, while where the scans went still holds.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
declare -A cpu=([scan1]=${cpus[-1]} [scan2]=${cpus[-2]:-${cpus[-1]}})
unchanged() { grep -Eq 'localhost +: ok=[0-9]+ +changed=0 .*failed=0' "$1"; }
for host in scan1 scan2; do
  phase "the role on $host"
  printf '{"import_scanner_listen": "%s:3310", "import_scanner_clients": ["%s"]}\n' \
    "${address[$host]}" "${address[ingest]}" >"$share/vars-$host.json"
  scanner_playbook() {
    on "$host" env ANSIBLE_CONFIG=/src/ansible.cfg ANSIBLE_NOCOLOR=1 ansible-playbook \
      -i /share/inventory-scanner.ini -e "@/share/vars-$host.json" /src/deploy/clamd-scanner.yml
  }
  scanner_playbook >"$scratch/$host-run.log" 2>&1 || {
    tail -40 "$scratch/$host-run.log" >&2
    fail "the scanner playbook failed on $host"
  }
  scanner_playbook >"$scratch/$host-again.log" 2>&1 || fail "the second scanner run failed on $host"
  unchanged "$scratch/$host-again.log" || {
    grep -B3 '^changed:' "$scratch/$host-again.log" >&2
    fail "a second run of the scanner playbook changed something on $host"
  }
  expect_eq "clamd's limits on $host" "$clamd_expected_limits" "$(clamd_limits on "$host")"
  mkdir -p "$scratch/$host/etc/systemd/system/clamav-daemon.service.d"
  printf '[Service]\nCPUAffinity=%s\n' "${cpu[$host]}" \
    >"$scratch/$host/etc/systemd/system/clamav-daemon.service.d/test-one-cpu.conf"
  # clamd logs clean scans too, so that its log shows every scan it made.
  sed -i 's/^LogClean .*/LogClean yes/' "$scratch/$host/etc/clamav/clamd.conf"
  grep -qx 'LogClean yes' "$scratch/$host/etc/clamav/clamd.conf" || fail "cannot have clamd on $host log clean scans"
  on "$host" systemctl daemon-reload
  expect_eq "clamd on $host without a database" inactive "$(on "$host" systemctl is-active clamav-daemon.service || true)"
  expect_eq "the relay on $host without clamd" inactive "$(on "$host" systemctl is-active tolvane-clamd-relay.socket || true)"
  cp "$share/signatures/test.hdb" "$share/signatures/synthetic.ndb" "$scratch/$host/var/lib/clamav/"
done
# clamd_answers HOST: an INSTREAM of a clean file, from the ingest server, is answered.
clamd_answers() {
  [[ $(on ingest python3 /share/clamd_client.py "${address[$1]}" 3310 'zINSTREAM\0' /share/clean.mov) == "stream: OK" ]]
}
for host in scan1 scan2; do
  wait_until 90 clamd_answers "$host" ||
    fail "clamd on $host does not answer through its relay: $(on "$host" systemctl status --no-pager clamav-daemon.service tolvane-clamd-relay.socket 2>&1 | tail -20)"
done
# scans HOST: how many scans clamd's own log on HOST has recorded.
scans() { grep -c -E 'instream\(.*\): (OK|.+ FOUND)$' "$scratch/$1/var/log/clamav/clamav.log" || true; }

# --- row 1: the relay takes INSTREAM alone, from the ingest server alone -----------------------
phase "table: what the relay refuses"
for host in scan1 scan2; do
  listening=$(nsenter --target "${container_leader[pool-$host]}" --net ss -Hltn | awk '{ print $4 }' | sort | tr '\n' ' ')
  [[ $listening == "${address[$host]}:3310 " ]] ||
    row_failed relay "$host listens on TCP at $listening, not at ${address[$host]}:3310 alone"
  before=$(scans "$host")
  for command in 'zVERSION\0' 'zPING\0' 'zSCAN /etc/hostname\0' 'zCONTSCAN /etc\0' 'nINSTREAM\n' \
    'zIDSESSION\0' 'zRELOAD\0' 'zSHUTDOWN\0'; do
    got=$(on ingest python3 /share/clamd_client.py "${address[$host]}" 3310 "$command")
    [[ $got == "no reply"* ]] || row_failed relay "$host answered $command: $got"
  done
  expect_eq "clamd on $host after the refused commands" active "$(on "$host" systemctl is-active clamav-daemon.service || true)"
  # From any other address: from the test's own end of the bridge, and from the other scanner.
  got=$(python3 "$share/clamd_client.py" "${address[$host]}" 3310 'zINSTREAM\0' "$share/clean.mov")
  [[ $got == "no reply"* ]] || row_failed relay "$host answered $outsider: $got"
  other=scan1
  [[ $host != scan1 ]] || other=scan2
  got=$(on "$other" python3 /share/clamd_client.py "${address[$host]}" 3310 'zINSTREAM\0' /share/clean.mov)
  [[ $got == "no reply"* ]] || row_failed relay "$host answered $other: $got"
  expect_eq "scans on $host from the refused commands and addresses" "$before" "$(scans "$host")"
  echo "  $host: the relay's refusals: $(on "$host" journalctl -u tolvane-clamd-relay.service -o cat --no-pager | grep -c '^refused') in its journal" >&2
done

# --- the ingest server ---------------------------------------------------------------------------
T=$ftp_user S=/home/ftp/storage storage=$scratch/ingest-storage
ln -s "/proc/${container_leader[pool-ingest]}/root$S" "$storage"
log=$scratch/ingest/var/log/tolvane/tolvane.log
write_ingest_vars() { # FILE CLAMD-ADDRESSES
  cat >"$1" <<JSON
{
  "import_tolvane_package_file": "/packages/$(basename "$deb")",
  "import_ftp_tls_pem_file": "/share/pure-ftpd.pem",
  "ingest_ftp_users": $(ftp_users_json),
  "import_pureftpd_extra_settings": {"Bind": "127.0.0.1,21"},
  "import_clamd_address": "$2",
  "import_filer_jobs": $jobs,
  "import_filer_sweep_seconds": 2,
  "import_filer_settle_seconds": 1,
  "import_filer_retry_seconds": 2,
  "import_filer_database_poll_seconds": 1,
  "import_filer_max_attempts": 3
}
JSON
}
pool_one="tcp:${address[scan1]}:3310"
pool_two="tcp:${address[scan1]}:3310,tcp:${address[scan2]}:3310"
write_ingest_vars "$share/vars-ingest-one.json" "$pool_one"
write_ingest_vars "$share/vars-ingest-two.json" "$pool_two"
ingest_playbook() { # VARS
  on ingest env ANSIBLE_CONFIG=/src/ansible.cfg ANSIBLE_NOCOLOR=1 ansible-playbook \
    -i /share/inventory-ingest.ini -e "@$1" /src/deploy/ingest-server.yml
}
phase "the role on the ingest server, with one scanner host in the pool"
ingest_playbook /share/vars-ingest-one.json >"$scratch/ingest-run.log" 2>&1 || {
  tail -40 "$scratch/ingest-run.log" >&2
  fail "the ingest playbook failed"
}
[[ ! -e $scratch/ingest/usr/sbin/clamd ]] || fail "clamav-daemon was installed on the ingest server of a pool"
filer_env() { on ingest systemctl show -p Environment --value tolvane-filer.service; }
[[ $(filer_env) == *"TOLVANE_CLAMD=$pool_one"* ]] || fail "the filer's unit scans through $(filer_env)"

triggers() { on ingest systemctl "$1" tolvane-filer.path tolvane-filer.timer; } # start|stop
filer_idle() { [[ $(on ingest systemctl is-active tolvane-filer.service || true) != activating ]]; }
in_watch() { find "$storage/watchfolder/$T" -type f -name "$1" 2>/dev/null | wc -l; }
# throughput LABEL: a batch of fresh uploads put into incoming while the filer is stopped, then
# filed at once; prints the time, the rate and each scanner's share, and sets batch_rate.
throughput() {
  local label=$1 n before1 before2 begun ended
  triggers stop
  wait_until 60 filer_idle || fail "the filer is still running 60 s after its triggers stopped"
  rm -rf "$storage/watchfolder/$T/batch"
  mkdir -p "$storage/incoming/$T/batch"
  for ((n = 1; n <= uploads_count; n++)); do
    head -c $((upload_mib << 20)) /dev/urandom >"$storage/incoming/$T/batch/b$n.bin"
  done
  on ingest chown -R ftpupload:ftpupload "$S/incoming/$T/batch"
  on ingest find "$S/incoming/$T/batch" -type f -exec chmod 0600 {} + -exec touch -d '-1 minute' {} +
  sleep 2 # settled (import_filer_settle_seconds) before the filer starts: the time is its own
  before1=$(scans scan1) before2=$(scans scan2)
  begun=$(date +%s.%N)
  triggers start
  on ingest systemctl start --no-block tolvane-filer.service
  batch_filed() { [[ $(in_watch 'b*.bin') == "$uploads_count" ]]; }
  wait_until 600 batch_filed || fail "$label: $(in_watch 'b*.bin') of $uploads_count uploads filed after 600 s"
  ended=$(date +%s.%N)
  # The rate while filing, from the first upload filed to the last (each one's change time is
  # its filing: tolvane moved it and set its mode); the whole time includes the filer's start.
  local first last
  first=$(find "$storage/watchfolder/$T/batch" -type f -printf '%C@\n' | sort -n | head -1)
  last=$(find "$storage/watchfolder/$T/batch" -type f -printf '%C@\n' | sort -n | tail -1)
  batch_rate=$(awk -v a="$first" -v b="$last" -v n="$uploads_count" 'BEGIN { printf "%.2f", (n - 1) / (b - a) }')
  local s1=$(($(scans scan1) - before1)) s2=$(($(scans scan2) - before2))
  echo "  $label: $uploads_count uploads of $upload_mib MiB at $jobs jobs filed in $(awk -v a="$begun" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s from the filer's start, $(awk -v a="$first" -v b="$last" 'BEGIN { printf "%.1f", b - a }') s from the first filed to the last: $batch_rate uploads/s ($(awk -v r="$batch_rate" -v m="$upload_mib" 'BEGIN { printf "%.1f", r * m }') MiB/s); scans in clamd's log: scan1 $s1, scan2 $s2" >&2
  expect_eq "$label: scans of the batch in the scanners' logs" "$uploads_count" $((s1 + s2))
  batch_spread="$s1 $s2"
  rm -rf "$storage/watchfolder/$T/batch"
}
phase "throughput: one scanner host"
throughput "one scanner host"
rate_one=$batch_rate
[[ $batch_spread == "$uploads_count 0" ]] || row_failed throughput "with one host in the pool, the scans went: $batch_spread"

phase "the role on the ingest server, with both scanner hosts in the pool"
ingest_playbook /share/vars-ingest-two.json >"$scratch/ingest-two.log" 2>&1 || {
  tail -40 "$scratch/ingest-two.log" >&2
  fail "the ingest playbook with two scanner hosts failed"
}
ingest_playbook /share/vars-ingest-two.json >"$scratch/ingest-again.log" 2>&1 || fail "the second ingest run failed"
unchanged "$scratch/ingest-again.log" || {
  grep -B3 '^changed:' "$scratch/ingest-again.log" >&2
  fail "a second run of the ingest playbook changed something"
}
wait_until 20 eval '[[ $(filer_env) == *"TOLVANE_CLAMD=$pool_two"* ]]' || fail "the filer's unit scans through $(filer_env)"
phase "throughput: two scanner hosts"
throughput "two scanner hosts"
rate_two=$batch_rate
read -r s1 s2 <<<"$batch_spread"
# The filer's jobs spread over the pool: each host took at least a third of the batch.
((s1 * 3 >= uploads_count && s2 * 3 >= uploads_count)) ||
  row_failed throughput "with two hosts the scans went: scan1 $s1, scan2 $s2"
ratio=$(awk -v a="$rate_one" -v b="$rate_two" 'BEGIN { printf "%.2f", b / a }')
phase "throughput: two scanner hosts give $ratio times one's ($rate_two against $rate_one uploads/s)"

# --- rows 3 to 5: uploads through FTP ----------------------------------------------------------
curl_ftp() {
  on ingest curl --silent --show-error --max-time 60 --ssl-reqd --cacert /share/cert.pem \
    --config /share/curl.conf "$@"
}
fresh() { head -c 300000 /dev/urandom >"$share/$1"; } # NAME: a clean upload of fresh bytes
upload() { curl_ftp --upload-file "/share/$1" "ftp://127.0.0.1/$1" || row_failed "$row" "curl could not upload $1"; }
# How long after its upload's end each upload was filed, to the tenth of a second.
declare -A uploaded_at=()
upload_timed() { upload "$1"; uploaded_at[$1]=$(date +%s.%N); }
wait_filed() { # NAME SECONDS: sets filed_after, seconds from the upload's end
  if wait_until "$2" [ -f "$storage/watchfolder/$T/$1" ]; then
    filed_after=$(awk -v a="${uploaded_at[$1]}" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    return 0
  fi
  filed_after=
  return 1
}
scan_counts() { echo "scan1 $(scans scan1), scan2 $(scans scan2)"; }

row=both-up
phase "table: both scanner hosts up"
before1=$(scans scan1) before2=$(scans scan2)
latencies=()
for n in 1 2 3 4 5 6; do
  fresh "up-$n.bin"
  upload_timed "up-$n.bin"
  wait_filed "up-$n.bin" 30 || row_failed "$row" "up-$n.bin was not filed"
  latencies+=("$filed_after")
done
upload payload.bin
wait_until 30 [ -f "$storage/quarantine/payload.bin" ] || row_failed "$row" "payload.bin was not quarantined"
s1=$(($(scans scan1) - before1)) s2=$(($(scans scan2) - before2))
echo "  filed $((${#latencies[@]})) uploads, each this long after its upload: ${latencies[*]} s; scans: scan1 $s1, scan2 $s2; the signature found on: $(grep -l 'Import.Test.Signature.UNOFFICIAL.* FOUND$' "$scratch"/scan?/var/log/clamav/clamav.log | sed 's|.*/\(scan.\)/.*|\1|')" >&2
((s1 + s2 == 7 && s1 > 0 && s2 > 0)) || row_failed "$row" "7 scans expected on both hosts, got scan1 $s1, scan2 $s2"
up_latencies=("${latencies[@]}")

row=first-down
phase "table: the first scanner host powered off"
before2=$(scans scan2)
scan1_log_before=$(scans scan1)
shut_down_container pool-scan1
latencies=()
for n in 1 2 3 4 5 6; do
  fresh "down-$n.bin"
  upload_timed "down-$n.bin"
  wait_filed "down-$n.bin" 60 || row_failed "$row" "down-$n.bin was not filed with the first host down"
  latencies+=("$filed_after")
done
s2=$(($(scans scan2) - before2))
echo "  with scan1 off, each upload filed this long after its upload: ${latencies[*]} s (both up: ${up_latencies[*]} s); scans: scan1 $(($(scans scan1) - scan1_log_before)), scan2 $s2" >&2
((s2 == 6)) || row_failed "$row" "6 scans expected on scan2, got $s2"
grep -E 'tried the next|waiting for clamd' "$log" | sed 's/^/  log: /' >&2 || true
expect_eq "scans on scan1 while it is off" "$scan1_log_before" "$(scans scan1)"

row=both-down
phase "table: both scanner hosts down, then the first back"
on scan2 systemctl stop tolvane-clamd.path clamav-daemon.socket clamav-daemon.service
expect_eq "the relay on scan2 with its clamd stopped" inactive "$(on scan2 systemctl is-active tolvane-clamd-relay.socket || true)"
journal_start=$(on ingest date +%s)
before2=$(scans scan2)
for n in 1 2 3; do
  fresh "wait-$n.bin"
  upload "wait-$n.bin"
done
named() {
  on ingest journalctl --since "@$journal_start" -u tolvane-filer.service -o cat --no-pager |
    grep -F "waiting for clamd before scanning: " | grep -qF "$S/incoming/$T/wait-3.bin"
}
wait_until 60 named || row_failed "$row" "the journal does not name the waiting uploads: $(on ingest journalctl --since "@$journal_start" -u tolvane-filer.service -o cat --no-pager | tail -5)"
on ingest journalctl --since "@$journal_start" -u tolvane-filer.service -o cat --no-pager |
  grep -F "waiting for clamd" | head -2 | sed 's/^/  journal: /' >&2
sleep 5 # a while with both down: nothing is filed, nothing given up
for n in 1 2 3; do
  [[ -f $storage/incoming/$T/wait-$n.bin ]] || row_failed "$row" "wait-$n.bin left incoming with both hosts down"
done
[[ -z $(find "$storage/quarantine" -name '*wait-*') ]] || row_failed "$row" "an upload was quarantined while clamd was down"
phase "booting scan1 again"
back_begun=$(date +%s.%N)
boot_container pool-scan1 "$scratch/scan1" "$scratch/scan1-console-again.log" \
  --network-bridge=pool0 --bind-ro="$repo:/src" --bind-ro="$share:/share"
join_network scan1 || fail "cannot give scan1 its address again"
scan1_before=$(scans scan1)
all_back() { [[ $(in_watch 'wait-*.bin') == 3 ]]; }
wait_until 120 all_back || row_failed "$row" "the waiting uploads were not filed once scan1 was back: $(in_watch 'wait-*.bin') of 3; scan1: $(on scan1 systemctl status --no-pager clamav-daemon.service tolvane-clamd-relay.socket 2>&1 | tail -20)"
back_after=$(awk -v a="$back_begun" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
s1=$(($(scans scan1) - scan1_before)) s2=$(($(scans scan2) - before2))
echo "  the 3 waiting uploads filed $back_after s after scan1's boot began; scans: scan1 $s1, scan2 $s2" >&2
((s1 == 3 && s2 == 0)) || row_failed "$row" "3 scans expected on scan1 alone, got scan1 $s1, scan2 $s2"
on ingest journalctl --since "@$journal_start" -u tolvane-filer.service -o cat --no-pager |
  grep -qF "can be reached: filing the waiting uploads" || row_failed "$row" "the journal does not say clamd can be reached again"

row=second-clamd-stopped
phase "table: the first scanner host back, the second's clamd still stopped"
expect_eq "the relay on scan2 with its clamd stopped" inactive "$(on scan2 systemctl is-active tolvane-clamd-relay.socket || true)"
before1=$(scans scan1) before2=$(scans scan2)
latencies=()
for n in 1 2 3 4 5 6; do
  fresh "stopped-$n.bin"
  upload_timed "stopped-$n.bin"
  wait_filed "stopped-$n.bin" 60 || row_failed "$row" "stopped-$n.bin was not filed with the second host's clamd stopped"
  latencies+=("$filed_after")
done
s1=$(($(scans scan1) - before1)) s2=$(($(scans scan2) - before2))
echo "  with scan2's clamd stopped (its relay refusing), each upload filed this long after its upload: ${latencies[*]} s; scans: scan1 $s1, scan2 $s2" >&2
((s1 == 6 && s2 == 0)) || row_failed "$row" "6 scans expected on scan1 alone, got scan1 $s1, scan2 $s2"

if [[ ${#table_failures[@]} -gt 0 ]]; then
  printf 'FAIL: %d rows failed:\n' "${#table_failures[@]}" >&2
  printf '  %s\n' "${table_failures[@]}" >&2
  exit 1
fi
echo "PASS: a clamd pool across hosts: the relay's refusals; $uploads_count uploads of $upload_mib MiB at $rate_one uploads/s through one scanner host, $rate_two through two ($ratio times); uploads filed through both, through the second with the first off, and once the first was back after both were down; in $((SECONDS - started)) s"
