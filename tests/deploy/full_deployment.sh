#!/usr/bin/env bash
# The whole deployment on a machine of its own, and how it fails. A fresh Debian (RELEASE:
# bookworm, Debian 12, unless told; trixie, Debian 13) is installed with debootstrap and booted
# with systemd in a container (systemd-nspawn) that has no network but its own loopback, and a
# 16 MiB storage filesystem so that a full disk can be had. There:
#  1. the example playbook deploy/ingest-server.yml in --check mode must pass and change
#     nothing; then it applies the import role as on a real ingest server, with clamscan as
#     the scanner: apt installs ClamAV, pure-ftpd and the tolvane package (fetched beforehand:
#     the container needs no network), and systemd runs the services. Uploads wait for the
#     signature database; the role is applied again with clamd, the default, over them (an
#     upgrade): apt installs clamav-daemon, the role sets its limits, and the waiting uploads
#     are filed through clamd once the database is there. pure-ftpd must not have started
#     before the role's settings were in place; a second run, and one in --check --diff mode
#     after a dpkg-reconfigure of clamav-daemon, must change nothing;
#  2. the failure tables below, each row an upload through curl or a client cut short, with
#     where the file must end up, within what time, and what the journal and tolvane's log
#     must say: through clamd (clamd stopped and killed, archives over its limits, ...), and
#     a few through clamscan;
#  3. tables of what keeps uploaders apart and limits them, each row reported and the test
#     failed at its end: another user's pending and sending uploads out of reach (read,
#     overwrite, rename, delete, delete while sending, list), a folder shared as asked;
#     different uploads whose names clean alike, both kept; sessions per user and per address,
#     a quota, a password guesser banned by fail2ban; TLS suites refused and accepted; tolvane
#     killed at each step of its move (found by strace), and the upload filed exactly once;
#  4. a run that fails after an FTP password change, then a good one: the new password works,
#     the old one no longer, a setting dropped from the variables is gone, and a further run
#     changes nothing;
#  5. the confinement of the filer's service: what tolvane's scanner child uses (Landlock,
#     inotify, leases) works with its settings, and systemd-analyze security rates it, and the
#     upload daemon's service, at most 4.0.
# The container is shut down and removed at the end.
# Needs root with CAP_NET_ADMIN, and Debian's package mirror (DEBIAN_MIRROR, default
# deb.debian.org). KEEP_CONTAINER=1 leaves the container running, and its folder in /var/tmp,
# for a look inside. FULL_DEPLOYMENT_CACHE=DIR keeps the installed Debian (before the role) as
# a tarball in DIR and reuses it, to save the download when the test is run again and again.
# TOLVANE_DEB may be built on either release: where RELEASE's C library is older than the one it
# needs (a package built on Debian 13, deployed on 12), a package is built on RELEASE for the
# run (scripts/package --release; BUILD_PACKAGE_ON_RELEASE=1 does so in any case), and the role
# is given both, to take the one for its release.
# Usage: full_deployment.sh TOLVANE_DEB [RELEASE]
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/lib.sh"
deb=$(realpath "$1")
release=${2:-bookworm}
case $release in
  bookworm) debian="Debian 12" ;;
  trixie) debian="Debian 13" ;;
  *) fail "usage: full_deployment.sh TOLVANE_DEB [bookworm|trixie], not $release" ;;
esac
here=$(realpath "$(dirname "$0")")
repo=$(realpath "$here/../..")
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
# What the role installs here, besides what every test container has (lib.sh), is fetched with
# it; the role's apt then runs, offline, the whole installation.
container_role_packages+=(python3-systemd prometheus-node-exporter openssh-server)
phase "installing $debian ($release) into $rootfs, or unpacking it from FULL_DEPLOYMENT_CACHE"
install_debian "$rootfs" "$scratch" "$release"
# The package given, where this release's C library is new enough for it; otherwise one built
# on this release, which the role must then take by the host's release over the one given for
# every release.
package=$(package_for_release "$deb" "$rootfs" "$scratch/package-$release")
if [[ $package == "$deb" ]]; then
  package_settings="\"import_tolvane_package_file\": \"/packages/$(basename "$deb")\""
else
  package_settings="\"import_tolvane_package_file\": \"/packages/$(basename "$deb")\",
  \"import_tolvane_package_files\": {\"$release\": \"/packages-$release/$(basename "$package")\"}"
fi

make_upload_fixtures "$share"
printf '%s\n' "$ftp_password" >"$share/password"
# More FTP users, for the tables of what keeps users apart and what limits them: each with a
# password of its own (in /share/password-USER, and for curl in /share/curl-USER.conf). carol
# has a quota of 1 MiB; dave and erin share the folder team, as asked.
for user in alice bob carol dave erin; do
  printf 'password of %s\n' "$user" >"$share/password-$user"
  printf 'user = "%s:password of %s"\n' "$user" "$user" >"$share/curl-$user.conf"
done
cp "$share/password" "$share/password-$ftp_user"
cp "$share/curl.conf" "$share/curl-$ftp_user.conf"
all_users_json() {
  local json hash user
  json=$(ftp_users_json)
  json=${json%]}
  for user in alice bob carol dave erin; do
    hash=$(openssl passwd -6 "password of $user")
    json+=", {\"name\": \"$user\", \"password_hash\": \"$hash\""
    case $user in
      carol) json+=', "quota_megabytes": 1' ;;
      dave | erin) json+=', "folder": "team", "shared": true' ;;
    esac
    json+="}"
  done
  echo "$json]"
}
cp "$here/ftps_client.py" "$here/sandbox_probe.py" "$share/"
mkdir "$share/batch"
for n in $(seq -w 1 400); do printf 'batch file %s\n' "$n" >"$share/batch/f$n.txt"; done
head -c 4000000 /dev/zero | tr '\0' 'f' >"$share/four-megabytes.bin"
# clamd takes a while over 12 MB of random bytes: long enough to be killed while it scans.
head -c 12000000 /dev/urandom >"$share/random.bin"
# Archives that carry the test's signature: past clamd's limits of 200 files and 6 levels, and
# within them.
python3 - "$share" <<'PY' || fail "cannot make the archive fixtures"
import io, sys, zipfile
share = sys.argv[1]
payload = open(share + "/payload.bin", "rb").read()
with zipfile.ZipFile(share + "/many.zip", "w") as archive:
    for n in range(200):
        archive.writestr("m%03d.txt" % n, "member %d of an archive of many\n" % n)
    archive.writestr("zz-last.bin", payload)
for name, levels in (("deep.zip", 8), ("shallow.zip", 4)):
    data, inner = payload, "payload.bin"
    for level in range(levels):
        held = io.BytesIO()
        with zipfile.ZipFile(held, "w") as archive:
            archive.writestr(inner, data)
        data, inner = held.getvalue(), "level%d.zip" % level
    open(share + "/" + name, "wb").write(data)
PY
head -c 40000 /dev/zero | tr '\0' 's' >"$share/slow.bin"
printf '[ingest]\nlocalhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n' \
  >"$share/inventory.ini"
# The filer's waits are shortened, and it files four uploads at once; sessions are limited to
# 3 per user and 8 per address, three failed logins ban an address, and uploads left waiting
# are named after 10 s.
settle_seconds=3 stale_seconds=10 sessions_per_user=3 sessions_per_address=8 ban_after=3
write_vars() { # FILE USERS-JSON [EXTRA-PURE-FTPD-SETTINGS-JSON-MEMBERS [MORE-JSON-MEMBERS]]
  cat >"$1" <<JSON
{
  $package_settings,
  "import_ftp_tls_pem_file": "/share/pure-ftpd.pem",
  "ingest_ftp_users": $2,
  "import_pureftpd_extra_settings": {"Bind": "127.0.0.1,21"${3:+, $3}},
  "import_filer_jobs": 4,
  "import_filer_sweep_seconds": 2,
  "import_filer_settle_seconds": $settle_seconds,
  "import_filer_retry_seconds": 2,
  "import_filer_database_poll_seconds": 1,
  "import_filer_stale_seconds": $stale_seconds,
  "import_ftp_max_sessions_per_user": $sessions_per_user,
  "import_ftp_max_sessions_per_address": $sessions_per_address,
  "import_fail2ban_max_retry": $ban_after,
  "import_fail2ban_ban_seconds": 600,
  "import_filer_max_attempts": 3${4:+,
  $4}
}
JSON
}
write_vars "$share/vars.json" "$(all_users_json)"
write_vars "$share/vars-clamscan.json" "$(all_users_json)" '' '"import_scanner": "clamscan"'

