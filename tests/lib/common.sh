# shellcheck shell=bash
# Shared helpers for the end-to-end test scripts (bash). Source it; set -euo pipefail is set.
set -euo pipefail

# Ends the test as skipped (CTest's SKIP_RETURN_CODE 77), or as failed under CI, where every
# test must run. The reason is one line; scripts/test shows it in its report.
skip() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL (would skip, but CI must run it): $*" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}

# Leaves out one group of checks of a test that otherwise runs: prints the reason as a line
# "SKIP CHECK: ..." (scripts/test lists these with the skipped tests), or fails under CI.
skip_check() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL (would skip a check, but CI must run it): $*" >&2
    exit 1
  fi
  echo "SKIP CHECK: $*" >&2
}

# The command that starts a program in a private mount namespace, in the array
# private_namespace. As root it is a plain mount namespace. Otherwise it is also a new user
# namespace in which the caller is root: then only the caller's own uid and gid exist there,
# unless newuidmap and newgidmap (Debian package uidmap) and ranges for the caller in
# /etc/subuid and /etc/subgid let it map those ranges to the other ids as well.
private_namespace_command() {
  private_namespace=(unshare --mount --propagation private)
  [[ $(id -u) -ne 0 ]] || return 0
  private_namespace=(unshare --user --map-root-user --mount --propagation private)
  local user
  user=$(id -un)
  if command -v newuidmap >/dev/null && command -v newgidmap >/dev/null &&
    grep -qs "^$user:" /etc/subuid && grep -qs "^$user:" /etc/subgid &&
    can_make_user_namespace &&
    timeout -k 1 10 unshare --user --map-root-user --map-users=auto --map-groups=auto true \
      </dev/null >/dev/null 2>&1; then
    private_namespace=(unshare --user --map-root-user --map-users=auto --map-groups=auto
      --mount --propagation private)
  fi
}

# Whether the kernel lets this process make a user namespace; if not, the system's reason is
# in user_namespace_error. Ask it before any unshare with --map-users or --map-groups: where
# the kernel refuses the namespace (user.max_user_namespaces=0, a chroot), util-linux 2.41's
# unshare fails but leaves its id-mapping helper child waiting for ever, holding open what it
# inherited (a command substitution's pipe: the caller hangs). A plain --map-root-user has no
# such helper and fails at once.
can_make_user_namespace() {
  user_namespace_error=$(unshare --user --map-root-user true 2>&1 </dev/null) && return 0
  user_namespace_error=${user_namespace_error//$'\n'/; }
  user_namespace_error=${user_namespace_error:-no reason given}
  return 1
}

# Skips unless this process can make a private mount namespace (private_namespace_command) and
# mount a tmpfs in it; the reason carries the system's own message.
require_mount_namespace() {
  private_namespace_command
  local err
  if ! err=$("${private_namespace[@]}" sh -c 'mount -t tmpfs none /mnt' 2>&1); then
    err=${err//$'\n'/; }
    if [[ $(id -u) -eq 0 ]]; then
      skip "cannot make a private mount namespace (${err:-no reason given})"
    fi
    skip "not root, and cannot make a user namespace with a private mount namespace" \
      "(${err:-no reason given})"
  fi
}

# True inside a user namespace other than the machine's own, where root is only root of that
# namespace: device nodes cannot be made, and ids outside the namespace's map do not exist.
in_user_namespace() {
  [[ $(awk '{ print $1, $2, $3 }' /proc/self/uid_map) != "0 0 4294967295" ]]
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3" >&2
    exit 1
  fi
}
