#!/usr/bin/env bash
# A real upload through the deployed system. Inside private mount, network and process
# namespaces, the import role is applied to this machine (throw-away layers over /etc, /usr
# and /var, tmpfs over /home and /run), with the freshly built tolvane as the hook's program.
# Then Debian's pure-ftpd, started through its wrapper on the role's configuration, listens on
# 127.0.0.1 only, the upload daemon runs the command of the role's unit, and curl logs in over
# TLS as a user made for the test and uploads two files: a clean one with an accented name and
# one that matches the test's own ClamAV signature. The clean one must be filed away under its
# plain name, the other must end in the quarantine, and tolvane's lines must be in its log.
# The servers are stopped as they were started; leaving the process namespace ends whatever
# else the test started.
# Usage: ftp_upload.sh TOLVANE         the hook runs this program
#        ftp_upload.sh --package DEB   the tolvane package is installed (inside the namespaces)
#                                      and the hook runs the program where the package puts it
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/lib.sh"
package=
if [[ $1 == --package ]]; then
  package=$(realpath "$2")
  tolvane=/usr/bin/tolvane
else
  tolvane=$(realpath "$1")
fi
repo=$(realpath "$(dirname "$0")/../..")

for program in /usr/sbin/pure-ftpd /usr/sbin/pure-ftpd-wrapper /usr/sbin/pure-uploadscript \
  /usr/bin/pure-pw /usr/bin/clamscan /usr/bin/ansible-playbook /usr/bin/curl /usr/bin/openssl; do
  [[ -x $program ]] || skip "no $program (scripts/deps test installs it)"
done

if [[ ${FTP_UPLOAD_NAMESPACE:-} != inside ]]; then
  unshare --mount --net --pid --fork --mount-proc --propagation private true 2>/dev/null ||
    skip "cannot make private mount, network and process namespaces (needs root)"
  FTP_UPLOAD_NAMESPACE=inside exec unshare --mount --net --pid --fork --mount-proc \
    --propagation private bash "$0" "$@"
fi

# --- the private machine -------------------------------------------------------------------
scratch=$(mktemp -d)
mount -t tmpfs -o mode=700 ftp-upload-scratch "$scratch"
for dir in etc usr var; do
  mkdir -p "$scratch/layers/$dir/upper" "$scratch/layers/$dir/work"
  mount -t overlay "ftp-upload-$dir" -o "lowerdir=/$dir,upperdir=$scratch/layers/$dir/upper,workdir=$scratch/layers/$dir/work" "/$dir" ||
    fail "cannot lay a throw-away layer over /$dir"
done
mount -t tmpfs -o mode=755 ftp-upload-home /home
mount -t tmpfs -o mode=755 ftp-upload-run /run
ip link set lo up
[[ $(ip -o link show | grep -vc ': lo:') == 0 ]] || fail "the network namespace has more than lo"

# --- the role, applied -----------------------------------------------------------------------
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
  -e "@$scratch/vars.json" >"$scratch/ansible.log" 2>&1 || {
  cat "$scratch/ansible.log" >&2
  fail "the import role did not apply"
}
storage=/home/ftp/storage
log=/var/log/tolvane/tolvane.log
expect_eq "storage tree owners and modes" "\
drwxr-xr-x root:root /home/ftp/storage
drwxr-xr-x ftpupload:ftpupload /home/ftp/storage/incoming
drwx------ root:root /home/ftp/storage/quarantine
drwxr-xr-x root:root /home/ftp/storage/watchfolder" \
  "$(find "$storage" -printf '%M %u:%g %p\n' | sort -k3)"

# --- the services, as the role runs them -------------------------------------------------------
mount --bind "$fixtures/signatures" /var/lib/clamav

unit=/etc/systemd/system/pure-uploadscript.service
if [[ -x /usr/bin/systemd-analyze ]]; then
  expect_eq "systemd's view of $unit" "" "$(systemd-analyze verify "$unit" 2>&1)"
fi
read -r -a upload_daemon <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
[[ ${#upload_daemon[@]} -gt 0 ]] || fail "no ExecStart in $unit"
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
expect_eq "upload daemons running" 1 "$(pgrep -c -f '^/usr/sbin/pure-uploadscript')"

# --- the uploads --------------------------------------------------------------------------
upload() { # FILE REMOTE-NAME-URL-ENCODED
  curl --silent --show-error --ssl-reqd --cacert "$fixtures/cert.pem" --config "$fixtures/curl.conf" \
    --upload-file "$1" "ftp://127.0.0.1/$2" || fail "curl could not upload $1"
}
# A login in the clear is refused: the password must never cross the network unencrypted.
if curl --silent --config "$fixtures/curl.conf" --upload-file "$fixtures/clean.mov" \
  ftp://127.0.0.1/clear.mov 2>/dev/null; then
  fail "an upload without TLS was accepted"
fi
upload "$fixtures/clean.mov" '%C3%89t%C3%A9%202026%20(final).mov'
upload "$fixtures/payload.bin" 'payload.bin'

# The hook runs after each upload has finished, one after the other.
for _ in $(seq 300); do
  [[ -e $storage/watchfolder/Ete_2026__final_.mov && -e $storage/quarantine/payload.bin ]] &&
    [[ $(grep -c . "$log" 2>/dev/null) -ge 2 ]] && break
  sleep 0.1
done

expect_eq "the storage tree after both uploads" "\
drwx------ root:root quarantine
-rw-r--r-- ftpupload:ftpupload quarantine/payload.bin
drwxr-xr-x root:root watchfolder
-rw-r--r-- ftpupload:ftpupload watchfolder/Ete_2026__final_.mov" \
  "$(cd "$storage" && find quarantine watchfolder -printf '%M %u:%g %p\n' | sort -k3)"
expect_eq "files left in incoming" "" "$(find "$storage/incoming" -mindepth 1)"
cmp "$fixtures/clean.mov" "$storage/watchfolder/Ete_2026__final_.mov" ||
  fail "the clean upload changed on its way"
cmp "$fixtures/payload.bin" "$storage/quarantine/payload.bin" ||
  fail "the quarantined upload changed on its way"

expect_eq "tolvane's log" "\
\$stamp $storage/incoming/Été 2026 (final).mov moved to $storage/watchfolder/Ete_2026__final_.mov
\$stamp exit status 1" "$(log_with_stamps_marked "$log")"

/etc/init.d/pure-ftpd stop >>"$scratch/pure-ftpd.log" 2>&1 || fail "pure-ftpd did not stop"
wait
[[ $(pgrep -c -f 'pure-ftpd|pure-uploadscript') == 0 ]] || fail "a server is still running"
echo "PASS: FTP upload filed away, infected upload quarantined"
