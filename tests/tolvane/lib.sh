# shellcheck shell=bash
# Helpers for the end-to-end tests of tolvane. Source after common.sh and private_home.sh, once
# inside the private namespace (enter_private_home). Scenario functions check with the expect_*
# helpers below, which report every mismatch and let the scenario go on; finish_scenarios ends
# the script with status 1 when any check failed.

storage=/home/ftp/storage
incoming=$storage/incoming
watchfolder=$storage/watchfolder
quarantine=$storage/quarantine
staging=$storage/staging
outside=/home/outside
scratch=/home/scratch
# The scanner runs confined to the upload, the quarantine, the system's files and its temporary
# folder (TMPDIR, passed on to it): a stand-in scanner keeps its record there.
scanner_tmp=$scratch/tmp
export TMPDIR=$scanner_tmp

# Local time far from UTC and not a whole hour away, so a stamp written in UTC or with a lost
# offset cannot pass for local time.
export TZ=XST-9:30

failures=0
scenario=""

check_failed() {
  printf 'FAIL [%s]: %s\n' "$scenario" "$1" >&2
  failures=$((failures + 1))
}

# expect_same WHAT EXPECTED ACTUAL
expect_same() {
  if [[ "$2" != "$3" ]]; then
    check_failed "$1"
    printf -- '--- expected\n%s\n--- actual\n%s\n---\n' "$2" "$3" >&2
  fi
}

# expect_match WHAT REGEX ACTUAL
expect_match() {
  if ! [[ "$3" =~ $2 ]]; then
    check_failed "$1"
    printf -- '--- expected to match\n%s\n--- actual\n%s\n---\n' "$2" "$3" >&2
  fi
}

# Runs every function whose name begins with "scenario_", in the order of their names (declare -F
# sorts them), each on a fresh storage tree and a fresh outside tree.
run_scenarios() {
  local name
  for name in $(declare -F | awk '{print $3}' | grep '^scenario_'); do
    scenario=${name#scenario_}
    fresh_trees
    "$name"
  done
}

finish_scenarios() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all scenarios passed" >&2
}

# A storage tree with its three folders (mode 0755), an empty outside tree, an empty scratch
# folder; umask 002, so folders the program creates show as 0775.
fresh_trees() {
  launcher=()
  rm -rf /home/ftp "$outside" "$scratch"
  install -d -m 755 /home/ftp "$storage" "$incoming" "$watchfolder" "$quarantine"
  install -d -m 755 "$outside" "$scratch"
  install -d -m 700 "$scanner_tmp"
  umask 002
}

# make_file PATH MODE CONTENT: a regular file; missing parents are made with mode 0755.
make_file() {
  (umask 022 && mkdir -p "$(dirname "$1")")
  printf '%s\n' "$3" >"$1"
  chmod "$2" "$1"
}

# make_dir PATH MODE; missing parents are made with mode 0755.
make_dir() {
  (umask 022 && mkdir -p "$1")
  chmod "$2" "$1"
}

# One line per entry under DIR, sorted by path: the ls-style mode, the path relative to DIR, and
# a link's target or a regular file's contents.
tree_of() {
  local dir=$1 rel path line
  while IFS= read -r -d '' rel; do
    path=$dir/$rel
    line="$(stat -c '%A' "$path") $rel"
    if [[ -L $path ]]; then
      line+=" -> $(readlink "$path")"
    elif [[ -f $path ]]; then
      line+=": $(cat "$path")"
    fi
    printf '%s\n' "$line"
  done < <(find "$dir" -mindepth 1 -printf '%P\0' | LC_ALL=C sort -z)
}

# Everything a planted link could reach outside the storage base: every entry under /home except
# the storage tree and the scratch folder, with inode, link count, size, mode, change time (a
# mode change to the same mode still changes it), contents digest and link target. The contents
# are read without touching their access times, which tell whether anyone else read them.
outside_state() {
  find /home \( -path "$storage" -o -path "${storage_real:-$storage}" -o -path "$scratch" \
    "${private_home_prune[@]}" \) -prune -o \
    -printf '%p %i %n %s %m %C@ %l\n' | LC_ALL=C sort
  local path
  while IFS= read -r -d '' path; do
    printf '%s %s\n' "$(dd if="$path" iflag=noatime status=none | md5sum | cut -d' ' -f1)" "$path"
  done < <(find "$outside" -type f -print0 | LC_ALL=C sort -z)
}

# Commands run_tolvane puts before the program, such as in_nested_namespace with its setup.
launcher=()

# Runs tolvane with the given arguments; afterwards $status holds its exit status, $out its
# standard output and $messages its log lines with the time stamps removed. Every line on
# standard error must carry a local time stamp of the log format taken during the run.
run_tolvane() {
  local before after
  printf -v before '%(%Y/%m/%d %H:%M:%S)T' -1
  status=0
  "${launcher[@]}" "$tolvane" "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
  printf -v after '%(%Y/%m/%d %H:%M:%S)T' -1
  out=$(<"$scratch/out")
  read_log "$before" "$after" <"$scratch/err"
}

# Reads log lines into $messages, their stamps removed. A line without a well-formed stamp, or
# with a stamp outside [BEFORE, AFTER], is a failed check (stamps of this format compare as text).
read_log() {
  local before=$1 after=$2 line stamp
  local format='^([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) (.*)$'
  messages=""
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ $line =~ $format ]]; then
      stamp=${BASH_REMATCH[1]}
      [[ ! $stamp < $before && ! $stamp > $after ]] ||
        check_failed "log stamp $stamp is not local time between $before and $after"
      line=${BASH_REMATCH[2]}
    else
      check_failed "log line without a time stamp: $line"
    fi
    messages+=${messages:+$'\n'}$line
  done
}

# expect_run STATUS MESSAGES: the exit status and the log messages of the last run_tolvane.
expect_run() {
  expect_same "exit status" "$1" "$status"
  expect_same "log messages" "$2" "$messages"
}

# The uploader the tests act as (the owner of incoming/a), and another uploader and another local
# account whose files the first must never reach.
uploader=4242
other_uploader=4343
local_user=4444

# Whether every id given exists here as a user and a group id: always as root of the machine;
# in a user namespace only where its maps hold them (private_namespace_command).
ids_mapped() {
  local id
  for id; do
    awk -v id="$id" '$1 <= id && id < $1 + $3 { found = 1 } END { exit !found }' \
      /proc/self/uid_map && awk -v id="$id" '$1 <= id && id < $1 + $3 { found = 1 } END { exit !found }' \
      /proc/self/gid_map || return 1
  done
}

# as_user ID COMMAND ARGS...: the command as user and group ID, with no other groups.
as_user() {
  local id=$1
  shift
  setpriv --reuid="$id" --regid="$id" --clear-groups -- "$@"
}

# One line per entry under DIR, sorted by path: its owner and group ids and its path relative to DIR.
owners_of() {
  find "$1" -mindepth 1 -printf '%U:%G %P\n' | LC_ALL=C sort -k2
}

# The run folders left in the staging folder (none once a run has ended), one a line.
staging_leftovers() {
  [[ ! -d $staging ]] || find "$staging" -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort
}

# The value of the extended attribute NAME of PATH (not followed if a link), or nothing.
xattr_of() {
  python3 -c 'import os, sys
try: print(os.getxattr(sys.argv[1], sys.argv[2], follow_symlinks=False).decode())
except OSError: pass' "$1" "$2"
}