machine=ingest-test-$$
# systemd-nspawn's own filter refuses Landlock to the whole container; it is let through, so
# that the filer's unit alone decides, as on a real host.
systemd-nspawn --quiet --directory="$rootfs" --boot --register=no --keep-unit \
  --private-network --machine="$machine" --console=passive \
  --system-call-filter='landlock_create_ruleset landlock_add_rule landlock_restrict_self' \
  --tmpfs=/home/ftp/storage:mode=0755,size=16m \
  --bind-ro="$repo:/src" --bind-ro="$(dirname "$deb"):/packages" --bind-ro="$(dirname "$package"):/packages-$release" \
  --bind-ro="$share:/share" \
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
source "$here/sftp_rows.sh" # SFTP: check mode on the fresh host here, its tables (sftp_tables) below
phase "the playbook in check mode, on the fresh host"
playbook /share/vars.json --check >"$scratch/check-run.log" 2>&1 || {
  tail -40 "$scratch/check-run.log" >&2
  fail "the example playbook fails in check mode on a fresh host"
}
[[ ! -e $rootfs/usr/sbin/pure-ftpd && ! -e $rootfs/usr/bin/tolvane ]] ||
  fail "the check-mode run installed something"

# A package that needs a newer C library than the host's, as one built on a later release does,
# is refused before anything is installed, with what to build instead.
phase "the playbook with a package that needs a newer C library, refused"
dpkg-deb -R "$package" "$scratch/newer-libc" || fail "cannot unpack $package"
sed -i 's/^Depends: .*/Depends: libc6 (>= 99)/' "$scratch/newer-libc/DEBIAN/control"
dpkg-deb --root-owner-group -b "$scratch/newer-libc" "$share/newer-libc.deb" >/dev/null ||
  fail "cannot build the package that needs a newer C library"
package_settings='"import_tolvane_package_file": "/share/newer-libc.deb"' \
  write_vars "$share/vars-newer-libc.json" "$(ftp_users_json)"
! playbook /share/vars-newer-libc.json >"$scratch/newer-libc-run.log" 2>&1 ||
  fail "the role installed a package that needs libc6 (>= 99)"
built_on=$(dpkg-deb -f "$package" Description | tail -n 1 | sed 's/^ //; s/\.$//')
libc=$(dpkg-query --admindir="$rootfs/var/lib/dpkg" -W -f='${Version}' libc6)
refusal="/share/newer-libc.deb ($built_on) needs libc6 (>= 99); this host, $debian ($release), has"
refusal+=" libc6 $libc. Build the package on $release or an earlier release (\`sudo scripts/package"
refusal+=" --release $release\` leaves it in build-package-$release/) and name it in"
refusal+=" import_tolvane_package_files.$release (see the README)"
grep -qF "$refusal" "$scratch/newer-libc-run.log" || {
  grep -A3 '^fatal:' "$scratch/newer-libc-run.log" >&2
  fail "the refusal does not say: $refusal"
}
for path in /usr/bin/tolvane /usr/sbin/pure-ftpd /usr/bin/clamscan /usr/sbin/sshd; do
  [[ ! -e $rootfs$path ]] || fail "the refused run installed $path"
done

phase "the playbook with clamscan as the scanner, for real"
playbook /share/vars-clamscan.json >"$scratch/first-run.log" 2>&1 || {
  tail -40 "$scratch/first-run.log" >&2
  fail "the example playbook failed"
}
cmp -s "$package" "$rootfs/var/cache/import/tolvane.deb" ||
  fail "the role did not take $package, the tolvane package for $release"
expect_eq "the installed tolvane's release" "$built_on." \
  "$(inside dpkg-query -W -f='${Description}' tolvane | tail -n 1 | sed 's/^ //')"
playbook /share/vars-clamscan.json >"$scratch/second-run.log" 2>&1 || fail "the second run failed"
expect_unchanged "$scratch/second-run.log" "a second run of the playbook"
[[ ! -e $rootfs/usr/sbin/clamd ]] || fail "clamav-daemon was installed with clamscan as the scanner"
# What the role chose by the host's release: on Debian 12, fail2ban's sshd jail pointed at the
# journal (Debian 13's fail2ban reads it by itself); either way both jails run. On both, a
# restart of a filer run systemd could not place into its cgroup.
case $release in
  bookworm) chosen=$'Restart=on-failure\n[sshd]' ;;
  *) chosen=Restart=on-failure ;;
esac
expect_eq "the settings the role chose for $debian" "$chosen" \
  "$(grep -hx -e 'Restart=on-failure' -e '\[sshd\]' "$rootfs/etc/systemd/system/tolvane-filer.service" \
    "$rootfs/etc/fail2ban/jail.d/import-pure-ftpd.conf" || true)"
wait_until 30 eval '[[ $(inside fail2ban-client status 2>/dev/null | sed -n "s/.*Jail list:\s*//p") == "pure-ftpd, sshd" ]]' ||
  fail "fail2ban does not run the jails pure-ftpd and sshd: $(inside fail2ban-client status 2>&1 | tr '\n' ' ')"

S=/home/ftp/storage storage=/proc/$leader/root$S log=$rootfs/var/log/tolvane/tolvane.log
T=$ftp_user # the failure table's uploads are in this user's folder
curl_ftp() { # curl options... (login, certificate and TLS on both connections given)
  inside curl --silent --show-error --max-time 60 --ssl-reqd --cacert /share/cert.pem \
    --config /share/curl.conf "$@"
}
upload() { # FILE REMOTE-PATH-URL-ENCODED [curl options]
  local file=$1 remote=$2
  shift 2
  curl_ftp "$@" --upload-file "/share/$file" "ftp://127.0.0.1/$remote" || fail "curl could not upload $file"
}
# The uploads in incoming, below their users' folders (pure-ftpd's quota counts are none).
in_incoming() { find "$storage/incoming" -mindepth 1 -type f ! -name .ftpquota -printf '%P\n' | sort; }
# clamscan, wrapped by a test fixture: it waits while the gate is closed, then for the delay,
# then runs ClamAV's own, except on uploads named to fail (ClamAV's status 2 is "could not
# scan"). Its gate stays closed while clamd scans: an upload filed meanwhile went through clamd.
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
close_clamscan_gate() { : >"$rootfs/etc/import-test/gate-closed"; }
open_clamscan_gate() { rm -f "$rootfs/etc/import-test/gate-closed"; }
clamscans_waiting() { inside pgrep -c -f '^/bin/sh /usr/bin/clamscan' || true; }
close_clamscan_gate

# --- an upgrade from clamscan to clamd, over waiting uploads ---------------------------------
# No signature database yet: uploads wait. The role, applied with clamd, restarts the filer on
# its new unit; once the database is there, the uploads are filed through clamd (clamscan's gate
# stays closed).
phase "uploads waiting for the database, with clamscan"
for n in 1 2 3; do upload clean.mov "upgrade-$n.mov"; done
wait_until 20 grep -q "waiting for ClamAV's signature database" "$log" ||
  fail "the filer does not say it waits for the signature database: $(tail -3 "$log")"
expect_eq "uploads waiting for the database" "$T/upgrade-1.mov
$T/upgrade-2.mov
$T/upgrade-3.mov" "$(in_incoming)"
filer_pid() { inside systemctl show -p MainPID --value tolvane-filer.service; }
old_filer=$(filer_pid)

phase "the playbook with clamd as the scanner, over the waiting uploads"
playbook /share/vars.json >"$scratch/upgrade-run.log" 2>&1 || {
  tail -40 "$scratch/upgrade-run.log" >&2
  fail "the playbook switching to clamd failed"
}
playbook /share/vars.json >"$scratch/upgrade-again.log" 2>&1 || fail "the second run with clamd failed"
expect_unchanged "$scratch/upgrade-again.log" "a second run of the playbook with clamd"
# The filer at work waiting for the database was restarted on its new unit.
filer_on_clamd() {
  local pid
  pid=$(filer_pid)
  [[ $pid != 0 && $pid != "$old_filer" ]] &&
    tr '\0' '\n' <"/proc/$leader/root/proc/$pid/environ" 2>/dev/null | grep -qx 'TOLVANE_CLAMD=/run/clamav/clamd.ctl'
}
wait_until 20 filer_on_clamd || fail "the filer at work was not restarted on its unit with clamd: pid $(filer_pid), before $old_filer"
expect_eq "uploads waiting after the switch" 3 "$(in_incoming | wc -l)"
expect_eq "clamd without a database" inactive "$(inside systemctl is-active clamav-daemon.service || true)"
# clamd's limits, as clamd reads them: also once the package wrote clamd.conf again.
expect_eq "clamd's limits" "$clamd_expected_limits" "$(clamd_limits inside)"
inside env DEBIAN_FRONTEND=noninteractive dpkg-reconfigure clamav-daemon >"$scratch/reconfigure.log" 2>&1 ||
  fail "dpkg-reconfigure clamav-daemon failed: $(tail -5 "$scratch/reconfigure.log")"
