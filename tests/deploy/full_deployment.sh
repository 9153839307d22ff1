#!/usr/bin/env bash
# The whole deployment on a machine of its own. A fresh Debian 12 is installed with debootstrap
# and booted with systemd in a container (systemd-nspawn) that has no network but its own
# loopback. Inside, the example playbook deploy/ingest-server.yml applies the import role as on
# a real ingest server: apt installs ClamAV, pure-ftpd and the tolvane package (what apt needs
# is fetched beforehand, so the container needs no network) and systemd runs the services.
# Then a second run must change nothing, curl uploads over TLS a clean file and one matching the
# test's own ClamAV signature, pure-ftpd is restarted (its service script stops the upload
# daemon, which systemd must start again) and a third file is uploaded. The clean files must be
# filed away under their plain names, the other must end in the quarantine, and tolvane's lines
# must be in its log. The container is shut down and removed at the end.
# Needs root and Debian's package mirror (DEBIAN_MIRROR, default deb.debian.org).
# KEEP_CONTAINER=1 leaves the container running, and its folder in /var/tmp, for a look inside.
# Usage: full_deployment.sh TOLVANE_DEB
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/lib.sh"
deb=$(realpath "$1")
repo=$(realpath "$(dirname "$0")/../..")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
[[ $(id -u) == 0 ]] || skip "a container of its own needs root"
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

# --- the machine --------------------------------------------------------------------------
echo "full deployment: installing Debian 12 into $rootfs" >&2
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
# Ansible (with python3-apt, which its apt module needs on the managed machine) and the test's
# client are installed now; what the role installs (recommended packages too, as apt would)
# is only fetched, so that the role's apt runs, offline, the whole installation.
prepare() {
  systemd-nspawn --quiet --directory="$rootfs" --register=no --keep-unit --resolv-conf=replace-host \
    env DEBIAN_FRONTEND=noninteractive "$@" </dev/null >>"$scratch/apt.log" 2>&1
}
prepare apt-get update -q &&
  prepare apt-get install -q -y --no-install-recommends sudo python3 python3-apt ansible-core curl openssl &&
  prepare apt-get install -q -y --download-only clamav clamav-freshclam pure-ftpd || {
  tail -20 "$scratch/apt.log" >&2
  fail "cannot install or fetch the container's packages"
}

make_upload_fixtures "$share"
printf 'after the restart\n' >"$share/later.txt"
printf '[ingest]\nlocalhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n' \
  >"$share/inventory.ini"
cat >"$share/vars.json" <<JSON
{
  "import_tolvane_package_file": "/packages/$(basename "$deb")",
  "import_ftp_tls_pem_file": "/share/pure-ftpd.pem",
  "ingest_ftp_users": $(ftp_users_json),
  "import_pureftpd_extra_settings": {"Bind": "127.0.0.1,21"}
}
JSON

machine=ingest-test-$$
systemd-nspawn --quiet --directory="$rootfs" --boot --register=no --keep-unit \
  --private-network --machine="$machine" --console=passive \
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
playbook() {
  inside env ANSIBLE_CONFIG=/src/ansible.cfg ANSIBLE_NOCOLOR=1 ansible-playbook \
    -i /share/inventory.ini -e @/share/vars.json /src/deploy/ingest-server.yml
}
playbook >"$scratch/first-run.log" 2>&1 || {
  tail -40 "$scratch/first-run.log" >&2
  fail "the example playbook failed"
}
playbook >"$scratch/second-run.log" 2>&1 || fail "the second run failed"
grep -Eq 'localhost +: ok=[0-9]+ +changed=0 .*failed=0' "$scratch/second-run.log" || {
  grep -B3 '^changed:' "$scratch/second-run.log" >&2
  fail "a second run of the playbook changed something"
}
for unit in pure-ftpd pure-uploadscript; do
  expect_eq "$unit is" active "$(inside systemctl is-active "$unit" || true)"
  expect_eq "$unit starts at boot" enabled "$(inside systemctl is-enabled "$unit" 2>/dev/null || true)"
done
[[ -L $rootfs/etc/systemd/system/pure-ftpd.service.wants/pure-uploadscript.service ]] ||
  fail "starting pure-ftpd does not start the upload daemon"
[[ -x $rootfs/usr/bin/tolvane ]] || fail "the tolvane package is not installed"

# The test's own signature database (the container cannot reach ClamAV's mirrors).
cp "$share/signatures/test.hdb" "$rootfs/var/lib/clamav/"

# --- the uploads ------------------------------------------------------------------------------
upload() { # FILE REMOTE-NAME-URL-ENCODED
  inside curl --silent --show-error --ssl-reqd --cacert /share/cert.pem \
    --config /share/curl.conf --upload-file "/share/$1" "ftp://127.0.0.1/$2" ||
    fail "curl could not upload $1"
}
storage=$rootfs/home/ftp/storage
log=$rootfs/var/log/tolvane/tolvane.log
wait_for() { # PATH LOG-LINES
  for _ in $(seq 300); do
    [[ -e $1 && $(grep -c . "$log" 2>/dev/null) -ge $2 ]] && return 0
    sleep 0.1
  done
  fail "$1 did not appear (log: $(cat "$log" 2>/dev/null))"
}
upload clean.mov '%C3%89t%C3%A9%202026%20(final).mov'
upload payload.bin payload.bin
wait_for "$storage/quarantine/payload.bin" 2
inside systemctl restart pure-ftpd
for _ in $(seq 100); do
  [[ $(inside systemctl is-active pure-uploadscript) == active ]] &&
    (inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/21') 2>/dev/null && break
  sleep 0.1
done
upload later.txt 'later%20%2B%20more.txt'
wait_for "$storage/watchfolder/later___more.txt" 3

expect_eq "the storage tree after the uploads" "\
drwx------ root:root quarantine
-rw-r--r-- ftpupload:ftpupload quarantine/payload.bin
drwxr-xr-x root:root watchfolder
-rw-r--r-- ftpupload:ftpupload watchfolder/Ete_2026__final_.mov
-rw-r--r-- ftpupload:ftpupload watchfolder/later___more.txt" \
  "$(inside bash -c 'cd /home/ftp/storage && find quarantine watchfolder -printf "%M %u:%g %p\n"' | sort -k3)"
expect_eq "files left in incoming" "" "$(find "$storage/incoming" -mindepth 1)"
cmp "$share/clean.mov" "$storage/watchfolder/Ete_2026__final_.mov" || fail "the clean upload changed"
s=/home/ftp/storage
expect_eq "tolvane's log" "\
\$stamp $s/incoming/Été 2026 (final).mov moved to $s/watchfolder/Ete_2026__final_.mov
\$stamp exit status 1
\$stamp $s/incoming/later + more.txt moved to $s/watchfolder/later___more.txt" \
  "$(log_with_stamps_marked "$log")"
echo "PASS: deployed by the example playbook under systemd; uploads filed away and quarantined"
