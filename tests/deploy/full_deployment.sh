#!/usr/bin/env bash
# The whole deployment on a machine of its own, and how it fails. A fresh Debian 12 is installed
# with debootstrap and booted with systemd in a container (systemd-nspawn) that has no network
# but its own loopback, and a 16 MiB storage filesystem so that a full disk can be had. There:
#  1. the example playbook deploy/ingest-server.yml in --check mode must pass and change
#     nothing; then it applies the import role as on a real ingest server: apt installs
#     ClamAV, pure-ftpd and the tolvane package (fetched beforehand: the container needs no
#     network), and systemd runs the services. pure-ftpd must not have started before the
#     role's settings were in place; a second run, and one in --check --diff mode, must
#     change nothing;
#  2. the failure table below, each row an upload through curl or a client cut short, with
#     where the file must end up, within what time, and what the journal and tolvane's log
#     must say;
#  3. a run that fails after an FTP password change, then a good one: the new password works,
#     the old one no longer, a setting dropped from the variables is gone, and a further run
#     changes nothing;
#  4. the confinement of the filer's service: what tolvane's scanner child uses (Landlock,
#     inotify, leases) works with its settings, and systemd-analyze security rates it at most
#     4.0.
# The container is shut down and removed at the end.
# Needs root with CAP_NET_ADMIN, and Debian's package mirror (DEBIAN_MIRROR, default
# deb.debian.org). KEEP_CONTAINER=1 leaves the container running, and its folder in /var/tmp,
# for a look inside. FULL_DEPLOYMENT_CACHE=DIR keeps the installed Debian (before the role) as
# a tarball in DIR and reuses it, to save the download when the test is run again and again.
# Usage: full_deployment.sh TOLVANE_DEB
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/lib.sh"
deb=$(realpath "$1")
here=$(realpath "$(dirname "$0")")
repo=$(realpath "$here/../..")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
[[ $(id -u) == 0 ]] || skip "a container of its own needs root"
has_capability CAP_NET_ADMIN ||
  skip "no CAP_NET_ADMIN here: systemd-nspawn cannot give the container a private network"
for program in /usr/sbin/debootstrap /usr/bin/systemd-nspawn /usr/bin/nsenter /usr/bin/openssl; do
  [[ -x $program ]] || skip "no $program (scripts/deps test installs it)"
done

scratch=$(mktemp -d /var/tmp/full-deployment.XXXXXX)
rootfs=$scratch/rootfs share=$scratch/share
nspawn=
shut_down() {
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" # systemd-nspawn asks the container's systemd to power off
    for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$scratch"
}
[[ -n ${KEEP_CONTAINER:-} ]] || trap shut_down EXIT
started=$SECONDS
phase() { echo "full deployment ($((SECONDS - started)) s): $*" >&2; }

# --- the machine --------------------------------------------------------------------------
cache=${FULL_DEPLOYMENT_CACHE:+$FULL_DEPLOYMENT_CACHE/debian12-ingest-test.tar}
if [[ -n $cache && -s $cache ]]; then
  phase "unpacking the installed Debian 12 from $cache"
  mkdir "$rootfs"
  tar -C "$rootfs" -xpf "$cache" || fail "cannot unpack $cache"
  # Package lists as fresh as a new installation's, or apt would try to renew them offline.
  touch "$rootfs/var/lib/apt/lists" "$rootfs/var/lib/apt/periodic/update-success-stamp" 2>/dev/null || true
