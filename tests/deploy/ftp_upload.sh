#!/usr/bin/env bash
# A real upload through the deployed system. Inside private mount, network and process
# namespaces, the import role is applied to this machine (throw-away layers over /etc, /usr
# and /var, tmpfs over /home and /run; a checkout under /home stays visible), with the freshly
# built tolvane as the filer's program. Then Debian's pure-ftpd, started through its wrapper on
# the role's configuration, listens on 127.0.0.1 only, the upload daemon runs the command of the
# role's unit, and curl logs in over TLS as a user made for the test and uploads two files: a
# clean one with an accented name and one that matches the test's own ClamAV signature. The
# hook must have queued both; the filer, run as its unit runs it, must file the clean one
# under its plain name and leave the other in the quarantine, and say so in tolvane's log and
# on its journal stream. tolvane scans through Debian's clamd, started on the clamd.conf the role
# set up (its limits checked as clamd reads them), as the role's default has it. Clear-text logins and clear-text data connections are refused.
# The servers are stopped as they were started; leaving the process namespace ends whatever
# else the test started.
# As root it needs CAP_NET_ADMIN (for the private loopback); as another user, a user
# namespace with a range of /etc/subuid and /etc/subgid and newuidmap (package uidmap), as the
# role makes a system account. Where that is missing it skips (exit 77) with the reason.
# Usage: ftp_upload.sh TOLVANE         the filer runs this program
#        ftp_upload.sh --package DEB   the tolvane package is installed (inside the namespaces,
#                                      as root only) and the filer runs it where the package
#                                      puts it
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/lib.sh"
package=
if [[ ${1:-} == --package ]]; then
  package=$(realpath "$2")
  tolvane=/usr/bin/tolvane
else
  tolvane=$(realpath "$1")
fi
repo=$(realpath "$(dirname "$0")/../..")

for program in /usr/sbin/pure-ftpd /usr/sbin/pure-ftpd-wrapper /usr/sbin/pure-uploadscript \
  /usr/bin/pure-pw /usr/bin/clamscan /usr/sbin/clamd /usr/bin/clamconf /usr/bin/ansible-playbook /usr/bin/curl /usr/bin/openssl \
  /usr/bin/python3 /usr/bin/setpriv /usr/sbin/ip; do
  [[ -x $program ]] || skip "no $program (scripts/deps test installs it)"
done

if [[ ${FTP_UPLOAD_NAMESPACE:-} != inside ]]; then
  namespaces=(--mount --net --pid --fork --mount-proc --propagation private)
  userns=
  if [[ $(id -u) == 0 ]]; then
    has_capability CAP_NET_ADMIN ||
      skip "no CAP_NET_ADMIN here: the private network namespace's loopback cannot be brought up"
  else
    [[ -z $package ]] || skip "installing the tolvane package with dpkg needs root"
    user=$(id -un)
    read -r uid_start uid_count <<<"$(subordinate_ids /etc/subuid "$user" "$(id -u)")"
    read -r gid_start gid_count <<<"$(subordinate_ids /etc/subgid "$user" "$(id -u)")"
    [[ -n ${uid_start:-} && -n ${gid_start:-} ]] ||
      skip "not root, and no range for $user in /etc/subuid and /etc/subgid to map the role's system account"
    [[ -x /usr/bin/newuidmap && -x /usr/bin/newgidmap ]] ||
      skip "not root, and no newuidmap and newgidmap (package uidmap) for a user namespace"
    can_make_user_namespace ||
      skip "not root, and the kernel refuses a user namespace ($user_namespace_error)"
    count=$((uid_count < gid_count ? uid_count : gid_count))
    ((count > 65535)) && count=65535
    namespaces=(--map-root-user --map-users="$uid_start,1,$count" --map-groups="$gid_start,1,$count"
      "${namespaces[@]}")
    userns=1
  fi
  if ! reason=$(unshare "${namespaces[@]}" sh -c 'mount -t tmpfs none /mnt && ip link set lo up' 2>&1); then
    skip "cannot make private mount, network and process namespaces: ${reason%%$'\n'*}"
  fi
  FTP_UPLOAD_NAMESPACE=inside FTP_UPLOAD_USERNS=$userns exec unshare "${namespaces[@]}" bash "$0" "$@"