expect_eq "clamd's limits after dpkg-reconfigure clamav-daemon" "$clamd_expected_limits" \
  "$(clamd_limits inside)"
grep -qxF "$S/** r," "$rootfs/etc/apparmor.d/local/usr.sbin.clamd" ||
  fail "clamd's AppArmor profile has no rule for the storage tree: $(cat "$rootfs/etc/apparmor.d/local/usr.sbin.clamd")"
playbook /share/vars.json --check --diff >"$scratch/check-again.log" 2>&1 || fail "check mode on the deployed host failed"
expect_unchanged "$scratch/check-again.log" "check mode on the deployed host, after dpkg-reconfigure clamav-daemon"
for unit in pure-ftpd.service pure-uploadscript.service tolvane-filer.path tolvane-filer.timer tolvane-clamd.path; do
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
ftps() { inside python3 /share/ftps_client.py /share/cert.pem "$ftp_user" /share/password "$@"; }
T_account=ftpupload:ftpupload # the upload account, owner of every upload
# The scanner's gate: clamd is held (SIGSTOP: connections wait for it), clamscan waits on the
# wrapper's gate; a scan at work is a tolvane waiting for clamd, or a clamscan. clamd's main
# process gets the signal itself: `systemctl kill` also walks the unit's cgroup, which some
# kernels answer with EIO ("Failed to send signal SIGSTOP to auxiliary processes").
scanner=clamd
signal_clamd() {
  local pid
  pid=$(inside systemctl show -P MainPID clamav-daemon.service)
  [[ $pid =~ ^[1-9][0-9]*$ ]] || fail "clamav-daemon has no main process to send SIG$1 to"
  inside sh -c 'kill -"$1" "$2"' sh "$1" "$pid"
}
close_gate() {
  if [[ $scanner == clamd ]]; then signal_clamd STOP; else close_clamscan_gate; fi
}
open_gate() {
  if [[ $scanner == clamd ]]; then signal_clamd CONT; else open_clamscan_gate; fi
}
scanners_waiting() {
  if [[ $scanner == clamd ]]; then inside pgrep -c -x tolvane || true; else clamscans_waiting; fi
}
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
upload_under_way() { compgen -G "$storage/incoming/${1:-$T}/.pureftpd-upload.*" >/dev/null; } # [USER]

# Each row: an action (row_NAME), then where the upload must be within how many seconds of the
# action's end ("-": not there, nothing left in incoming), and what the journal (the filer's and
# the upload daemon's lines, at the priority given) and tolvane's log must have gained.
row_database_absent() {
  [[ -z $(find "$rootfs/var/lib/clamav" -name '*.hdb' -o -name '*.c[lv]d') ]] ||
    fail "the fresh host already has a signature database"
  upload clean.mov early.mov
  wait_until 10 log_gained "$log_lines" "waiting for ClamAV's signature database" ||
    fail "the filer does not say it waits for the signature database"
  # It says so before it would hand tolvane anything, and stays at that until the database is
  # there; clamd cannot start without one.
  expect_eq "the filer, once it says it waits" activating "$(inside systemctl is-active tolvane-filer.service || true)"
  expect_eq "uploads waiting for the database" "$T/early.mov
$T/upgrade-1.mov
$T/upgrade-2.mov
$T/upgrade-3.mov" "$(in_incoming)"
  expect_eq "clamd without a database" inactive "$(inside systemctl is-active clamav-daemon.service || true)"
  cp "$share/signatures/test.hdb" "$rootfs/var/lib/clamav/"
}
after_database_absent() {
  # What waited from before the switch to clamd is filed too, through clamd: clamscan's gate
  # is closed.
  for n in 1 2 3; do
    wait_until 20 [ -f "$storage/watchfolder/$T/upgrade-$n.mov" ] || fail "upgrade-$n.mov was not filed after the switch to clamd"
  done
  expect_eq "clamscans at work" 0 "$(clamscans_waiting)"
  expect_eq "clamd, once the database is there" active "$(inside systemctl is-active clamav-daemon.service || true)"
}
row_infected() { upload payload.bin payload.bin; }
row_zip_many() { upload many.zip many.zip; }
row_zip_deep() { upload deep.zip deep.zip; }
row_zip_shallow() { upload shallow.zip shallow.zip; }
row_clamd_stopped() {
  # clamd stops while three uploads wait for its answer, and stays stopped a while.
  close_gate
  for n in 1 2 3; do upload clean.mov "stopped-$n.mov"; done
  wait_until 10 scanners_are 3 || fail "the scans of stopped-*.mov did not start: $(scanners_waiting)"
  inside systemctl stop tolvane-clamd.path clamav-daemon.socket clamav-daemon.service
  wait_until 20 log_gained "$log_lines" "waiting for clamd before scanning: clamd /run/clamav/clamd.ctl: " ||
    fail "the filer does not say it waits for clamd: $(tail -n +$((log_lines + 1)) "$log")"
  expect_eq "uploads waiting for clamd" "$T/stopped-1.mov
$T/stopped-2.mov
$T/stopped-3.mov" "$(in_incoming)"
  inside systemctl start tolvane-clamd.path
}
after_clamd_stopped() {
  for n in 1 2; do
    wait_until 20 [ -f "$storage/watchfolder/$T/stopped-$n.mov" ] || fail "stopped-$n.mov was not filed once clamd was back"
  done
}
row_clamd_killed() {
  # clamd is killed while it scans the upload (it has the file open).
  inside bash -c '
    pid=$(systemctl show -p MainPID --value clamav-daemon.service)
    for _ in $(seq 200000); do
      if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "/killed.bin$"; then
        kill -KILL "$pid" && echo "killed clamd ($pid) while it scanned killed.bin" && exit 0
      fi
    done
    echo "clamd ($pid) never had killed.bin open"; exit 1' >"$scratch/killer.txt" 2>&1 &
  local killer=$!
  upload random.bin killed.bin
  wait "$killer" || fail "$(cat "$scratch/killer.txt")"
}
after_clamd_killed() { rm "$storage/watchfolder/$T/killed.bin"; } # room for the disk rows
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
row_infected_clamscan() { upload payload.bin payload-clamscan.bin; }
row_scan_fails_then_works() {
  : >"$rootfs/etc/import-test/flaky-fails"
  upload clean.mov flaky.mov
  wait_until 15 grep -q "not filed: $S/incoming/$T/flaky.mov: exit status 2 (attempt 1 " "$log" ||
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
  expect_eq "an upload cut short under a temporary name" "$T/big.bin.part" "$(in_incoming)"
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
  expect_eq "an upload cut short by the full disk" "$T/full.bin" "$(in_incoming)"
  [[ $(stat -c %s "$storage/incoming/$T/full.bin") -lt 4000000 ]] || fail "full.bin is whole"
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
  local session=$SECONDS
  ftps put batch /share/batch >/dev/null || fail "the batch's session failed"
  echo "  400 uploads in one session in $((SECONDS - session)) s, with no scan able to end" >&2
  expect_eq "uploads of the batch in incoming once the session ended" 400 "$(in_incoming | grep -c "^$T/batch/")"
  wait_until 10 scanners_are 4 || true
  expect_eq "scans at work at once (import_filer_jobs)" 4 "$(scanners_waiting)"
  batch_let_go=$(date +%s.%N)
  open_gate
}
after_batch() {
  echo "  the 400 uploads filed through $scanner $(awk -v a="$batch_let_go" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s after it was let go" >&2
}
row_gone() {
  # The uploader removes its upload while it is being scanned.
  close_gate
  upload clean.mov gone.mov
  wait_until 10 scanners_are 1 || fail "the scanner did not start on gone.mov"
  curl_ftp --quote 'DELE gone.mov' ftp://127.0.0.1/ >/dev/null || fail "the uploader cannot remove gone.mov"
  open_gate
}
row_clash() {
  # A file, filed, stands where a later upload needs a folder; the operator renames it.
  upload clean.mov clash
  wait_until 15 [ -f "$storage/watchfolder/$T/clash" ] || fail "the file clash was not filed"
  upload clean.mov clash/inner.txt --ftp-create-dirs
  wait_until 15 grep -qF "not filed: $S/incoming/$T/clash/inner.txt: name clash" "$log" ||
    fail "no name clash for clash/inner.txt: $(tail -3 "$log")"
  mv "$storage/watchfolder/$T/clash" "$storage/watchfolder/$T/clash.old"
}
row_hard_link() {
  # A file with a second name elsewhere (which no FTP user can make): never filed.
  printf 'linked twice\n' >"$storage/incoming/$T/linked.bin"
  inside chown "$T_account" "$S/incoming/$T/linked.bin"
  ln "$storage/incoming/$T/linked.bin" "$storage/second-link"
}
after_hard_link() {
  rm "$storage/second-link"
  ! grep -qF "not filed: $S/incoming/$T/linked.bin" "$log" || fail "linked.bin was tried again"
}
row_stale_temporary() {
  upload clean.mov waiting.part
  wait_until $((stale_seconds + 30)) grep -qF "not filed: $S/incoming/$T/waiting.part" "$log" ||
    fail "waiting.part is not named after $stale_seconds s"
  curl_ftp --quote 'DELE waiting.part' ftp://127.0.0.1/ >/dev/null || fail "cannot remove waiting.part"
}
row_unfinished() {
  # The session is killed while it sends: pure-ftpd's hidden file stays.
  ftps slow unfinished.bin 40000 30 >/dev/null 2>&1 &
  client=$!
  wait_until 10 upload_under_way || fail "the upload to be cut off did not start"
  local session
  session=$(inside pgrep -f '^pure-ftpd \(UPLOAD\)') || fail "no pure-ftpd session is uploading"
  inside kill -KILL $session
  wait "$client" && fail "the upload whose session was killed succeeded"
  upload_under_way || fail "the killed session left no unfinished upload"
  wait_until $((stale_seconds + 30)) grep -qF "unfinished upload, unchanged for" "$log" ||
    fail "the unfinished upload is not named after $stale_seconds s"
  rm "$storage/incoming/$T"/.pureftpd-upload.*
}
row_clamav_lock() {
  # What a clamscan killed while moving an infected upload leaves in the quarantine.
  : >"$storage/quarantine/.clamav-quarantine-lock.test"
  inside chown "$T_account" "$S/quarantine/.clamav-quarantine-lock.test"
  wait_until 15 [ ! -e "$storage/quarantine/.clamav-quarantine-lock.test" ] ||
    fail "ClamAV's leftover lock file is still in the quarantine"
}
batch_filed() { [[ $(find "$storage/watchfolder/$T/batch" -type f 2>/dev/null | wc -l) == 400 ]]; }

