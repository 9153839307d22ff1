# Shared helpers for the end-to-end test scripts (bash). Source it; set -euo pipefail is set.
set -euo pipefail

# Ends the test as skipped (CTest's SKIP_RETURN_CODE 77), or as failed under CI, where every
# test must run.
skip() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL (would skip, but CI must run it): $*" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}

# Skips unless this process can make a private mount namespace and mount a tmpfs in it.
require_mount_namespace() {
  unshare --mount --propagation private sh -c 'mount -t tmpfs none /mnt' 2>/dev/null ||
    skip "cannot make a private mount namespace (needs root or user namespaces)"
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
