# shellcheck shell=bash
# A private mount namespace with an empty tmpfs over /home, for scripts that run tolvane with its
# built-in storage tree. Source it after common.sh, then call
#   enter_private_home "$@"
# first thing: the calling script is started again inside a new mount namespace (the arguments
# passed on), where /home is a fresh tmpfs; mounts made there vanish with the namespace, so the
# machine's own tree is never touched. Not as root, the namespace is also a user namespace
# (private_namespace_command in common.sh). What the script runs from under /home stays visible,
# read-only, at its own path: the checkout, the folders of the programs and files its arguments
# name, and the working folder (private_home_mount). Skips (or fails under CI) when no namespace
# can be made.
#   run_in_private_home COMMAND ARGS...
# does the same for any command, from a script that goes on outside the namespace.

enter_private_home() {
  if [[ ${PRIVATE_HOME_NAMESPACE:-} != "$BASHPID" ]]; then
    require_mount_namespace
    # The marker holds the pid the new namespace's shell will have (exec keeps it), so a
    # program started from inside that sources this file again gets a namespace of its own.
    PRIVATE_HOME_NAMESPACE=$BASHPID exec "${private_namespace[@]}" bash "$0" "$@"
  fi
  private_home_mount "$@"
}

run_in_private_home() {
  require_mount_namespace
  "${private_namespace[@]}" bash -c \
    'source "${0%/*}/common.sh" && source "$0" && private_home_mount "$@" && exec "$@"' \
    "${BASH_SOURCE[0]}" "$@"
}

# The checkout this file belongs to, as the path it was sourced by (not resolved), made absolute.
private_home_checkout() {
  realpath -ms "$(dirname "${BASH_SOURCE[0]}")/../.."
}

# Mounts the tmpfs over /home in the current (private) mount namespace and binds back, each
# read-only at its own path, what lies under /home of: the checkout, every argument that names
# an existing path (a folder itself, a file by its folder), and the working folder. Paths are
# taken as given, without resolving links, so the names the caller uses keep working. The
# kept paths are left in private_home_kept, and as find(1) alternatives ("-o -path P" each) in
# private_home_prune: a test that looks at all of /home leaves them out.
private_home_mount() {
  local -a wanted=() fds=()
  local path kept fd i
  wanted+=("$(private_home_checkout)")
  for path; do
    [[ -n $path && -e $path ]] || continue
    path=$(realpath -ms -- "$path")
    [[ -d $path ]] || path=$(dirname "$path")
    wanted+=("$path")
  done
  wanted+=("$PWD")
  # Only paths strictly under /home, and none inside another (its bind shows it already).
  private_home_kept=()
  private_home_prune=()
  while IFS= read -r path; do
    [[ $path == /home/?* ]] || continue
    for kept in "${private_home_kept[@]}"; do
      [[ $path != "$kept" && $path != "$kept"/* ]] || continue 2
    done
    # The tests replace /home/ftp wholesale; a checkout there would be in their way.
    [[ $path != /home/ftp && $path != /home/ftp/* ]] ||
      fail "$path lies in /home/ftp, the tests' own storage tree: check out and build elsewhere"
    private_home_kept+=("$path")
    # find -path takes a pattern: the path's own pattern characters are escaped.
    private_home_prune+=(-o -path "$(sed 's/[][*?\\]/\\&/g' <<<"$path")")
  done < <(printf '%s\n' "${wanted[@]}" | LC_ALL=C sort -u)
  # Held open across the mount over /home, the only way left to reach them afterwards.
  for path in "${private_home_kept[@]}"; do
    exec {fd}<"$path" || fail "cannot open $path"
    fds+=("$fd")
  done
  mount -t tmpfs -o mode=755 private-home /home ||
    fail "cannot mount a tmpfs over /home in the private namespace"
  [[ $(stat -f -c %T /home) == tmpfs && -z $(ls -A /home) ]] ||
    fail "/home is not the new, empty tmpfs"
  for i in "${!private_home_kept[@]}"; do
    path=${private_home_kept[i]}
    fd=${fds[i]}
    mkdir -p "$path"
    # No canonicalizing: the source is the descriptor's own folder, not a name under /home.
    mount --rbind --no-canonicalize "/proc/self/fd/$fd" "$path" &&
      mount -o remount,bind,ro "$path" || fail "cannot bind $path back into the private /home"
    exec {fd}<&-
  done
  # A working folder under /home is now the read-only copy, not the hidden original.
  cd "$PWD" 2>/dev/null || cd /
}

# can_make_device_nodes DIR: true when a device node can be made (in DIR, left as it was): not
# so in a user namespace, nor in a container that withholds the capability.
can_make_device_nodes() {
  local probe=$1/.device-probe
  mknod -m 600 "$probe" c 1 3 2>/dev/null || return 1
  rm -f "$probe"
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
