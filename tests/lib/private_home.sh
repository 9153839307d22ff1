# shellcheck shell=bash
# A private mount namespace with an empty tmpfs over /home, for scripts that run tolvane with its
# built-in storage tree. Source it after common.sh, then call
#   enter_private_home "$@"
# first thing: the calling script is started again inside a new mount namespace (the arguments
# passed on), where /home is a fresh tmpfs; mounts made there vanish with the namespace, so the
# machine's own tree is never touched. Skips (or fails under CI) when no namespace can be made.

enter_private_home() {
  if [[ ${PRIVATE_HOME_NAMESPACE:-} != "$BASHPID" ]]; then
    require_mount_namespace
    # The marker holds the pid the new namespace's shell will have (exec keeps it), so a
    # program started from inside that sources this file again gets a namespace of its own.
    PRIVATE_HOME_NAMESPACE=$BASHPID exec unshare --mount --propagation private \
      bash "$0" "$@"
  fi
  mount -t tmpfs -o mode=755 private-home /home ||
    fail "cannot mount a tmpfs over /home in the private namespace"
  [[ $(findmnt -n -o SOURCE --mountpoint /home) == private-home ]] ||
    fail "/home is not the private tmpfs"
}

# Runs a command in a nested private mount namespace: used where a mount (a fake scanner over
# /usr/bin/clamscan, a tmpfs over /usr/bin) must apply to one run only.
#   in_nested_namespace 'mount --bind X /usr/bin/clamscan' COMMAND ARGS...
# The setup is a shell command; the command is started with exec, so it needs no search path.
in_nested_namespace() {
  local setup=$1
  shift
  unshare --mount --propagation private /bin/sh -c "$setup"' && exec "$@"' nested "$@"
}