else
  phase "installing Debian 12 into $rootfs"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,ca-certificates \
    bookworm "$rootfs" "$mirror" >"$scratch/debootstrap.log" 2>&1 || {
    tail -20 "$scratch/debootstrap.log" >&2
    fail "debootstrap failed"
  }
  # The container installs from the package sources this machine uses, with their settings
  # (a mirror may need some); DEBIAN_MIRROR serves when this machine has none.
  shopt -s nullglob
  sources=(/etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  [[ -s /etc/apt/sources.list ]] && sources+=(/etc/apt/sources.list)
  if [[ ${#sources[@]} -gt 0 ]]; then
    : >"$rootfs/etc/apt/sources.list"
    for file in "${sources[@]}"; do cp "$file" "$rootfs$file"; done
    for file in $(grep -l '^Acquire::' /etc/apt/apt.conf.d/* 2>/dev/null); do
      cp "$file" "$rootfs$file"
    done
  else
    printf 'deb %s bookworm main\n' "$mirror" >"$rootfs/etc/apt/sources.list"
  fi
  shopt -u nullglob
  # Ansible (with python3-apt, which its apt module needs on the managed machine) and the
  # test's client are installed now; what the role installs (recommended packages too, as apt
  # would) is only fetched, so that the role's apt runs, offline, the whole installation.
  prepare() {
    systemd-nspawn --quiet --directory="$rootfs" --register=no --keep-unit --resolv-conf=replace-host \
      env DEBIAN_FRONTEND=noninteractive "$@" </dev/null >>"$scratch/apt.log" 2>&1
  }
  prepare apt-get update -q &&
    prepare apt-get install -q -y --no-install-recommends sudo python3 python3-apt ansible-core curl openssl &&
    prepare apt-get install -q -y --download-only clamav clamav-freshclam pure-ftpd python3 || {
    tail -20 "$scratch/apt.log" >&2
    fail "cannot install or fetch the container's packages"
  }
  if [[ -n $cache ]]; then
    mkdir -p "$FULL_DEPLOYMENT_CACHE"
    tar -C "$rootfs" -cpf "$cache.new" . && mv "$cache.new" "$cache"
  fi
fi

make_upload_fixtures "$share"
printf '%s\n' "$ftp_password" >"$share/password"
cp "$here/ftps_client.py" "$here/sandbox_probe.py" "$share/"
mkdir "$share/batch"
for n in $(seq -w 1 400); do printf 'batch file %s\n' "$n" >"$share/batch/f$n.txt"; done
head -c 4000000 /dev/zero | tr '\0' 'f' >"$share/four-megabytes.bin"
head -c 40000 /dev/zero | tr '\0' 's' >"$share/slow.bin"
printf '[ingest]\nlocalhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n' \
  >"$share/inventory.ini"
# The filer's waits are shortened, and it files four uploads at once.
settle_seconds=3
write_vars() { # FILE USERS-JSON [EXTRA-PURE-FTPD-SETTINGS-JSON-MEMBERS [MORE-JSON-MEMBERS]]
  cat >"$1" <<JSON
{
  "import_tolvane_package_file": "/packages/$(basename "$deb")",
  "import_ftp_tls_pem_file": "/share/pure-ftpd.pem",
  "ingest_ftp_users": $2,
  "import_pureftpd_extra_settings": {"Bind": "127.0.0.1,21"${3:+, $3}},
  "import_filer_jobs": 4,
  "import_filer_sweep_seconds": 2,
  "import_filer_settle_seconds": $settle_seconds,
  "import_filer_retry_seconds": 2,
  "import_filer_database_poll_seconds": 1,
  "import_filer_max_attempts": 3${4:+,
  $4}
}
JSON
}
write_vars "$share/vars.json" "$(ftp_users_json)"

machine=ingest-test-$$
# systemd-nspawn's own filter refuses Landlock to the whole container; it is let through, so
# that the filer's unit alone decides, as on a real host.
systemd-nspawn --quiet --directory="$rootfs" --boot --register=no --keep-unit \
  --private-network --machine="$machine" --console=passive \
  --system-call-filter='landlock_create_ruleset landlock_add_rule landlock_restrict_self' \
  --tmpfs=/home/ftp/storage:mode=0755,size=16m \
  --bind-ro="$repo:/src" --bind-ro="$(dirname "$deb"):/packages" --bind-ro="$share:/share" \
  >"$scratch/console.log" 2>&1 </dev/null &
nspawn=$!
leader=
for _ in $(seq 300); do
  leader=$(pgrep -P "$nspawn" -x systemd || true)
  [[ -n $leader ]] && break
  sleep 0.1
done
[[ -n $leader ]] || fail "the container did not start: $(cat "$scratch/console.log")"
inside() {
  nsenter --target "$leader" --all --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
# Until its systemd listens, systemctl cannot connect at all; then --wait waits for the boot.
state=
for _ in $(seq 300); do
  state=$(inside timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
[[ $state == running || $state == degraded ]] ||
  fail "the container's systemd is ${state:-unreachable}: $(tail -20 "$scratch/console.log")"

# --- the deployment ---------------------------------------------------------------------
playbook() { # VARS-FILE [ansible-playbook options]
  local vars=$1
  shift
  inside env ANSIBLE_CONFIG=/src/ansible.cfg ANSIBLE_NOCOLOR=1 ansible-playbook \
    -i /share/inventory.ini -e "@$vars" "$@" /src/deploy/ingest-server.yml
}
expect_unchanged() { # LOG WHAT
  grep -Eq 'localhost +: ok=[0-9]+ +changed=0 .*failed=0' "$1" || {
    grep -B3 '^changed:' "$1" >&2
    fail "$2 changed something"
  }
}
phase "the playbook in check mode, on the fresh host"
playbook /share/vars.json --check >"$scratch/check-run.log" 2>&1 || {
  tail -40 "$scratch/check-run.log" >&2
  fail "the example playbook fails in check mode on a fresh host"
}
[[ ! -e $rootfs/usr/sbin/pure-ftpd && ! -e $rootfs/usr/bin/tolvane ]] ||
  fail "the check-mode run installed something"

phase "the playbook, for real"
playbook /share/vars.json >"$scratch/first-run.log" 2>&1 || {
  tail -40 "$scratch/first-run.log" >&2
  fail "the example playbook failed"
}
playbook /share/vars.json >"$scratch/second-run.log" 2>&1 || fail "the second run failed"
expect_unchanged "$scratch/second-run.log" "a second run of the playbook"
playbook /share/vars.json --check --diff >"$scratch/check-again.log" 2>&1 || fail "check mode on the deployed host failed"
expect_unchanged "$scratch/check-again.log" "check mode on the deployed host"
for unit in pure-ftpd.service pure-uploadscript.service tolvane-filer.path tolvane-filer.timer; do
  expect_eq "$unit is" active "$(inside systemctl is-active "$unit" || true)"
  expect_eq "$unit starts at boot" enabled "$(inside systemctl is-enabled "$unit" 2>/dev/null || true)"
done
[[ -L $rootfs/etc/systemd/system/pure-ftpd.service.wants/pure-uploadscript.service ]] ||
  fail "starting pure-ftpd does not start the upload daemon"
[[ -x $rootfs/usr/bin/tolvane ]] || fail "the tolvane package is not installed"
# No window on Debian's defaults: pure-ftpd first started after the role wrote its settings.
first_ftp_start() {
  first_start=$(inside journalctl -u pure-ftpd.service -o short-unix --no-pager |
    sed -n 's/^\([0-9]*\)\..*Start.*/\1/p' | head -1)
  [[ -n $first_start ]]
}
configured=$(stat -c %Y "$rootfs/etc/pure-ftpd/conf/CallUploadScript")
wait_until 10 first_ftp_start || fail "the journal shows no start of pure-ftpd"
((first_start >= configured)) ||
  fail "pure-ftpd started at $first_start, before the role's settings were written ($configured)"
expect_eq "the log" "-rw-r----- root:adm" "$(stat -c '%A %U:%G' "$rootfs/var/log/tolvane/tolvane.log")"

# --- the failure table ------------------------------------------------------------------------
# The storage filesystem is the container's own mount: seen through its init's root.
S=/home/ftp/storage storage=/proc/$leader/root$S log=$rootfs/var/log/tolvane/tolvane.log
curl_ftp() { # curl options... (login, certificate and TLS on both connections given)
  inside curl --silent --show-error --max-time 60 --ssl-reqd --cacert /share/cert.pem \
    --config /share/curl.conf "$@"
}
upload() { # FILE REMOTE-PATH-URL-ENCODED [curl options]
  local file=$1 remote=$2
  shift 2
  curl_ftp "$@" --upload-file "/share/$file" "ftp://127.0.0.1/$remote" || fail "curl could not upload $file"
}
ftps() { inside python3 /share/ftps_client.py /share/cert.pem "$ftp_user" /share/password "$@"; }
in_incoming() { find "$storage/incoming" -mindepth 1 -type f -printf '%P\n' | sort; }
# The scanner, wrapped by a test fixture: it waits while the gate is closed, then for the
# delay, then runs ClamAV's own, except on uploads named to fail (ClamAV's status 2 is "could
# not scan").
inside dpkg-divert --quiet --local --rename --add /usr/bin/clamscan
mkdir -p "$rootfs/etc/import-test"
cat >"$rootfs/usr/bin/clamscan" <<'SH'
#!/bin/sh
while [ -e /etc/import-test/gate-closed ]; do sleep 0.05; done
sleep "$(cat /etc/import-test/delay 2>/dev/null || echo 0)"
for upload; do :; done
case ${upload##*/} in
  unscannable*) exit 2 ;;
  flaky*) [ -e /etc/import-test/flaky-fails ] && exit 2 ;;
esac
exec /usr/bin/clamscan.distrib "$@"
SH
chmod 0755 "$rootfs/usr/bin/clamscan"
close_gate() { : >"$rootfs/etc/import-test/gate-closed"; }
open_gate() { rm -f "$rootfs/etc/import-test/gate-closed"; }
scanners_waiting() { inside pgrep -c -f '^/bin/sh /usr/bin/clamscan' || true; }
ftp_listening() { inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/21' 2>/dev/null; }
scanners_are() { [[ $(scanners_waiting) == "$1" ]]; }
# filer_ran_after TIME: the filer's latest run started at TIME (seconds since the epoch) or
# later, and has ended.
filer_ran_after() {
  local -A unit
  local key value
  while IFS='=' read -r key value; do unit[$key]=$value; done < <(
    inside systemctl show --timestamp=unix -p ExecMainStartTimestamp -p ActiveState tolvane-filer.service)
  [[ ${unit[ExecMainStartTimestamp]:-} == @* && ${unit[ActiveState]:-} != activating ]] &&
    ((${unit[ExecMainStartTimestamp]#@} >= $1))
}
# filer_had_its_chance: waits until a run of the filer that started once what was uploaded
# until now had settled has ended: an upload still in incoming then was left there on purpose.
filer_had_its_chance() {
  local after=$(($(inside date +%s) + settle_seconds + 1))
  wait_until 30 filer_ran_after "$after" || fail "the filer did not run within 30 s"
}
upload_under_way() { compgen -G "$storage/incoming/.pureftpd-upload.*" >/dev/null; }

# Each row: an action (row_NAME), then where the upload must be within how many seconds of the
# action's end ("-": not there, nothing left in incoming), and what the journal (the filer's and
# the upload daemon's lines, at the priority given) and tolvane's log must have gained.
row_database_absent() {
  [[ -z $(find "$rootfs/var/lib/clamav" -name '*.hdb' -o -name '*.c[lv]d') ]] ||
    fail "the fresh host already has a signature database"
  upload clean.mov early.mov
  wait_until 10 grep -q "waiting for ClamAV's signature database" "$log" ||
    fail "the filer does not say it waits for the signature database"
  # It says so before it would hand tolvane anything, and stays at that until the database is
  # there.
  expect_eq "the filer, once it says it waits" activating "$(inside systemctl is-active tolvane-filer.service || true)"
  expect_eq "uploads waiting for the database" early.mov "$(in_incoming)"
  cp "$share/signatures/test.hdb" "$rootfs/var/lib/clamav/"
}
row_infected() { upload payload.bin payload.bin; }
row_daemon_stopped() {
  # The upload daemon stops while the upload goes on (40 kB over 4 s), and stays stopped.
  ftps slow nodaemon.bin 40000 4 >"$scratch/slow.txt" &
  client=$!
  wait_until 10 upload_under_way || fail "the slow upload did not start: $(cat "$scratch/slow.txt")"
  inside systemctl stop pure-uploadscript.service
  upload_under_way || fail "the slow upload had ended before the upload daemon stopped"
}
after_daemon_stopped() {
  inside systemctl start pure-uploadscript.service
  wait "$client" || fail "the upload during the upload daemon's stop failed: $(cat "$scratch/slow.txt")"
}
row_ftp_restarted() {
  close_gate
  upload clean.mov restart.mov
  wait_until 10 scanners_are 1 || fail "the scanner did not start on restart.mov"
  inside systemctl restart pure-ftpd.service
  wait_until 10 ftp_listening || fail "pure-ftpd does not listen again after its restart"
  expect_eq "scanners still at work after the restart" 1 "$(scanners_waiting)"
  open_gate
}
row_scan_fails_then_works() {
  : >"$rootfs/etc/import-test/flaky-fails"
  upload clean.mov flaky.mov
  wait_until 15 grep -q "not filed: $S/incoming/flaky.mov: exit status 2 (attempt 1 " "$log" ||
    fail "no failed attempt at flaky.mov"
  rm "$rootfs/etc/import-test/flaky-fails"
}
row_scan_fails_for_good() { upload clean.mov unscannable.bin; }
row_cut_short() {
  ftps cut cut.bin 2000000 655360 >"$scratch/cut.txt" || fail "the cut-short upload did not run"
  grep -q '^226 ' "$scratch/cut.txt" || fail "pure-ftpd did not take the cut-short upload: $(cat "$scratch/cut.txt")"
}
row_cut_short_temporary() {
  ftps cut big.bin.part 2000000 655360 >/dev/null || fail "the cut-short upload did not run"
  filer_had_its_chance
  expect_eq "an upload cut short under a temporary name" big.bin.part "$(in_incoming)"
  curl_ftp --quote 'DELE big.bin.part' ftp://127.0.0.1/ >/dev/null || fail "cannot remove big.bin.part"
  upload clean.mov renamed.mov.part --quote '-RNFR renamed.mov.part' --quote '-RNTO renamed.mov'
}
fill_storage_to() { # PERCENT: a file of root's in the storage tree takes up the space wanted
  local size used
  read -r size used < <(inside df -B1 --output=size,used /home/ftp/storage | tail -1)
  head -c $((size * $1 / 100 - used)) /dev/zero >"$storage/ballast" || fail "cannot fill the storage to $1%"
}
row_disk_full() {
  # 81% of the 16 MiB taken, below MaxDiskUsage: the 4 MB upload fills the disk.
  fill_storage_to 81
  if curl_ftp --upload-file /share/four-megabytes.bin ftp://127.0.0.1/full.bin 2>/dev/null; then
    fail "an upload larger than the free space went through"
  fi
  filer_had_its_chance
  expect_eq "an upload cut short by the full disk" full.bin "$(in_incoming)"
  [[ $(stat -c %s "$storage/incoming/full.bin") -lt 4000000 ]] || fail "full.bin is whole"
  rm "$storage/ballast"
  upload four-megabytes.bin full.bin
}
row_above_max_disk_usage() {
  fill_storage_to 95
  if curl_ftp --upload-file /share/clean.mov ftp://127.0.0.1/refused.mov 2>"$scratch/curl.err"; then
    fail "an upload above MaxDiskUsage was accepted"
  fi
  grep -q '552' "$scratch/curl.err" || fail "the upload was refused, but not as disk full: $(cat "$scratch/curl.err")"
  rm "$storage/ballast"
}
row_clear_data() {
  # TLS for the login only, the data connection in the clear (PROT C).
  if inside curl --silent --max-time 60 --ftp-ssl-control --cacert /share/cert.pem \
    --config /share/curl.conf --upload-file /share/clean.mov ftp://127.0.0.1/clear.mov; then
    fail "an upload over a data connection in the clear was accepted"
  fi
}
row_batch() {
  # 400 uploads in one session while no scanner may finish: the session must not wait on them.
  close_gate
  printf '0.05\n' >"$rootfs/etc/import-test/delay"
  local session=$SECONDS
  ftps put batch /share/batch >/dev/null || fail "the batch's session failed"
  echo "  400 uploads in one session in $((SECONDS - session)) s, with no scan able to end" >&2
  expect_eq "uploads of the batch in incoming once the session ended" 400 "$(in_incoming | grep -c '^batch/')"
  wait_until 10 scanners_are 4 || true
  expect_eq "scanners at work at once (import_filer_jobs)" 4 "$(scanners_waiting)"
  open_gate
}
batch_filed() { [[ $(find "$storage/watchfolder/batch" -type f 2>/dev/null | wc -l) == 400 ]]; }

journal_since() { # SINCE PRIORITIES: the filer's and the upload daemon's journal lines
  inside journalctl --since "@$1" -p "$2" -o cat --no-pager -u tolvane-filer.service \
    -u pure-uploadscript.service
}
journal_has() { grep -qF -- "$3" <<<"$(journal_since "$1" "$2")"; } # SINCE PRIORITIES TEXT
log_gained() { tail -n +$(($1 + 1)) "$log" | grep -qF -- "$2"; }    # LINES-BEFORE TEXT
in_watch() { echo "$S/incoming/$1 moved to $S/watchfolder/$1"; }
# Columns: row | the upload, in incoming | where it must end up (a pattern matching one file;
# "=SIZE": with that size; "-": nowhere, nothing is left in incoming) | within how many seconds of the row's action |
# priority of the journal line the row must produce | its text | a text of tolvane's log lines.
rows=(
  "database_absent|early.mov|watchfolder/early.mov|15|warning|waiting for ClamAV's signature database in /var/lib/clamav before scanning; 1 upload waiting in $S/incoming (1 not filed yet)|$(in_watch early.mov)"
  "infected|payload.bin|quarantine/payload.bin|15|err|infected, moved to $S/quarantine by ClamAV: $S/incoming/payload.bin; 0 uploads waiting in $S/incoming|exit status 1"
  "daemon_stopped|nodaemon.bin|watchfolder/nodaemon.bin|20|info|filed: $(in_watch nodaemon.bin)|$(in_watch nodaemon.bin)"
  "ftp_restarted|restart.mov|watchfolder/restart.mov|15|info|filed: $(in_watch restart.mov)|$(in_watch restart.mov)"
  "scan_fails_then_works|flaky.mov|watchfolder/flaky.mov|20|err|not filed: $S/incoming/flaky.mov: exit status 2 (attempt 1 of 3, retried in 2 s); 1 upload waiting in $S/incoming (1 failing)|$(in_watch flaky.mov)"
  "scan_fails_for_good|unscannable.bin|quarantine/unfiled/*-unscannable.bin|40|err|not filed after 3 attempts, moved to the quarantine: $S/incoming/unscannable.bin to $S/quarantine/unfiled/|exit status 2"
  "cut_short|cut.bin|watchfolder/cut.bin=655360|15|info|filed: $(in_watch cut.bin)|$(in_watch cut.bin)"
  "cut_short_temporary|renamed.mov|watchfolder/renamed.mov|20|notice|1 upload waiting in $S/incoming (1 under a temporary name)|$(in_watch renamed.mov)"
  "disk_full|full.bin|watchfolder/full.bin=4000000|15|err|held back, not filed: $S/incoming/full.bin: the disk was full when its upload ended at|$(in_watch full.bin)"
  "above_max_disk_usage|refused.mov|-|0|-|-|-"
  "clear_data|clear.mov|-|0|-|-|-"
  "batch|batch/f400.txt|watchfolder/batch/f400.txt|120|info|filed: $(in_watch batch/f400.txt)|$(in_watch batch/f400.txt)"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name upload where within priority journal_text log_text <<<"$row"
  phase "row $name"
  since=$(inside date +%s.%N)
  log_lines=$(wc -l <"$log")
  "row_$name"
  acted=$SECONDS
  if [[ $where == - ]]; then
    expect_eq "$name: files left in incoming" "" "$(in_incoming)"
  else
    wait_until "$within" compgen -G "$storage/${where%%=*}" >/dev/null ||
      fail "$name: no $where within $within s; incoming holds: $(in_incoming | head -5); log: $(tail -n +$((log_lines + 1)) "$log")"
    mapfile -t files < <(compgen -G "$storage/${where%%=*}")
    expect_eq "$name: files matching $where" 1 "${#files[@]}"
    file=${files[0]}
    [[ $where != *=* ]] || expect_eq "$name: size of $where" "${where#*=}" "$(stat -c %s "$file")"
    [[ $name != batch ]] || wait_until "$within" batch_filed || fail "batch: not all 400 filed within $within s"
    echo "  $where after $((SECONDS - acted)) s" >&2
  fi
  [[ $(type -t "after_$name") != function ]] || "after_$name"
  if [[ $priority != - ]]; then
    # The upload is in place a moment before its lines are written, and the journal takes in
    # a service's lines on its own time: both are waited for.
    wait_until 10 journal_has "$since" "$priority..$priority" "$journal_text" ||
      fail "$name: the journal has no $priority line \"$journal_text\"; it has: $(journal_since "$since" "$priority..$priority")"
    wait_until 10 log_gained "$log_lines" "$log_text" ||
      fail "$name: tolvane's log has no \"$log_text\"; it gained: $(tail -n +$((log_lines + 1)) "$log")"
  fi
  expect_eq "$name: errors in the journal about other uploads" "" \
    "$(journal_since "$since" err | grep -vF -- "$S/incoming/$upload" || true)"
done
expect_eq "uploads left in incoming after the table" "" "$(in_incoming)"
rm "$rootfs/usr/bin/clamscan"
inside dpkg-divert --quiet --local --rename --remove /usr/bin/clamscan || fail "cannot put ClamAV's scanner back"

# --- a run that fails after a password change, then good ones --------------------------------
phase "a failed run after a password change, then good ones"
new_password=changed-upload-password
new_users=$(printf '[{"name": "%s", "password_hash": "%s"}]' "$ftp_user" "$(openssl passwd -6 "$new_password")")
write_vars "$share/vars-new.json" "$new_users"
# The user list is written, then its database cannot be: the run fails between the two, with
# one more pure-ftpd setting written on the way.
write_vars "$share/vars-failing.json" "$new_users" '"MaxClientsNumber": "20"' \
  '"import_pureftpd_db_file": "/nonexistent/pureftpd.pdb"'
if playbook /share/vars-failing.json >"$scratch/failing-run.log" 2>&1; then
  fail "the run meant to fail passed"
fi
grep -q 'Rebuild the FTP user database' "$scratch/failing-run.log" || fail "the run failed elsewhere: $(tail -20 "$scratch/failing-run.log")"
[[ -e $rootfs/etc/pure-ftpd/conf/MaxClientsNumber ]] || fail "the failing run did not write its extra setting"
playbook /share/vars-new.json >"$scratch/good-run.log" 2>&1 || {
  tail -40 "$scratch/good-run.log" >&2
  fail "the run after the failed one failed"
}
[[ ! -e $rootfs/etc/pure-ftpd/conf/MaxClientsNumber ]] || fail "a setting dropped from the variables is still in force"
printf 'user = "%s:%s"\n' "$ftp_user" "$new_password" >"$share/curl-new.conf"
wait_until 20 ftp_listening || fail "pure-ftpd does not listen after the good run"
inside curl --silent --show-error --max-time 60 --ssl-reqd --cacert /share/cert.pem --config /share/curl-new.conf \
  --upload-file /share/clean.mov ftp://127.0.0.1/new-password.mov || fail "the new password is refused"
if curl_ftp --upload-file /share/clean.mov ftp://127.0.0.1/old-password.mov 2>/dev/null; then
  fail "the old password still works"
fi
playbook /share/vars-new.json >"$scratch/last-run.log" 2>&1 || fail "the last run failed"
expect_unchanged "$scratch/last-run.log" "a run after the good one"
wait_until 20 [ -e "$storage/watchfolder/new-password.mov" ] || fail "new-password.mov was not filed"

# --- the filer's confinement ---------------------------------------------------------------------
# With all its unit's settings, what tolvane's scanner child uses must work: Landlock, inotify,
# leases. The probe runs in the filer's place, by a drop-in, and writes its results into the
# filer's state folder. A filer run that the timer started just before would be joined by the
# start below instead of a run of the probe: the triggers are stopped and that run waited for.
probe_results=$rootfs/var/lib/tolvane-filer/probe-results
mkdir -p "$rootfs/etc/systemd/system/tolvane-filer.service.d"
printf '[Service]\nExecStart=\nExecStart=/usr/bin/python3 /share/sandbox_probe.py /var/lib/tolvane-filer\n' \
  >"$rootfs/etc/systemd/system/tolvane-filer.service.d/probe.conf"
inside systemctl stop tolvane-filer.path tolvane-filer.timer
filer_idle() { [[ $(inside systemctl is-active tolvane-filer.service || true) != activating ]]; }
wait_until 60 filer_idle || fail "the filer is still running 60 s after its triggers stopped"
rm -f "$probe_results"
inside systemctl daemon-reload
inside systemctl start tolvane-filer.service ||
  fail "the filer's unit with the sandbox probe failed: $(inside journalctl -u tolvane-filer.service -n 20 -o cat --no-pager)"
[[ -e $probe_results ]] ||
  fail "the sandbox probe did not run: no $probe_results after a start of the filer's unit with the probe's drop-in; $(inside systemctl show -p ExecStart -p DropInPaths tolvane-filer.service)"
expect_eq "what tolvane's scanner child can use in the filer's confinement" "\
inotify: ok
lease: ok
landlock ruleset: ok
landlock restrict: ok" "$(cat "$probe_results")"
rm -f "$probe_results"
rm -r "$rootfs/etc/systemd/system/tolvane-filer.service.d"
inside systemctl daemon-reload
inside systemctl start tolvane-filer.path tolvane-filer.timer
exposure=$(inside systemd-analyze security --no-pager tolvane-filer.service |
  sed -n 's/.*Overall exposure level for tolvane-filer.service: \([0-9.]*\).*/\1/p')
[[ -n $exposure ]] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' ||
  fail "the filer's exposure is $exposure, more than 4.0: $(inside systemd-analyze security --no-pager tolvane-filer.service | grep -v '^  ✓')"
phase "systemd-analyze security tolvane-filer.service: $exposure"
echo "PASS: deployed by the example playbook under systemd (check mode, idempotence, after a failed run); every row of the failure table; filer exposure $exposure"
