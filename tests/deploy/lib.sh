# shellcheck shell=bash
# Fixtures of the deployment tests. Source after common.sh.

ftp_user=tester
ftp_password=upload-test-password

# wait_until SECONDS COMMAND...: whether COMMAND succeeds within SECONDS, tried every 0.2 s.
# What a test reads after an asynchronous step (a service's journal, a file another process
# writes, a process that starts or ends) is waited for this way, on the condition itself.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# The limits the role sets in clamd.conf, as clamd_limits prints them.
clamd_expected_limits='AlertExceedsMax = "yes"
MaxDirectoryRecursion = "6"
MaxFileSize = "4194304000"
MaxFiles = "200"
MaxRecursion = "6"
MaxScanSize = "4194304000"
MaxScanTime = "600000"
StreamMaxLength = "4194304000"'

# clamd_limits [COMMAND...]: clamd's limits as clamd reads them from /etc/clamav (clamconf), one
# per line, sorted; run through COMMAND when given (such as a container's "inside").
clamd_limits() {
  "$@" clamconf -n -c /etc/clamav |
    grep -E '^(MaxFileSize|MaxScanSize|StreamMaxLength|MaxFiles|MaxRecursion|MaxDirectoryRecursion|MaxScanTime|AlertExceedsMax) =' |
    sort
}

# make_upload_fixtures DIR: what an FTP upload test needs, in DIR:
#   cert.pem, pure-ftpd.pem    a certificate for 127.0.0.1, and pure-ftpd's key-and-certificate file
#   clean.mov, payload.bin     a clean upload, and one the test's signature matches
#   signatures/test.hdb        a ClamAV database holding only that signature
#   curl.conf                  the test user's login, kept off curl's command line
make_upload_fixtures() {
  local dir=$1
  mkdir -p "$dir/signatures"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" \
    2>/dev/null || fail "cannot make the test certificate"
  cat "$dir/key.pem" "$dir/cert.pem" >"$dir/pure-ftpd.pem"
  printf 'holiday footage\n' >"$dir/clean.mov"
  printf 'this upload carries the test signature\n' >"$dir/payload.bin"
  printf '%s:%s:Import.Test.Signature\n' "$(md5sum <"$dir/payload.bin" | cut -d' ' -f1)" \
    "$(stat -c %s "$dir/payload.bin")" >"$dir/signatures/test.hdb"
  printf 'user = "%s:%s"\n' "$ftp_user" "$ftp_password" >"$dir/curl.conf"
}

# The import role's user list with the test user alone, as JSON.
ftp_users_json() {
  printf '[{"name": "%s", "password_hash": "%s"}]' "$ftp_user" "$(openssl passwd -6 "$ftp_password")"
}

# log_with_stamps_marked LOG: the log's lines with each leading date and time replaced by
# "$stamp", so they can be compared whole.
log_with_stamps_marked() {
  sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} |$stamp |' "$1"
}

# unit_command UNIT-FILE: the words of the unit's ExecStart, one a line, with continued lines
# joined and the %S and %t specifiers (the state and runtime folders) replaced; the role
# quotes nothing there.
unit_command() {
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$1" | sed -n 's/^ExecStart=//p' | tr -s ' \t' '\n\n' |
    sed -e 's|%S|/var/lib|g' -e 's|%t|/run|g' -e '/^$/d'
}

# has_capability NAME: whether this process has the capability (e.g. CAP_NET_ADMIN) in effect.
has_capability() {
  local -A bits=([CAP_SYS_ADMIN]=21 [CAP_NET_ADMIN]=12)
  local effective
  effective=$(sed -n 's/^CapEff:\s*//p' /proc/self/status)
  (((0x$effective >> ${bits[$1]}) & 1))
}

# subordinate_ids FILE NAME UID: "START COUNT" of the first range FILE (/etc/subuid or
# /etc/subgid) gives the user NAME (or UID); nothing when there is none.
subordinate_ids() {
  awk -F: -v name="$2" -v id="$3" '($1 == name || $1 == id) && $3 > 0 { print $2, $3; exit }' "$1" 2>/dev/null
}