journal_since() { # SINCE PRIORITIES: the filer's and the upload daemon's journal lines
  inside journalctl --since "@$1" -p "$2" -o cat --no-pager -u tolvane-filer.service \
    -u pure-uploadscript.service
}
journal_has() { grep -qF -- "$3" <<<"$(journal_since "$1" "$2")"; } # SINCE PRIORITIES TEXT
log_gained() { tail -n +$(($1 + 1)) "$log" | grep -qF -- "$2"; }    # LINES-BEFORE TEXT
in_watch() { echo "$S/incoming/$T/$1 moved to $S/watchfolder/$T/$1"; }
# Columns: row | the upload, in incoming | where it must end up (a pattern matching one file;
# "=SIZE": with that size; "-": nowhere, nothing is left in incoming) | within how many seconds of the row's action |
# priority of the journal line the row must produce | its text | a text of tolvane's log lines.
# Through clamd:
rows=(
  "database_absent|$T/early.mov|watchfolder/$T/early.mov|30|warning|waiting for ClamAV's signature database in /var/lib/clamav before scanning; |$(in_watch early.mov)"
  "infected|$T/payload.bin|quarantine/payload.bin|15|err|infected, moved to $S/quarantine by tolvane (Import.Test.Signature.UNOFFICIAL): $S/incoming/$T/payload.bin; 0 uploads waiting in $S/incoming|infected (Import.Test.Signature.UNOFFICIAL): $S/incoming/$T/payload.bin"
  "zip_many|$T/many.zip|quarantine/unfiled/*-many.zip|20|err|refused for good, moved to the quarantine: $S/incoming/$T/many.zip to $S/quarantine/unfiled/|scan limit exceeded (MaxFiles): $S/incoming/$T/many.zip"
  "zip_deep|$T/deep.zip|quarantine/unfiled/*-deep.zip|20|err|refused for good, moved to the quarantine: $S/incoming/$T/deep.zip to $S/quarantine/unfiled/|scan limit exceeded (MaxRecursion): $S/incoming/$T/deep.zip"
  "zip_shallow|$T/shallow.zip|quarantine/shallow.zip|15|err|infected, moved to $S/quarantine by tolvane (Import.Test.Signature.UNOFFICIAL): $S/incoming/$T/shallow.zip|infected (Import.Test.Signature.UNOFFICIAL): $S/incoming/$T/shallow.zip"
  "daemon_stopped|$T/nodaemon.bin|watchfolder/$T/nodaemon.bin|20|info|filed: $(in_watch nodaemon.bin)|$(in_watch nodaemon.bin)"
  "ftp_restarted|$T/restart.mov|watchfolder/$T/restart.mov|15|info|filed: $(in_watch restart.mov)|$(in_watch restart.mov)"
  "clamd_stopped|$T/stopped-|watchfolder/$T/stopped-3.mov|30|warning|not scanned, clamd cannot be reached: $S/incoming/$T/stopped-|$(in_watch stopped-3.mov)"
  "clamd_killed|$T/killed.bin|watchfolder/$T/killed.bin|40|err|not filed: $S/incoming/$T/killed.bin: clamd /run/clamav/clamd.ctl: |$(in_watch killed.bin)"
  "cut_short|$T/cut.bin|watchfolder/$T/cut.bin=655360|15|info|filed: $(in_watch cut.bin)|$(in_watch cut.bin)"
  "cut_short_temporary|$T/renamed.mov|watchfolder/$T/renamed.mov|20|notice|1 upload waiting in $S/incoming (1 under a temporary name)|$(in_watch renamed.mov)"
  "disk_full|$T/full.bin|watchfolder/$T/full.bin=4000000|15|err|held back, not filed: $S/incoming/$T/full.bin: the disk was full when its upload ended at|$(in_watch full.bin)"
  "gone|$T/gone.mov|-|0|notice|gone, not filed: $S/incoming/$T/gone.mov: its uploader removed or renamed it while it was being filed|file removed while being processed: $S/incoming/$T/gone.mov"
  "clash|$T/clash/inner.txt|watchfolder/$T/clash/inner.txt|15|err|not filed: $S/incoming/$T/clash/inner.txt: name clash: $S/watchfolder/$T/clash is a file, where this upload needs a folder of that name|mkdir $S/watchfolder/$T/clash"
  "hard_link|$T/linked.bin|quarantine/unfiled/*-linked.bin|20|err|refused for good, moved to the quarantine: $S/incoming/$T/linked.bin to $S/quarantine/unfiled/|file has more than one hard link: $S/incoming/$T/linked.bin"
  "stale_temporary|$T/waiting.part|-|0|warning|, not filed: $S/incoming/$T/waiting.part: filed once its uploader renames it|waiting under a temporary name for"
  "unfinished|$T/.pureftpd-upload|-|0|warning|: pure-ftpd was writing it when its session was cut off|unfinished upload, unchanged for"
  "clamav_lock|-|-|0|info|removed ClamAV's leftover lock file $S/quarantine/.clamav-quarantine-lock.test|-"
  "above_max_disk_usage|$T/refused.mov|-|0|-|-|-"
  "clear_data|$T/clear.mov|-|0|-|-|-"
  "batch|$T/batch/f400.txt|watchfolder/$T/batch/f400.txt|120|info|filed: $(in_watch batch/f400.txt)|$(in_watch batch/f400.txt)"
)
# Through clamscan (import_scanner: clamscan):
clamscan_rows=(
  "infected_clamscan|$T/payload-clamscan.bin|quarantine/payload-clamscan.bin|15|err|infected, moved to $S/quarantine by ClamAV: $S/incoming/$T/payload-clamscan.bin; 0 uploads waiting in $S/incoming|exit status 1"
  "scan_fails_then_works|$T/flaky.mov|watchfolder/$T/flaky.mov|20|err|not filed: $S/incoming/$T/flaky.mov: exit status 2 (attempt 1 of 3, retried in 2 s); 1 upload waiting in $S/incoming (1 failing)|$(in_watch flaky.mov)"
  "scan_fails_for_good|$T/unscannable.bin|quarantine/unfiled/*-unscannable.bin|40|err|not filed after 3 attempts, moved to the quarantine: $S/incoming/$T/unscannable.bin to $S/quarantine/unfiled/|exit status 2"
)
# spawn_race_only SINCE ERRORS: whether the error lines are all systemd's "Failed to start" of the
# filer, each one after a spawn that failed to enter the unit's cgroup (Debian 12's systemd: the
# run ends 219/CGROUP; Debian 13's: "Failed to spawn executor: No such file or directory", an
# error line of its own, two with the task's), and the filer started again after it.
spawn_races=0
spawn_race_only() {
  local filer failures starts races
  filer=$(inside journalctl --since "@$1" -u tolvane-filer.service -o cat --no-pager)
  failures=$(grep -vxE "tolvane-filer.service: Failed to spawn (executor|'start' task): No such file or directory" <<<"$2" | grep -c . || true)
  starts=$(grep -cxF "Failed to start tolvane-filer.service - Files away the uploads waiting in the incoming tree, with tolvane." <<<"$2" || true)
  [[ $starts == "$failures" && $starts -gt 0 ]] || return 1
  races=$(grep -cE "tolvane-filer.service: (Main process exited, code=exited, status=219/CGROUP|Failed to spawn executor: No such file or directory)$" <<<"$filer" || true)
  [[ $races -ge $failures ]] || return 1
  grep -qF "tolvane-filer.service: Scheduled restart job" <<<"$filer"
}
run_rows() { # ROW...
  local row
  for row in "$@"; do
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
      [[ $log_text == - ]] || wait_until 10 log_gained "$log_lines" "$log_text" ||
        fail "$name: tolvane's log has no \"$log_text\"; it gained: $(tail -n +$((log_lines + 1)) "$log")"
    fi
    others=$(journal_since "$since" err | grep -vF -- "$S/incoming/$upload" || true)
    # systemd's own failure to place a new run into the unit's cgroup (the role's README, "Known
    # issues"): the unit starts it again at once. It is counted and shown, not taken for the
    # filer's; anything else is.
    if [[ -n $others ]] && spawn_race_only "$since" "$others"; then
      spawn_races=$((spawn_races + 1))
      echo "  (systemd could not place a filer run into its cgroup; started again)" >&2
      others=""
    fi
    [[ -z $others ]] || fail "$name: errors in the journal about other uploads: $others; the filer's journal: $(inside journalctl --since "@$since" -u tolvane-filer.service -o cat --no-pager | tail -20); tolvane's log gained: $(tail -n +$((log_lines + 1)) "$log" | tail -20)"
  done
}
scanner=clamd
run_rows "${rows[@]}"
expect_eq "uploads left in incoming after the table" "" "$(in_incoming)"
source "$here/full_deployment_operations.sh"

