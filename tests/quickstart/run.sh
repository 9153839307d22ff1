#!/usr/bin/env bash
# The README's quick start as newcomers meet it, from checkouts under /home. In a private mount
# namespace with an empty tmpfs over /home (tests/lib/private_home.sh), this checkout's tracked
# files, as they are now, are copied twice, as a clone would get them:
#   /home/shared/project, for root (the caller, or root of a user namespace when the caller is
#     not root);
#   /home/NAME/project, for a normal user who exists only in the namespace, whose own
#     namespaces are user namespaces: named newcomer, or newcomer2, newcomer3... where this
#     machine has an account or group of that name already, and with ids no account or group
#     here has; the copy is given to it by its ids, never to an account of the machine.
# Each runs tests/quickstart/steps.sh in its copy: scripts/demo, then the end-to-end tests that
# make private namespaces, built there and run by ctest. The test dependencies must be
# installed (scripts/deps test): neither has root outside the namespace to install them.
# Usage: tests/quickstart/run.sh
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/../lib/private_home.sh"
repo=$(private_home_checkout)
git=(git -c safe.directory='*' -C "$repo")
command -v git >/dev/null ||
  skip "git is not installed (the test copies the checkout's tracked files)"
"${git[@]}" rev-parse --git-dir >/dev/null 2>&1 ||
  skip "$repo is not a git checkout (the test copies its tracked files)"
enter_private_home "$@"

# copy_checkout DEST: the tracked files as they are in the working tree (a file deleted there is
# left out), without the repository itself.
copy_checkout() {
  [[ ! -e $1 ]] || fail "$1 is in the way"
  mkdir -p "$1"
  "${git[@]}" ls-files -z |
    while IFS= read -r -d '' file; do
      [[ ! -e $repo/$file && ! -L $repo/$file ]] || printf '%s\0' "$file"
    done |
    tar -C "$repo" --null --files-from=- -cf - | tar -C "$1" --no-same-owner -xf -
}

# login_env HOME USER COMMAND...: the command in a clean environment, as a login would give.
login_env() {
  env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin HOME="$1" \
    USER="$2" LOGNAME="$2" LANG=C.UTF-8 TERM=dumb "${@:3}"
}

# True when the current user namespace maps UID (so a process can take it with setpriv).
uid_is_mapped() {
  awk -v uid="$1" '$1 <= uid && uid < $1 + $3 { found = 1 } END { exit !found }' /proc/self/uid_map
}

# next_free_id FILE: one more than the highest id of an ordinary account in FILE (passwd, group).
next_free_id() {
  awk -F: '$3 >= 1000 && $3 < 60000 && $3 > m { m = $3 } END { print (m ? m : 999) + 1 }' "$1"
}

# name_taken NAME: whether an account or a group of this machine has the name (its files, or
# whatever else the name service knows).
name_taken() {
  awk -F: -v name="$1" '$1 == name { found = 1 } END { exit !found }' /etc/passwd /etc/group ||
    getent passwd "$1" >/dev/null || getent group "$1" >/dev/null
}

# The new user, with the copy in its home: a name and ids no account or group of this machine
# has, named in copies of /etc/passwd and /etc/group bound over them in the namespace (a user
# namespace may not write /etc, even on a layer).
make_newcomer() {
  local ids=/home/.quickstart-ids n=1
  newcomer=newcomer
  while name_taken "$newcomer"; do
    n=$((n + 1))
    newcomer=newcomer$n
  done
  newcomer_home=/home/$newcomer
  newcomer_uid=$(next_free_id /etc/passwd)
  newcomer_gid=$(next_free_id /etc/group)
  ! getent passwd "$newcomer_uid" >/dev/null && ! getent group "$newcomer_gid" >/dev/null ||
    fail "the ids $newcomer_uid and $newcomer_gid, free in /etc/passwd and /etc/group, are taken"
  mkdir -p "$ids"
  cp /etc/passwd /etc/group "$ids"
  echo "$newcomer:x:$newcomer_uid:$newcomer_gid:$newcomer:$newcomer_home:/bin/bash" >>"$ids/passwd"
  echo "$newcomer:x:$newcomer_gid:" >>"$ids/group"
  mount --bind "$ids/passwd" /etc/passwd && mount --bind "$ids/group" /etc/group ||
    fail "cannot name the user $newcomer in the namespace"
  # Subordinate ids of its own, as a login made with adduser gets, so that its user namespaces
  # can map other accounts (the tests' uploaders) where newuidmap may do so (the caller is root).
  local file start
  for file in subuid subgid; do
    [[ -e /etc/$file ]] || continue
    cp "/etc/$file" "$ids/$file"
    start=$(awk -F: '$2 + $3 > m { m = $2 + $3 } END { print (m > 100000 ? m : 100000) }' \
      "$ids/$file")
    echo "$newcomer:$start:65536" >>"$ids/$file"
    mount --bind "$ids/$file" "/etc/$file" || fail "cannot give $newcomer ranges in /etc/$file"
  done
  copy_checkout "$newcomer_home/project"
}

# as_newcomer COMMAND...: runs the command as the new user, without any capability. Where its uid
# exists in this namespace, setpriv takes it. Where it does not (the caller is not root, so only
# its own uid is mapped), a user namespace of its own maps it to the caller's: there the copy
# is the new user's, and a program started as it keeps no capability.
as_newcomer() {
  if uid_is_mapped "$newcomer_uid"; then
    chown -R "$newcomer_uid:$newcomer_gid" "$newcomer_home"
    setpriv --reuid="$newcomer_uid" --regid="$newcomer_gid" --init-groups -- "$@"
  else
    unshare --user --map-user="$newcomer_uid" --map-group="$newcomer_gid" -- "$@"
  fi
}

echo "quick start: as root, in /home/shared/project" >&2
copy_checkout /home/shared/project
login_env /root root bash /home/shared/project/tests/quickstart/steps.sh ||
  fail "the quick start, run by root from /home/shared/project"

make_newcomer
echo "quick start: as $newcomer, in $newcomer_home/project" >&2
expect_eq "the new user's name, ids, effective capabilities and the copy's owner" \
  "$newcomer $newcomer_uid $newcomer_gid 0000000000000000 $newcomer" \
  "$(as_newcomer bash -c 'echo "$(id -un) $(id -u) $(id -g)" \
    "$(awk "/^CapEff:/ { print \$2 }" /proc/self/status) $(stat -c %U "$0/project")"' \
    "$newcomer_home")"
as_newcomer env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$newcomer_home" USER="$newcomer" \
  LOGNAME="$newcomer" LANG=C.UTF-8 TERM=dumb bash "$newcomer_home/project/tests/quickstart/steps.sh" ||
  fail "the quick start, run by $newcomer from $newcomer_home/project"