fi

# --- the private machine -------------------------------------------------------------------
scratch=$(mktemp -d)
mount -t tmpfs -o mode=700 ftp-upload-scratch "$scratch"
if [[ -n ${FTP_UPLOAD_USERNS:-} ]]; then
  # In a user namespace the machine's files belong to nobody known: /etc is a copy of our own,
  # and the folders the role writes to in /usr and /var are made ours in the upper layers.
  mkdir "$scratch/etc"
  cp -R --preserve=mode,timestamps,links /etc/. "$scratch/etc/" 2>/dev/null || true
  mkdir -p "$scratch/etc/ssl/private"
  mount --bind "$scratch/etc" /etc
  layers=(usr:local/sbin var:log var:spool var:lib var:cache var:tmp)
else
  layers=(etc: usr: var:)
fi
for layer in "${layers[@]}"; do
  dir=${layer%%:*}
  upper=$scratch/layers/$dir/upper
  if [[ ! -d $upper ]]; then
    mkdir -p "$upper" "$scratch/layers/$dir/work"
    chmod 755 "$upper"
  fi
  owned=${layer#*:}
  if [[ -n $owned ]]; then
    mkdir -p "$upper/$owned"
    path=$owned
    while [[ $path != . ]]; do
      chmod --reference="/$dir/$path" "$upper/$path"
      path=$(dirname "$path")
    done
  fi
done
for dir in $(printf '%s\n' "${layers[@]%%:*}" | sort -u); do
  mount -t overlay "ftp-upload-$dir" -o "lowerdir=/$dir,upperdir=$scratch/layers/$dir/upper,workdir=$scratch/layers/$dir/work" "/$dir" ||
    fail "cannot lay a throw-away layer over /$dir"
done
# clamd's log folder, with the logs ClamAV's own runs left, belongs to the machine's clamav,
# which is nobody in a user namespace: clamd, run as clamav here, gets an empty one.
if [[ -n ${FTP_UPLOAD_USERNS:-} ]]; then
  mount -t tmpfs -o mode=755 ftp-upload-clamav-log /var/log/clamav ||
    fail "cannot mount a tmpfs over /var/log/clamav"
fi
keep=("$repo" "$tolvane")
[[ -n $package ]] && keep+=("$package")
private_home "$scratch/machine-home" "${keep[@]}"
mount -t tmpfs -o mode=755 ftp-upload-run /run
ip link set lo up
[[ $(ip -o link show | grep -vc ': lo:') == 0 ]] || fail "the network namespace has more than lo"

# --- the role, applied -----------------------------------------------------------------------
# The switches are given on the command line too, where they are strings, as an operator would.
if [[ -n $package ]]; then
  dpkg -i "$package" >"$scratch/dpkg.log" 2>&1 || fail "cannot install $package: $(cat "$scratch/dpkg.log")"
  [[ -x $tolvane ]] || fail "the package did not install $tolvane"
fi
fixtures=$scratch/fixtures
make_upload_fixtures "$fixtures"
cat >"$scratch/vars.json" <<JSON
{
  "ansible_python_interpreter": "/usr/bin/python3",
  "import_tolvane_path": "$tolvane",
  "import_ftp_tls_pem_file": "$fixtures/pure-ftpd.pem",
  "import_ftp_users": $(ftp_users_json),
  "import_pureftpd_extra_settings": {"Bind": "127.0.0.1,21"}
}
JSON
mkdir "$scratch/ansible"
HOME=$scratch/ansible ANSIBLE_LOCAL_TEMP=$scratch/ansible/tmp ANSIBLE_CONFIG=$repo/ansible.cfg \
  ANSIBLE_NOCOLOR=1 ansible-playbook -i localhost, "$repo/tests/deploy/stage.yml" \
  -e "@$scratch/vars.json" -e import_install_packages=false -e import_manage_services=false \
  >"$scratch/ansible.log" 2>&1 || {
  cat "$scratch/ansible.log" >&2
  fail "the import role did not apply"
}
storage=/home/ftp/storage
log=/var/log/tolvane/tolvane.log
expect_eq "storage tree owners and modes" "\
drwxr-xr-x root:root /home/ftp/storage
drwxr-xr-x ftpupload:ftpupload /home/ftp/storage/incoming
drwxr-xr-x ftpupload:ftpupload /home/ftp/storage/incoming/$ftp_user
drwx------ ftpupload:ftpupload /home/ftp/storage/quarantine
drwx------ ftpupload:ftpupload /home/ftp/storage/staging
drwxr-xr-x ftpupload:ftpupload /home/ftp/storage/watchfolder" \
  "$(find "$storage" -printf '%M %u:%g %p\n' | sort -k3)"
expect_eq "the log, the hook's queue" "\
-rw-r----- root:adm /var/log/tolvane/tolvane.log
drwx------ ftpupload:ftpupload /var/spool/tolvane/new
drwx------ ftpupload:ftpupload /var/spool/tolvane/queue" \
  "$({ find "$log" -printf '%M %u:%g %p\n'; find /var/spool/tolvane -mindepth 1 -printf '%M %u:%g %p\n'; } | sort -k3)"

# --- the services, as the role runs them -------------------------------------------------------
mount --bind "$fixtures/signatures" /var/lib/clamav
# clamd as its unit starts it, on the clamd.conf the role left (its socket in /run/clamav, made
# by Debian's drop-in, running as clamav).
expect_eq "clamd's limits as clamd reads them" "$clamd_expected_limits" "$(clamd_limits)"
install -d -o clamav -g clamav -m 0755 /run/clamav /var/log/clamav
/usr/sbin/clamd --foreground=true >"$scratch/clamd.log" 2>&1 &
clamd=$!
clamd_answers() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect("/run/clamav/clamd.ctl")
s.sendall(b"zPING\0")
sys.exit(s.recv(16) != b"PONG\0")' 2>/dev/null
}
wait_until 60 clamd_answers || fail "clamd does not answer: $(cat "$scratch/clamd.log")"