phase "the playbook with clamscan as the scanner"
playbook /share/vars-clamscan.json >"$scratch/clamscan-run.log" 2>&1 || {
  tail -40 "$scratch/clamscan-run.log" >&2
  fail "the playbook switching back to clamscan failed"
}
scanner=clamscan
open_clamscan_gate
run_rows "${clamscan_rows[@]}"
expect_eq "uploads left in incoming after the table" "" "$(in_incoming)"
rm "$rootfs/usr/bin/clamscan"
inside dpkg-divert --quiet --local --rename --remove /usr/bin/clamscan || fail "cannot put ClamAV's scanner back"
phase "the playbook with clamd as the scanner, again"
playbook /share/vars.json >"$scratch/clamd-again.log" 2>&1 || {
  tail -40 "$scratch/clamd-again.log" >&2
  fail "the playbook switching back to clamd failed"
}
scanner=clamd

# --- the tables of what keeps uploaders apart and limits them -----------------------------------
# Each row that fails is reported, and the test goes on with the next; it fails at its end.
table_failures=()
mkdir -p "$share/apart" # the tables' uploads
row_failed() { # TABLE ROW WHAT
  echo "  FAILED: $1: $2: $3" >&2
  table_failures+=("$1: $2: $3")
}
as_user() { # USER [env NAME=VALUE...] COMMAND...: the test's FTPS client, logged in as USER
  local user=$1
  shift
  inside env ${source_address:+FTP_SOURCE_ADDRESS=$source_address} python3 /share/ftps_client.py \
    /share/cert.pem "$user" "/share/password-$user" "$@"
}
upload_as() { # USER LOCAL-FILE REMOTE-PATH-URL-ENCODED [curl options]
  local user=$1 file=$2 remote=$3
  shift 3
  inside curl --silent --show-error --max-time 60 --ssl-reqd --cacert /share/cert.pem \
    --config "/share/curl-$user.conf" "$@" --upload-file "$file" "ftp://127.0.0.1/$remote"
}
# sha_of FILE: its SHA-256, or nothing when it went meanwhile (the filer moves uploads about).
sha_of() { { sha256sum <"$1" || true; } 2>/dev/null | cut -d' ' -f1; }
# files_holding FILE: the files anywhere in the storage tree with the bytes of FILE (on this
# machine), relative to it.
files_holding() {
  local want
  want=$(sha_of "$1")
  find "$storage" -type f -size "$(stat -c %s "$1")c" -print0 | while IFS= read -r -d '' found; do
    [[ $(sha_of "$found") != "$want" ]] || echo "${found#"$storage"/}"
  done | sort
}
url_encoded() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }
incoming_settled() { [[ -z $(in_incoming) ]]; }

# --- what one user can do to another's uploads: nothing ---------------------------------------
phase "table: uploads kept apart"
printf "bob's pending report\n" >"$share/apart/report.part"
# What the client's slow upload sends: 40,001 times "s", a size no other row's upload has.
head -c 40001 /dev/zero | tr '\0' 's' >"$share/apart/sending.bin"
printf "erin's note for the team\n" >"$share/apart/note.part"
# Where bob's pending upload could be, as alice could try to name it: beside her (one folder
# for all), above her, beside her own folder, through the storage tree.
spellings=(report.part /report.part ../bob/report.part /../bob/report.part bob/report.part
  /bob/report.part /../../incoming/bob/report.part)
folders=(/ .. /.. /bob ../bob /incoming/bob)
bob_pending() { [[ $(files_holding "$share/apart/report.part") == incoming/bob/report.part || $(files_holding "$share/apart/report.part") == incoming/report.part ]]; }
upload_as bob /share/apart/report.part report.part || fail "bob cannot upload report.part"
bob_pending || fail "bob's pending upload is not in incoming: $(files_holding "$share/apart/report.part")"
apart_rows=(
  "list: alice lists bob's folder|list"
  "read: alice reads bob's pending upload|read"
  "overwrite: alice writes over it|overwrite"
  "rename: alice renames it|rename"
  "delete: alice deletes it|delete"
)
for row in "${apart_rows[@]}"; do
  IFS='|' read -r title operation <<<"$row"
  if [[ $operation == list ]]; then
    out=$(as_user alice try list "${folders[@]}" 2>&1) || row_failed apart "$title" "the client failed: $out"
    ! grep -q 'report' <<<"$out" || row_failed apart "$title" "alice sees bob's upload: $(grep report <<<"$out")"
    continue
  fi
  out=$(as_user alice try "$operation" "${spellings[@]}" 2>&1) || row_failed apart "$title" "the client failed: $out"
  [[ $(wc -l <<<"$out") == "${#spellings[@]}" ]] || row_failed apart "$title" "not every path was tried: $out"
  if grep -q "got $(sha_of "$share/apart/report.part")" <<<"$out"; then
    row_failed apart "$title" "alice got bob's bytes: $(grep "got " <<<"$out" | head -1)"
  fi
  bob_pending || row_failed apart "$title" "bob's upload changed: it now is $(files_holding "$share/apart/report.part" | tr '\n' ' ')(alice's client: $(tr '\n' ';' <<<"$out"))"
  # Put things back for the next row as they were.
  if ! bob_pending; then
    upload_as bob /share/apart/report.part report.part || true
  fi