# private_home SAVE PATH...: an empty tmpfs over /home, so the machine's own /home is never
# touched, with each PATH that lies beneath /home (the checkout, a build, a package) bound back
# at its place. SAVE, an empty folder on a private mount, keeps the machine's /home reachable
# for that. Call it in a private mount namespace.
private_home() {
  local save=$1 path rel
  shift
  mkdir -p "$save"
  mount --rbind /home "$save" || fail "cannot keep the machine's /home reachable"
  mount -t tmpfs -o mode=755 private-home /home || fail "cannot mount a tmpfs over /home"
  for path in "$@"; do
    [[ $path == /home/* && ! -e $path ]] || continue
    [[ $path == /home/ftp || $path == /home/ftp/* ]] &&
      fail "$path lies in /home/ftp, where the test keeps the storage tree"
    rel=${path#/home/}
    if [[ -d $save/$rel ]]; then
      mkdir -p "$path"
    else
      mkdir -p "$(dirname "$path")"
      : >"$path"
    fi
    mount --rbind "$save/$rel" "$path" || fail "cannot bind $path back into the private /home"
  done
}

# --- Debian containers booted with systemd -------------------------------------------------
# Installed in every test container: Ansible (with python3-apt, which its apt module needs on
# the managed machine) and the tests' own tools. Only fetched: what the role installs
# (recommended packages too, as apt would), so that the role's apt runs the whole installation
# offline. A test that needs more sets these lists before install_debian.
container_test_packages=(sudo python3 python3-apt ansible-core curl openssl strace)
container_role_packages=(clamav clamav-freshclam clamav-daemon pure-ftpd python3 fail2ban nftables)

# install_debian ROOTFS LOGDIR [RELEASE]: a minimal Debian RELEASE (bookworm, the default, or
# trixie) in ROOTFS, with the packages above installed or fetched. It installs from the package
# sources this machine uses, with their settings (a mirror may need some), when this machine
# runs the same release; otherwise, or when it has none, from DEBIAN_MIRROR (default
# deb.debian.org) and DEBIAN_SECURITY_MIRROR as an installed Debian has them: the release, its
# updates and its security updates. FULL_DEPLOYMENT_CACHE=DIR keeps the result as a tarball in
# DIR, keyed by the package lists and those sources, and unpacks it the next time. Logs in
# LOGDIR.
install_debian() {
  local rootfs=$1 logs=$2 release=${3:-bookworm}
  local mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
  local security_mirror=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
  local sources_line key cache file
  sources_line=$(printf 'deb %s %s main\n' "$mirror" "$release" "$mirror" "$release-updates" \
    "$security_mirror" "$release-security")
  key=$(printf '%s\n' "${container_test_packages[@]}" -- "${container_role_packages[@]}" -- \
    "$sources_line" | md5sum | cut -c1-12)
  cache=${FULL_DEPLOYMENT_CACHE:+$FULL_DEPLOYMENT_CACHE/$release-ingest-test-$key.tar}
  if [[ -n $cache && -s $cache ]]; then
    mkdir -p "$rootfs"
    tar -C "$rootfs" -xpf "$cache" || fail "cannot unpack $cache"
    # Package lists as fresh as a new installation's, or apt would try to renew them offline.
    touch "$rootfs/var/lib/apt/lists" "$rootfs/var/lib/apt/periodic/update-success-stamp" 2>/dev/null || true
    return 0
  fi
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,ca-certificates \
    "$release" "$rootfs" "$mirror" >"$logs/debootstrap.log" 2>&1 || {
    tail -20 "$logs/debootstrap.log" >&2
    fail "debootstrap failed"
  }
  local -a sources=()
  shopt -s nullglob
  if [[ $(. /etc/os-release && echo "${VERSION_CODENAME:-}") == "$release" ]]; then
    sources=(/etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
    [[ -s /etc/apt/sources.list ]] && sources+=(/etc/apt/sources.list)
  fi
  if [[ ${#sources[@]} -gt 0 ]]; then
    : >"$rootfs/etc/apt/sources.list"
    for file in "${sources[@]}"; do cp "$file" "$rootfs$file"; done
    for file in $(grep -l '^Acquire::' /etc/apt/apt.conf.d/* 2>/dev/null); do
      cp "$file" "$rootfs$file"
    done
  else
    echo "$sources_line" >"$rootfs/etc/apt/sources.list"
  fi
  shopt -u nullglob
  _prepare() {
    systemd-nspawn --quiet --directory="$rootfs" --register=no --keep-unit --resolv-conf=replace-host \
      env DEBIAN_FRONTEND=noninteractive "$@" </dev/null >>"$logs/apt.log" 2>&1
  }
  _prepare apt-get update -q &&
    _prepare apt-get install -q -y --no-install-recommends "${container_test_packages[@]}" &&
    _prepare apt-get install -q -y --download-only "${container_role_packages[@]}" || {
    tail -20 "$logs/apt.log" >&2
    fail "cannot install or fetch the container's packages"
  }
  if [[ -n $cache ]]; then
    mkdir -p "$FULL_DEPLOYMENT_CACHE"
    tar -C "$rootfs" -cpf "$cache.new" . && mv "$cache.new" "$cache"
  fi
}

# package_for_release DEB ROOTFS DIR: the tolvane package to install in ROOTFS, an installed
# Debian. A package needs the C library of the release it was built on or a later one: DEB
# when ROOTFS's is as new as DEB's Depends asks, otherwise one built on ROOTFS's release into
# DIR by scripts/package --release (its build root cached in FULL_DEPLOYMENT_CACHE).
# BUILD_PACKAGE_ON_RELEASE=1 builds one there even when DEB would do. Prints the package's path.
package_for_release() {
  local deb=$1 rootfs=$2 dir=$3 release needs has built
  release=$(. "$rootfs/etc/os-release" && echo "$VERSION_CODENAME")
  needs=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([^)]*\)).*/\1/p')
  has=$(dpkg-query --admindir="$rootfs/var/lib/dpkg" -W -f='${Version}' libc6) ||
    fail "no libc6 in $rootfs"
  if [[ ${BUILD_PACKAGE_ON_RELEASE:-} != 1 ]] &&
    { [[ -z $needs ]] || dpkg --compare-versions "$has" ge "$needs"; }; then
    echo "$deb"
    return 0
  fi
  if [[ ${BUILD_PACKAGE_ON_RELEASE:-} == 1 ]]; then
    echo "package_for_release: BUILD_PACKAGE_ON_RELEASE=1: building the package on $release" >&2
  else
    echo "package_for_release: $(basename "$deb") needs libc6 (>= $needs), $release has $has:" \
      "building the package on $release" >&2
  fi
  PACKAGE_ROOT_CACHE=${FULL_DEPLOYMENT_CACHE:-} "$(dirname "${BASH_SOURCE[0]}")/../../scripts/package" --release "$release" "$dir" \
    >"$dir.log" 2>&1 || {
    tail -30 "$dir.log" >&2
    fail "cannot build the package on $release"
  }
  built=$(find "$dir" -maxdepth 1 -name 'tolvane_*.deb' -print -quit)
  [[ -n $built ]] || fail "scripts/package --release $release left no tolvane package in $dir"
  echo "$built"
}

# boot_container NAME ROOTFS LOG [SYSTEMD-NSPAWN-OPTIONS...]: boots ROOTFS with systemd in the
# background (its console in LOG), and waits until its systemd has finished booting. Sets
# container_nspawn[NAME], the systemd-nspawn process, and container_leader[NAME], the
# container's systemd, through which in_container enters it. Landlock's calls, which
# systemd-nspawn's own filter refuses to the whole container, are let through, so that units
# alone decide, as on a real host.
declare -A container_nspawn=() container_leader=()
boot_container() {
  local name=$1 rootfs=$2 console=$3 nspawn leader= state=
  shift 3
  systemd-nspawn --quiet --directory="$rootfs" --boot --register=no --keep-unit \
    --machine="$name" --console=passive \
    --system-call-filter='landlock_create_ruleset landlock_add_rule landlock_restrict_self' \
    "$@" >"$console" 2>&1 </dev/null &
  nspawn=$!
  container_nspawn[$name]=$nspawn
  for _ in $(seq 300); do
    leader=$(pgrep -P "$nspawn" -x systemd || true)
    [[ -n $leader ]] && break
    sleep 0.1
  done
  [[ -n $leader ]] || fail "the container $name did not start: $(cat "$console")"
  container_leader[$name]=$leader
  # Until its systemd listens, systemctl cannot connect at all; then --wait waits for the boot.
  for _ in $(seq 300); do
    state=$(in_container "$name" timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
    [[ $state == running || $state == degraded ]] && return 0
    sleep 0.1
  done
  fail "the container $name's systemd is ${state:-unreachable}: $(tail -20 "$console")"
}

# in_container NAME COMMAND...: runs COMMAND inside the container, with a plain environment.
in_container() {
  local name=$1
  shift
  nsenter --target "${container_leader[$name]}" --all --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

# shut_down_container NAME: has the container's systemd power off (systemd-nspawn asks it on
# SIGTERM), killed after 30 s.
shut_down_container() {
  local nspawn=${container_nspawn[$1]:-}
  [[ -n $nspawn ]] || return 0
  if kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn"
    for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  wait "$nspawn" 2>/dev/null || true
  unset "container_nspawn[$1]" "container_leader[$1]"
}