if [[ -x /usr/bin/systemd-analyze ]]; then
  for unit in pure-uploadscript.service tolvane-filer.service tolvane-filer.path tolvane-filer.timer tolvane-clamd.path; do
    expect_eq "systemd's view of $unit" "" "$(systemd-analyze verify "/etc/systemd/system/$unit" 2>&1)"
  done
fi
mapfile -t upload_daemon < <(unit_command /etc/systemd/system/pure-uploadscript.service)
mkdir -p /run/pure-uploadscript # its RuntimeDirectory
[[ ${#upload_daemon[@]} -gt 0 ]] || fail "no ExecStart in pure-uploadscript.service"
"${upload_daemon[@]}" >"$scratch/uploadscript.log" 2>&1 &
# Debian's service script, as systemd would run it, on the settings the role left in
# /etc/default/pure-ftpd-common: standalone, and no upload daemon of its own.
/etc/init.d/pure-ftpd start >"$scratch/pure-ftpd.log" 2>&1 ||
  fail "pure-ftpd did not start: $(cat "$scratch/pure-ftpd.log")"

for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/21) 2>/dev/null && break
  sleep 0.1
done
(exec 3<>/dev/tcp/127.0.0.1/21) 2>/dev/null || {
  cat "$scratch/pure-ftpd.log" >&2
  fail "pure-ftpd does not listen on 127.0.0.1:21"
}
upload_daemons() { pgrep -c -f '^/usr/sbin/pure-uploadscript' || true; }
upload_daemon_started() { (($(upload_daemons) >= 1)); }
wait_until 10 upload_daemon_started || fail "the upload daemon did not start: $(cat "$scratch/uploadscript.log")"
expect_eq "upload daemons running" 1 "$(upload_daemons)"

# --- the uploads --------------------------------------------------------------------------
curl_ftp() {
  curl --silent --show-error --max-time 30 --cacert "$fixtures/cert.pem" --config "$fixtures/curl.conf" "$@"
}
upload() { # FILE REMOTE-NAME-URL-ENCODED
  curl_ftp --ssl-reqd --upload-file "$1" "ftp://127.0.0.1/$2" || fail "curl could not upload $1"
}
# A login in the clear is refused: the password must never cross the network unencrypted;
# nor may a file, on a data connection left in the clear (PROT C).
curl_ftp --upload-file "$fixtures/clean.mov" ftp://127.0.0.1/clear.mov 2>/dev/null &&
  fail "an upload without TLS was accepted"
curl_ftp --ftp-ssl-control --upload-file "$fixtures/clean.mov" ftp://127.0.0.1/clear-data.mov 2>/dev/null &&
  fail "an upload over a clear data connection was accepted"
upload "$fixtures/clean.mov" '%C3%89t%C3%A9%202026%20(final).mov'
upload "$fixtures/payload.bin" 'payload.bin'

# The hook runs after each upload has ended, one after the other, and only queues it.
queue=/var/spool/tolvane/queue
both_queued() { (($(find "$queue" -type f | wc -l) >= 2)); }
wait_until 10 both_queued || true
expect_eq "the hook's queue" "\
complete $storage/incoming/$ftp_user/payload.bin
complete $storage/incoming/$ftp_user/Été 2026 (final).mov" \
  "$(for entry in "$queue"/*; do printf '%s %s\n' "${entry##*.}" "$(cat "$entry")"; done | sort)"

# The path is outside input: the hook queues only paths beneath incoming, as data.
hook=/usr/local/sbin/tolvane-upload-hook
hook_cases=(
  "/etc/passwd|refused a path outside $storage/incoming/: /etc/passwd"
  "$storage/incoming/../watchfolder/x|refused a path with . or .. in it: $storage/incoming/../watchfolder/x"
  "$storage/incoming/./x|refused a path with . or .. in it: $storage/incoming/./x"
  "$storage/incoming/|refused a path outside $storage/incoming/: $storage/incoming/"
  "$storage/incomingx/y|refused a path outside $storage/incoming/: $storage/incomingx/y"
)
for case in "${hook_cases[@]}"; do
  path=${case%%|*}
  expect_eq "the hook's word on $path" "<3>tolvane-upload-hook: ${case#*|}" \
    "$(setpriv --reuid=ftpupload --regid=ftpupload --init-groups "$hook" "$path" 2>&1)"
done
expect_eq "queue entries after the refused paths" 2 "$(find "$queue" -type f | wc -l)"
sentinel=$scratch/hook-ran-a-command
setpriv --reuid=ftpupload --regid=ftpupload --init-groups "$hook" \
  "$storage/incoming/\$(touch $sentinel)\`touch $sentinel\`;touch $sentinel" 2>&1
[[ ! -e $sentinel ]] || fail "the hook ran a command from the path it was given"
# A queue entry naming something outside incoming, as if planted: the filer refuses it too.
printf 'not an upload\n' >"$storage/watchfolder/filed.txt"
chmod 0600 "$storage/watchfolder/filed.txt"
chown ftpupload:ftpupload "$storage/watchfolder/filed.txt"
printf '%s' "$storage/watchfolder/filed.txt" >"$queue/planted.complete"
chown ftpupload:ftpupload "$queue/planted.complete"

# The filer, as its unit runs it (the path unit would start it now).
install -d -o ftpupload -g ftpupload -m 0700 /var/lib/tolvane-filer
mapfile -t filer < <(unit_command /etc/systemd/system/tolvane-filer.service)
mapfile -t filer_environment < <(sed -n 's/^Environment="\(.*\)"$/\1/p' /etc/systemd/system/tolvane-filer.service)
expect_eq "the filer's environment" "TOLVANE_CLAMD=/run/clamav/clamd.ctl" "${filer_environment[*]}"
# The unit's umask, not the caller's (a login on Debian 13 has 002).
filer_umask=$(sed -n 's/^UMask=//p' /etc/systemd/system/tolvane-filer.service)
[[ -n $filer_umask ]] || fail "the filer's unit sets no UMask"
(umask "$filer_umask" &&
  exec env "${filer_environment[@]}" setpriv --reuid=ftpupload --regid=ftpupload --init-groups \
    "${filer[@]}") >"$scratch/journal" 2>>"$log" || fail "the filer failed: $(cat "$scratch/journal")"

expect_eq "the storage tree after both uploads" "\
drwx------ ftpupload:ftpupload quarantine
-rw-r--r-- ftpupload:ftpupload quarantine/payload.bin
drwxr-xr-x ftpupload:ftpupload watchfolder
-rw------- ftpupload:ftpupload watchfolder/filed.txt
drwxr-xr-x ftpupload:ftpupload watchfolder/$ftp_user
-rw-r--r-- ftpupload:ftpupload watchfolder/$ftp_user/Ete_2026__final_.mov" \
  "$(cd "$storage" && find quarantine watchfolder -printf '%M %u:%g %p\n' | sort -k3)"
expect_eq "files left in incoming, tolvane's work folder and the queue" "" \
  "$(find "$storage/incoming" "$storage/staging" "$queue" -mindepth 1 ! -path "$storage/incoming/$ftp_user")"
cmp "$fixtures/clean.mov" "$storage/watchfolder/$ftp_user/Ete_2026__final_.mov" ||
  fail "the clean upload changed on its way"
cmp "$fixtures/payload.bin" "$storage/quarantine/payload.bin" ||
  fail "the quarantined upload changed on its way"

expect_eq "tolvane's log" "\
\$stamp refused a queued path outside $storage/incoming: $storage/watchfolder/filed.txt
\$stamp $storage/incoming/$ftp_user/Été 2026 (final).mov moved to $storage/watchfolder/$ftp_user/Ete_2026__final_.mov
\$stamp infected (Import.Test.Signature.UNOFFICIAL): $storage/incoming/$ftp_user/payload.bin
\$stamp infected, moved to $storage/quarantine by tolvane (Import.Test.Signature.UNOFFICIAL): $storage/incoming/$ftp_user/payload.bin; 0 uploads waiting in $storage/incoming" \
  "$(log_with_stamps_marked "$log")"
expect_eq "the filer's journal lines" "\
<3>refused a queued path outside $storage/incoming: $storage/watchfolder/filed.txt
<6>filed: $storage/incoming/$ftp_user/Été 2026 (final).mov moved to $storage/watchfolder/$ftp_user/Ete_2026__final_.mov
<3>infected, moved to $storage/quarantine by tolvane (Import.Test.Signature.UNOFFICIAL): $storage/incoming/$ftp_user/payload.bin; 0 uploads waiting in $storage/incoming" \
  "$(cat "$scratch/journal")"

/etc/init.d/pure-ftpd stop >>"$scratch/pure-ftpd.log" 2>&1 || fail "pure-ftpd did not stop"
kill -TERM "$clamd"
wait
# The service script signals the servers and returns without waiting for them to end.
servers_ended() { ! pgrep -f 'pure-ftpd|pure-uploadscript' >/dev/null; }
wait_until 10 servers_ended || fail "a server is still running: $(pgrep -a -f 'pure-ftpd|pure-uploadscript')"
echo "PASS: FTP upload queued by the hook, filed away by the filer through clamd, infected upload quarantined"