done
# Delete while sending: bob sends slowly while alice deletes every unfinished upload she sees.
title="delete while sending: alice deletes bob's upload under way"
as_user bob slow sending.bin 40001 6 >"$scratch/bob-sending.txt" 2>&1 &
bob_client=$!
sending_anywhere() { [[ -n $(find "$storage/incoming" -name '.pureftpd-upload.*' -print -quit) ]]; }
if wait_until 10 sending_anywhere; then
  as_user alice delete-uploads 5 "${folders[@]}" >"$scratch/alice-deleting.txt" 2>&1 &
  alice_client=$!
  # The race happened: bob was still sending once alice had tried everything once.
  alice_tried() { grep -q '^round 1$' "$scratch/alice-deleting.txt"; }
  wait_until 10 alice_tried || row_failed apart "$title" "alice's attempts did not run"
  kill -0 "$bob_client" 2>/dev/null || row_failed apart "$title" "bob's upload ended before alice's attempts were made"
  wait "$alice_client" || row_failed apart "$title" "alice's client failed: $(cat "$scratch/alice-deleting.txt")"
else
  row_failed apart "$title" "bob's slow upload did not start"
fi
wait "$bob_client" || true
grep -q '^226 ' "$scratch/bob-sending.txt" || row_failed apart "$title" "bob's upload was not acknowledged: $(cat "$scratch/bob-sending.txt")"
! grep -q '^deleted' "$scratch/alice-deleting.txt" ||
  row_failed apart "$title" "alice deleted $(grep '^deleted' "$scratch/alice-deleting.txt" | tr '\n' ' ')"
bob_filed() { [[ $(files_holding "$share/apart/sending.bin") == watchfolder/*sending.bin ]]; }
wait_until 30 bob_filed ||
  row_failed apart "$title" "bob's upload was not filed: it is $(files_holding "$share/apart/sending.bin" | tr '\n' ' ')"
# Sharing, as asked: dave sees and reads what erin left in their folder.
title="shared folder: dave sees and reads erin's pending upload"
upload_as erin /share/apart/note.part note.part || fail "erin cannot upload note.part"
out=$(as_user dave try list / 2>&1)
grep -q 'note.part' <<<"$out" || row_failed apart "$title" "dave does not see it: $out"
out=$(as_user dave try read note.part 2>&1)
grep -q "got $(sha_of "$share/apart/note.part")" <<<"$out" || row_failed apart "$title" "dave cannot read it: $out"
# What the rows left behind: pending uploads under temporary names, in everyone's folders.
find "$storage/incoming" -type f -name '*.part' -delete
find "$storage/incoming" -type f -name 'renamed-by-*' -delete

# --- different uploads whose names clean to the same name: both kept ---------------------------
# Each pair is uploaded by alice one after the other, each filed before the next: the first
# gets the cleaned name, the second the cleaned name with a counter; a second upload under the
# very same name replaces the first. Each filed file keeps the name it was uploaded under
# (user.tolvane.name; none: it is its filed name).
phase "table: different uploads under one cleaned name"
collision_rows=(
  "Été.txt|Ete.txt|Ete.txt|Ete-2.txt"
  "a b.txt|a_b.txt|a_b.txt|a_b-2.txt"
  "報告.pdf|発票.pdf|__.pdf|__-2.pdf"
  "same.txt|same.txt|-|same.txt"
)
original_name() {
  python3 -c '
import errno, os, sys
try:
    print(os.getxattr(sys.argv[1], "user.tolvane.name").decode())
except OSError as err:
    print(os.path.basename(sys.argv[1]) if err.errno == errno.ENODATA else err)' "$1"
}
number=0
for row in "${collision_rows[@]}"; do
  IFS='|' read -r first second first_filed second_filed <<<"$row"
  title="$first then $second"
  number=$((number + 1))
  printf 'collision row %d, first upload: %s\n' "$number" "$first" >"$share/apart/first-$number"
  printf 'collision row %d, second upload: %s\n' "$number" "$second" >"$share/apart/second-$number"
  for upload in first second; do
    name=${!upload}
    log_lines=$(wc -l <"$log")
    upload_as alice "/share/apart/$upload-$number" "$(url_encoded "$name")" ||
      { row_failed collisions "$title" "alice cannot upload $name"; continue 2; }
    # The filer writes tolvane's lines once tolvane has ended.
    wait_until 20 log_gained "$log_lines" "$S/incoming/alice/$name moved to " ||
      row_failed collisions "$title" "$name was not filed: $(tail -n +$((log_lines + 1)) "$log" | tail -3)"
  done
  for upload in first second; do
    filed_as=${upload}_filed
    expected=${!filed_as}
    holders=$(files_holding "$share/apart/$upload-$number" | tr '\n' ' ')
    if [[ $expected == - ]]; then
      [[ -z $holders ]] || row_failed collisions "$title" "the $upload upload was not replaced: $holders"
      continue
    fi
    if [[ $holders != "watchfolder/alice/$expected " ]]; then
      row_failed collisions "$title" "the $upload upload is not filed as watchfolder/alice/$expected but: ${holders:-nowhere}"
      continue
    fi
    original=$upload
    got=$(original_name "$storage/watchfolder/alice/$expected") || true
    [[ $got == "${!original}" ]] ||
      row_failed collisions "$title" "watchfolder/alice/$expected does not keep its name ${!original}: $got"
    grep -qxF "$S/incoming/alice/${!original} moved to $S/watchfolder/alice/$expected" \
      <(log_with_stamps_marked "$log" | sed 's/^\$stamp //') ||
      row_failed collisions "$title" "the log does not say ${!original} was filed as $expected"
  done
done

# --- limits: sessions, quota, password guessing ---------------------------------------------------
phase "table: limits"
# hold_sessions USER COUNT OUT STOP: USER opens COUNT sessions in the background, kept until STOP
# exists; waits until each has been answered. Sets holder (the client's process).
hold_sessions() {
  as_user "$1" hold "$2" "$4" >"$3" 2>&1 &
  holder=$!
  all_answered() { [[ $(grep -c '^session ' "$1") -ge $2 ]]; }
  wait_until 30 all_answered "$3" "$2" || echo "(not every session of $1 was answered)" >>"$3"
}
logs_in() { as_user "$1" try list / >/dev/null 2>&1; } # USER
stop=/share/apart/stop-holding
# One user holds all the sessions it may have and asks for one more; another user gets in.
title="one user's sessions: the user is refused one more, others are not"
rm -f "$share/apart/stop-holding"
hold_sessions alice $((sessions_per_user + 1)) "$scratch/alice-sessions.txt" "$stop"
expect_sessions() { # FILE LOGGED-IN REFUSED-REPLY-TEXT
  [[ $(grep -c ': logged in$' "$1") == "$2" ]] && [[ $(grep -c ": refused .*$3" "$1") == 1 ]]
}
expect_sessions "$scratch/alice-sessions.txt" "$sessions_per_user" '421' ||
  row_failed limits "$title" "alice's sessions: $(tr '\n' ';' <"$scratch/alice-sessions.txt")"
logs_in bob || row_failed limits "$title" "bob cannot log in while alice holds her sessions"
: >"$share/apart/stop-holding"
wait "$holder" || true
# One address holds all the sessions it may have; another address gets in.
title="one address's sessions: the address is refused one more, others are not"
rm -f "$share/apart/stop-holding"
source_address=127.0.0.2
holders=()
left=$sessions_per_address
for user in alice bob carol dave erin; do
  take=$((left < sessions_per_user ? left : sessions_per_user))
  ((take > 0)) || break
  hold_sessions "$user" "$take" "$scratch/$user-from-one-address.txt" "$stop"
  holders+=("$holder")
  left=$((left - take))
done
held=$(cat "$scratch"/*-from-one-address.txt | grep -c ': logged in$' || true)
[[ $held == "$sessions_per_address" ]] ||
  row_failed limits "$title" "$held sessions from $source_address instead of $sessions_per_address: $(cat "$scratch"/*-from-one-address.txt | tr '\n' ';')"
logs_in "$ftp_user" && row_failed limits "$title" "one more session from $source_address was let in"
source_address=127.0.0.4
logs_in "$ftp_user" || row_failed limits "$title" "a session from $source_address was refused"
source_address=
: >"$share/apart/stop-holding"
for holder in "${holders[@]}"; do wait "$holder" || true; done
# carol may have 1 MiB waiting: a larger upload is refused; once filed, an upload no longer
# counts.
title="one user's quota: a larger upload refused, filed uploads no longer counted"
head -c 1500000 /dev/zero | tr '\0' 'q' >"$share/apart/over-quota.bin"
head -c 700000 /dev/zero | tr '\0' 'r' >"$share/apart/in-quota-1.bin"
head -c 700000 /dev/zero | tr '\0' 'u' >"$share/apart/in-quota-2.bin"
if upload_as carol /share/apart/over-quota.bin over-quota.bin 2>/dev/null; then
  row_failed limits "$title" "carol's upload above her quota was taken"
fi
wait_until 20 incoming_settled || true
[[ -z $(files_holding "$share/apart/over-quota.bin") ]] ||
  row_failed limits "$title" "the upload above the quota was kept: $(files_holding "$share/apart/over-quota.bin")"
for part in 1 2; do
  upload_as carol "/share/apart/in-quota-$part.bin" "in-quota-$part.bin" 2>"$scratch/quota.err" ||
    row_failed limits "$title" "carol's upload $part within her quota was refused: $(cat "$scratch/quota.err")"
  wait_until 20 incoming_settled || true
  # The filer, done with it, has had pure-ftpd count carol's folder afresh.
  quota_recounted() { [[ ! -e $storage/incoming/carol/.ftpquota ]]; }
  wait_until 20 quota_recounted || row_failed limits "$title" "the quota count still counts filed uploads"
  [[ $(files_holding "$share/apart/in-quota-$part.bin") == watchfolder/carol/in-quota-$part.bin ]] ||
    row_failed limits "$title" "upload $part within the quota is $(files_holding "$share/apart/in-quota-$part.bin")"
done
upload_as bob /share/apart/over-quota.bin over-quota.bin || row_failed limits "$title" "bob, without a quota, was refused"
# Wrong passwords from one address: banned after import_fail2ban_max_retry of them, also with
# the right one; other addresses are not.
title="a password guesser: banned after $ban_after failures, other addresses not"
# banned JAIL ADDRESS: whether fail2ban's JAIL bans ADDRESS now.
banned() {
  inside fail2ban-client status "$1" 2>/dev/null | grep -Eq "Banned IP list:(.*[[:space:]])?${2//./\\.}([[:space:]]|\$)"
}
# await_ban TABLE ROW JAIL ADDRESS UNIT TRIED: waits up to 60 s, from the last of ADDRESS's
# failed logins, for JAIL to ban it, and says how long that took; otherwise the row fails, with
# what was TRIED and what fail2ban and UNIT, the server, said.
await_ban() {
  local failed=$SECONDS
  if wait_until 60 banned "$3" "$4"; then
    echo "  $4 banned by the $3 jail $((SECONDS - failed)) s after the last of $ban_after failed logins" >&2
    return 0
  fi
  row_failed "$1" "$2" "not banned after $ban_after failures: $6 fail2ban says: $(inside fail2ban-client status "$3" 2>&1 | tr -s '\n\t ' ' '); its journal: $(inside journalctl -u fail2ban -n 5 -o cat --no-pager | tr '\n' ';'); $5's: $(inside journalctl -u "$5" -n 8 -o cat --no-pager | tr '\n' ';')"
  return 1
}
# guess_for_ban JAIL GUESSES...: runs the command GUESSES, the failed logins. fail2ban, restarted
# meanwhile (a reload settling), may not have read the first of them, and would count too few
# for a ban: then, once its jail answers again, they are made once more, and that is said.
guess_for_ban() {
  local jail=$1 started
  shift
  started=$(fail2ban_started)
  "$@" || true
  [[ $(fail2ban_started) != "$started" ]] || return 0
  echo "  fail2ban restarted during the failed logins: they are made again" >&2
  wait_until 30 jail_answers "$jail" || true
  "$@" || true
}
fail2ban_started() {
  inside systemctl show --property=ActiveEnterTimestampMonotonic --value fail2ban.service
}
jail_answers() { inside fail2ban-client status "$1" >/dev/null 2>&1; }
# lift_ban JAIL ADDRESS: lets ADDRESS in again, for the rows after.
lift_ban() {
  inside fail2ban-client set "$1" unbanip "$2" >/dev/null 2>&1 || true
  ! banned "$1" "$2" || fail "fail2ban's $1 jail still bans $2 after unbanip"
}
expect_eq "fail2ban" active "$(inside systemctl is-active fail2ban.service || true)"
source_address=127.0.0.3
guesses() { as_user "$ftp_user" guess "$ban_after" >>"$scratch/guesses.txt" 2>&1; }
guess_for_ban pure-ftpd guesses
if await_ban limits "$title" pure-ftpd 127.0.0.3 pure-ftpd "$(tr '\n' ';' <"$scratch/guesses.txt")"; then
  as_user "$ftp_user" guess 5 >"$scratch/guesses-banned.txt" 2>&1 || true
  answered=$(grep -c ': 530' "$scratch/guesses-banned.txt" || true)
  ((answered == 0)) || row_failed limits "$title" "$answered more guesses were answered once banned"
  logs_in "$ftp_user" && row_failed limits "$title" "the right password works from the banned address"
fi
source_address=127.0.0.1
logs_in "$ftp_user" || row_failed limits "$title" "the right password from 127.0.0.1 fails"
source_address=
lift_ban pure-ftpd 127.0.0.3

# --- TLS: forward-secret AEAD suites on TLS 1.2, and TLS 1.3 ----------------------------------------
phase "table: TLS"
# The client offers one suite (at OpenSSL's lowest security level, so that the refusal is the
# server's); the row says what the server must agree on, or "refused".
tls_rows=(
  "-tls1_2|AES128-SHA|refused"
  "-tls1_2|AES256-GCM-SHA384|refused"
  "-tls1_2|CAMELLIA256-SHA|refused"
  "-tls1_2|ECDHE-RSA-AES128-SHA|refused"
  "-tls1_2|ECDHE-RSA-AES128-GCM-SHA256|TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"
  "-tls1_3|-|TLSv1.3"
)
for row in "${tls_rows[@]}"; do
  IFS='|' read -r version suite expected <<<"$row"
  offer=()
  [[ $suite == - ]] || offer=(-cipher "$suite:@SECLEVEL=0")
  got=$(echo QUIT | inside timeout 20 openssl s_client -starttls ftp -connect 127.0.0.1:21 \
    "$version" "${offer[@]}" 2>&1 | sed -n 's/^New, \([^,]*\), Cipher is \(.*\)$/\1 \2/p') || true
  case $got in
    "(NONE) (NONE)" | "") got=refused ;;
  esac
  [[ $got == "$expected"* ]] || row_failed tls "$version ${suite/#-/any suite}" "expected $expected, got $got"
done

# --- a kill at each step of the move -------------------------------------------------------------
# tolvane is run by hand, as the filer runs it (tolvane -s through clamd), on an upload of the test user's,
# once under strace -f to see which calls on files it makes once it has set the upload's mode;
# then, for each of those calls in turn, on a new upload, killed (SIGKILL) by strace at that
# call. strace counts a call's invocations for each process on its own, so the killing strace
# follows tolvane alone: following its scanner too would kill the scanner at its own Nth call. The killed
# run must have been killed (a row that did not act fails); then the filer's next runs, and one
# upload more (after which tolvane's next run has finished or undone what a killed one left),
# must have filed the upload exactly once: one file anywhere in the storage tree with its bytes,
# at its place in the watch folder, and nothing left in incoming or in tolvane's work folder.
phase "table: a kill at each step of the move"
triggers() { inside systemctl "$1" tolvane-filer.path tolvane-filer.timer; } # start|stop
filer_idle() { [[ $(inside systemctl is-active tolvane-filer.service || true) != activating ]]; }
# As the filer runs it: as the upload account, through clamd (the role's default), and with
# clamscan, which stages the upload for its scanner (other steps).
as_uploader() {
  inside env ${kill_clamd:+TOLVANE_CLAMD=$kill_clamd} setpriv --reuid=ftpupload --regid=ftpupload --init-groups "$@"
}
place_upload() { # NAME BYTES-FILE: an upload in the test user's folder, as pure-ftpd leaves one
  cp "$2" "$storage/incoming/$T/$1"
  chmod 0600 "$storage/incoming/$T/$1"
  inside chown "$T_account" "$S/incoming/$T/$1"
}
# The calls that change the storage tree or make a change last, and the locks tolvane holds.
move_calls='open|openat|openat2|creat|mkdir|mkdirat|rename|renameat|renameat2|link|linkat|unlink|unlinkat|rmdir|symlink|symlinkat|chmod|fchmod|fchmodat|fchown|fchownat|chown|lchown|setxattr|lsetxattr|fsetxattr|removexattr|fremovexattr|truncate|ftruncate|fsync|fdatasync|syncfs|flock|utimensat'
triggers stop
wait_until 60 filer_idle || fail "the filer is still running 60 s after its triggers stopped"
for kill_scanner in clamd clamscan; do
  kill_clamd=
  [[ $kill_scanner != clamd ]] || kill_clamd=/run/clamav/clamd.ctl
  printf 'the move, traced, %s\n' "$kill_scanner" >"$share/apart/traced-$kill_scanner.bin"
  place_upload traced-$kill_scanner.bin "$share/apart/traced-$kill_scanner.bin"
  as_uploader strace -f -qq -o /tmp/move-$kill_scanner.trace /usr/bin/tolvane -s -- "$S/incoming/$T/traced-$kill_scanner.bin" \
    2>"$scratch/traced.err" ||
    fail "tolvane did not file the traced upload: $(cat "$scratch/traced.err")"
  # Each of tolvane's own calls after its first change of mode, as SYSCALL:N (its Nth call of that
  # name), leaving out opens that create nothing. The mode may be changed by fchmodat2, which
  # Debian 12's strace knows by number only (syscall_0x1c4).
  mapfile -t steps < <(awk -v calls="^($move_calls)\$" '
    NR == 1 { tolvane = $1 }
    $1 != tolvane { next }
    { line = $0; sub(/^[0-9]+ +/, "", line); name = line; sub(/\(.*/, "", name) }
    !moded && (name ~ /chmod/ || name == "syscall_0x1c4") { moded = 1 }
    name !~ calls { next }
    { count[name]++ }
    moded == 1 { moded = 2; if (name ~ /chmod/) next }
    moded && name ~ /^(open|openat|openat2)$/ && line !~ /O_CREAT|O_TMPFILE/ { next }
    moded { print name ":" count[name] }' "/proc/$leader/root/tmp/move-$kill_scanner.trace")
  [[ ${#steps[@]} -gt 0 ]] ||
    fail "no call of tolvane's move in its trace: $(head -c 2000 "/proc/$leader/root/tmp/move-$kill_scanner.trace")"
  echo "  $kill_scanner: ${#steps[@]} steps after the mode change: ${steps[*]}" >&2
  number=0
  for step in "${steps[@]}"; do
    number=$((number + 1))
    title="$kill_scanner: killed at ${step%%:*} (call ${step#*:})"
    name=killed-$kill_scanner-$number.bin
    printf '%s: killed at step %d, %s\n' "$kill_scanner" "$number" "$step" >"$share/apart/$name"
    printf '%s: uploaded after the kill at step %d\n' "$kill_scanner" "$number" >"$share/apart/after-$name"
    place_upload "$name" "$share/apart/$name"
    status=0
    as_uploader strace -qq -o /dev/null -e trace="${step%%:*}" -e inject="${step%%:*}:signal=KILL:when=${step#*:}" \
      /usr/bin/tolvane -s -- "$S/incoming/$T/$name" >/dev/null 2>&1 || status=$?
    if [[ $status != 137 ]]; then
      row_failed kill "$title" "tolvane was not killed there (exit status $status)"
    fi
    triggers start
    upload_as "$T" "/share/apart/after-$name" "after-$name" || row_failed kill "$title" "the upload after the kill failed"
    all_filed() {
      [[ $(files_holding "$share/apart/$name") == "watchfolder/$T/$name" &&
        $(files_holding "$share/apart/after-$name") == "watchfolder/$T/after-$name" ]] &&
        incoming_settled && [[ -z $(find "$storage/staging" -mindepth 1 -print -quit) ]]
    }
    wait_until 30 all_filed ||
      row_failed kill "$title" "its bytes are in: $(files_holding "$share/apart/$name" | tr '\n' ' ' | grep . || echo "nothing (lost)"); incoming holds: $(in_incoming | tr '\n' ' '); the work folder: $(find "$storage/staging" -mindepth 1 | tr '\n' ' '); hidden in the watch folder: $(find "$storage/watchfolder" -name '.*' | tr '\n' ' ')"
    triggers stop
    wait_until 60 filer_idle || fail "the filer is still running 60 s after its triggers stopped"
  done
done
triggers start

sftp_tables

# --- a run that fails after a password change, then good ones --------------------------------
phase "a failed run after a password change, then good ones"
new_password=changed-upload-password
new_users=$(printf '[{"name": "%s", "password_hash": "%s"}]' "$ftp_user" "$(openssl passwd -6 "$new_password")")
write_vars "$share/vars-new.json" "$new_users"
# The user list is written, then its database cannot be: the run fails between the two, with
# one more pure-ftpd setting written on the way.
write_vars "$share/vars-failing.json" "$new_users" '"MaxIdleTime": "20"' \
  '"import_pureftpd_db_file": "/nonexistent/pureftpd.pdb"'
if playbook /share/vars-failing.json >"$scratch/failing-run.log" 2>&1; then
  fail "the run meant to fail passed"
fi
grep -q 'Rebuild the FTP user database' "$scratch/failing-run.log" || fail "the run failed elsewhere: $(tail -20 "$scratch/failing-run.log")"
[[ -e $rootfs/etc/pure-ftpd/conf/MaxIdleTime ]] || fail "the failing run did not write its extra setting"
playbook /share/vars-new.json >"$scratch/good-run.log" 2>&1 || {
  tail -40 "$scratch/good-run.log" >&2
  fail "the run after the failed one failed"
}
[[ ! -e $rootfs/etc/pure-ftpd/conf/MaxIdleTime ]] || fail "a setting dropped from the variables is still in force"
printf 'user = "%s:%s"\n' "$ftp_user" "$new_password" >"$share/curl-new.conf"
wait_until 20 ftp_listening || fail "pure-ftpd does not listen after the good run"
inside curl --silent --show-error --max-time 60 --ssl-reqd --cacert /share/cert.pem --config /share/curl-new.conf \
  --upload-file /share/clean.mov ftp://127.0.0.1/new-password.mov || fail "the new password is refused"
if curl_ftp --upload-file /share/clean.mov ftp://127.0.0.1/old-password.mov 2>/dev/null; then
  fail "the old password still works"
fi
playbook /share/vars-new.json >"$scratch/last-run.log" 2>&1 || fail "the last run failed"
expect_unchanged "$scratch/last-run.log" "a run after the good one"
wait_until 20 [ -e "$storage/watchfolder/$T/new-password.mov" ] || fail "new-password.mov was not filed"

# --- the filer's confinement ---------------------------------------------------------------------
# With all its unit's settings, what tolvane and its scanner child use must work: Landlock,
# inotify, leases, clamd's socket; and no other network. The probe runs in the filer's place, by a drop-in, and writes its results into the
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
expect_eq "what tolvane and its scanner child can use in the filer's confinement" "\
inotify: ok
lease: ok
clamd /run/clamav/clamd.ctl: ok
inet socket: address family not supported by protocol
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
# The upload daemon runs as root until it has dropped to the upload account.
daemon_exposure=$(inside systemd-analyze security --no-pager pure-uploadscript.service |
  sed -n 's/.*Overall exposure level for pure-uploadscript.service: \([0-9.]*\).*/\1/p')
[[ -n $daemon_exposure ]] || fail "systemd-analyze security gave no exposure level for the upload daemon"
awk -v e="$daemon_exposure" 'BEGIN { exit !(e <= 4.0) }' ||
  row_failed confinement "the upload daemon's exposure" "$daemon_exposure, more than 4.0: $(inside systemd-analyze security --no-pager pure-uploadscript.service | grep -v '^  ✓')"
phase "systemd-analyze security pure-uploadscript.service: $daemon_exposure"
phase "filer starts systemd could not place into the unit's cgroup, started again: $spawn_races"
if [[ ${#table_failures[@]} -gt 0 ]]; then
  printf 'FAIL: %d rows of the tables failed:\n' "${#table_failures[@]}" >&2
  printf '  %s\n' "${table_failures[@]}" >&2
  exit 1
fi
echo "PASS: deployed by the example playbook under systemd (check mode, idempotence, after a failed run); every row of the failure table, and of the tables of uploads kept apart, name collisions, limits, TLS and kills during the move; filer exposure $exposure, upload daemon $daemon_exposure"
