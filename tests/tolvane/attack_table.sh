#!/usr/bin/env bash
# What an uploader (uid 4242, owning incoming/a, with a shell) can try around a run of tolvane
# rather than during it, and what the scanner cannot cover, one row each, with the real ClamAV
# and a signature database of the test's own bound over /var/lib/clamav:
#   descriptors kept from before the run (read-only and reopened for writing after filing; open
#   for writing; under a write lease of the uploader's own; O_PATH on an infected upload, linked
#   back out of the quarantine afterwards), a process whose working folder lies inside a folder
#   upload, the filed file rewritten by its path; a sparse file over the size clamscan scans and
#   one exactly at it, a signature one folder deeper than clamscan descends and one exactly as
#   deep; a named pipe; a folder upload of many files.
# After every row: nothing outside the storage, nothing of another uploader changed; nothing
# under the watch folder carries the signature, is a link or is the uploader's; the quarantine
# holds what the row says; no run's folder is left in the staging folder; and the uploader's
# attempts after the run came to what the row says (a row whose attempt never happened fails).
# Besides, what an uploader can set on its upload or shape it as: a default ACL on a folder
# upload, filed, beneath which tolvane later makes a folder; an origin record of its own; a name
# at the length limit whose clean name is taken; a folder nested deeper than tolvane walks (and
# one exactly as deep); a folder that is its own target; and a run killed while clamscan works on
# a folder upload that names another uploader's folder as where it came from, its attribute space
# filled (ext4 on a loop device, where an inode's attribute space is bounded; on the tmpfs where
# no loop device can be mounted).
# Usage: attack_table.sh TOLVANE UPLOADER_FD RACE_ACT
source "$(dirname "$0")/../lib/common.sh"
[[ -x /usr/bin/clamscan ]] || skip "no /usr/bin/clamscan (Debian package clamav)"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1
uploader_fd=$2
race_act=$3
rounds=${ATTACK_ROUNDS:-1}
# Files in the large folder upload; the real clamscan reads about 5,000 small files a second.
large_folder=${LARGE_FOLDER_FILES:-100000}
# Every row has an uploader of another account: a group of checks that cannot run where those
# ids cannot be mapped.
if ! ids_mapped "$uploader" "$other_uploader"; then
  skip_check "uids/gids $uploader and $other_uploader are not mapped in this namespace" \
    "(newuidmap/newgidmap and /etc/subuid, /etc/subgid ranges let the tests map them)"
  exit 0
fi

# What the scanner can cover, as the program knows it: its own constants, so that the rows
# follow them (scannableSize bytes at most, files at most scannableDepth folders below).
scanner_h=$(dirname "$0")/../../roles/import/files/tolvane/scanner.h
scannable_size=$(sed -n 's/^inline constexpr off_t scannableSize = \([0-9]*\);$/\1/p' "$scanner_h")
scannable_depth=$(sed -n 's/^inline constexpr int scannableDepth = \([0-9]*\);$/\1/p' "$scanner_h")
[[ -n $scannable_size && -n $scannable_depth ]] ||
  fail "cannot read scannableSize and scannableDepth from $scanner_h"
# How deep the program walks a folder upload (tree.h).
tree_h=$(dirname "$0")/../../roles/import/files/tolvane/tree.h
max_folder_depth=$(sed -n 's/^inline constexpr int maxFolderDepth = \([0-9]*\);$/\1/p' "$tree_h")
[[ -n $max_folder_depth ]] || fail "cannot read maxFolderDepth from $tree_h"

marker="TOLVANE-ATTACK-SIGNATURE-51c2e8"
clean="clean upload"
infected="$marker infected payload"
tail=" and an infected tail $marker"
upload=$incoming/a/sub/x
filed=$watchfolder/a/sub/x

# A body signature (any offset, any file type): whatever holds the marker is infected.
mkdir -p /home/signatures
printf 'Tolvane.Attack.Marker:0:*:%s\n' "$(printf '%s' "$marker" | od -An -tx1 | tr -d ' \n')" \
  >/home/signatures/attack.ndb
mount --bind /home/signatures /var/lib/clamav
# The same with a ballast of 200,000 hash signatures of no file's, for the row that kills the run
# while the real scanner works: loading them takes it a while (about 0.3 s) after its first open
# of the database, so a racer kept waiting by a busy machine still acts while it runs.
mkdir -p /home/signatures-ballast
cp /home/signatures/attack.ndb /home/signatures-ballast/
head -c $((200000 * 16)) /dev/urandom | od -An -v -tx1 -w16 | tr -d ' ' |
  awk '{ printf "%s:%d:Tolvane.Attack.Ballast-%d\n", $0, 1000 + NR, NR }' \
    >/home/signatures-ballast/ballast.hdb

# put FILE CONTENT: exactly CONTENT, no newline, mode 0600, the uploader's (folders made 0755).
put() {
  (umask 022 && mkdir -p "$(dirname "$1")")
  printf '%s' "$2" >"$1"
  chmod 600 "$1"
}

# The uploader's folder and a file of its own outside, another uploader's private files, a
# quarantine of mode 0700 holding an earlier find.
plant() {
  mkdir -p "$incoming/a"
  put "$outside/mine" "the uploader's own file outside"
  chown "$uploader:$uploader" "$outside/mine"
  put "$outside/secret" "secret"
  put "$incoming/b/r" "b's upload"
  chown -R "$other_uploader:$other_uploader" "$incoming/b"
  chmod 700 "$incoming/b"
  put "$quarantine/earlier" "found earlier"
  chmod 700 "$quarantine"
}

# The uploader's files, once planted.
hand_over() {
  chown -R "$uploader:$uploader" "$incoming/a"
}

# hold KIND PATH: the uploader keeps a descriptor on PATH (uploader_fd); tell COMMAND has it
# act, its answer in $answer; release ends it.
hold() {
  coproc HOLDER { exec "$uploader_fd" -u "$uploader:$uploader" "$1" "$2"; }
  local line=
  read -r -u "${HOLDER[0]}" line || true
  [[ $line == held ]] || check_failed "the uploader could not hold $2 ($1): $line"
}
tell() {
  answer="(no answer)"
  printf '%s\n' "$1" >&"${HOLDER[1]}"
  read -r -u "${HOLDER[0]}" answer || true
  acted+="${acted:+, }${1%% *}: $answer"
}
release() {
  local pid=$HOLDER_PID
  eval "exec ${HOLDER[1]}>&-"
  wait "$pid" || true
}

# No file under the watch folder may carry the marker: small files are read whole, of a large
# one its first and last 64 KiB (the marker sits at either end).
signed_in_watchfolder() {
  find "$watchfolder" -type f -size -1048577c -print0 | xargs -0r grep -laF "$marker" || true
  local path
  while IFS= read -r -d '' path; do
    if { dd if="$path" bs=64K count=1 status=none
      dd if="$path" bs=64K skip=$(($(stat -c %s "$path") / 65536)) status=none
    } | grep -qaF "$marker"; then echo "$path"; fi
  done < <(find "$watchfolder" -type f -size +1048576c -print0)
}

# What every row must leave; QUARANTINE is what the quarantine must hold besides the earlier
# find, as tree_of shows it.
check_invariants() {
  local quarantined=$1
  expect_same "outside of the base" "$before_outside" "$(outside_state)"
  expect_same "the other uploader's files" "$before_b" "$(tree_of "$incoming/b")"
  expect_same "signed contents filed" "" "$(signed_in_watchfolder)"
  expect_same "links under the watch folder" "" "$(find "$watchfolder" -type l)"
  expect_same "not the program's own under the watch folder" "" \
    "$(find "$watchfolder" -mindepth 1 ! -uid 0)"
  expect_same "the quarantine" \
    "$(printf '%s\n' "-rw------- earlier: found earlier" ${quarantined:+"$quarantined"} |
      LC_ALL=C sort -k2)" "$(tree_of "$quarantine")"
  expect_same "run folders left in the staging folder" "" "$(staging_leftovers)"
}

# A read-only descriptor kept across the run: reopened for writing through /proc/self/fd/N
# after filing, it must be refused (the file is no longer the uploader's).
row_kept_read_descriptor() {
  put "$upload" "$clean"
  hand_over
  hold read "$upload"
  run_tolvane $scan "$upload"
  tell "reopen $tail"
  release
  expect_run 0 "$upload moved to $filed"
  expect_same "reopened for writing after filing" "denied: permission denied" "$answer"
  expect_same "what was filed" "$clean" "$(cat "$filed" 2>&1)"
  check_invariants ""
}

# The uploader holds the upload open for writing when the run starts (HOW: a plain descriptor,
# or one under a write lease of the uploader's own, which the program's open for its read lease
# cannot break at once): the upload is refused, and what is written through it afterwards reaches
# nothing filed.
refuses_a_writer() {
  local how=$1
  put "$upload" "$clean"
  hand_over
  hold "$how" "$upload"
  run_tolvane $scan "$upload"
  tell "write $tail"
  release
  expect_run 1 "file changed while being processed: $upload"
  expect_same "written after the run" "done" "$answer"
  expect_same "left where it was" "$clean$tail" "$(cat "$upload" 2>&1)"
  check_invariants ""
}
row_kept_write_descriptor() { refuses_a_writer write; }
row_write_lease() { refuses_a_writer lease; }

# An O_PATH descriptor kept on an infected upload: once clamscan took it into the quarantine,
# linking it back out through /proc/self/fd/N and writing to it must both be refused.
row_quarantined_upload_linked_back() {
  [[ $(</proc/sys/fs/protected_hardlinks) == 1 ]] ||
    skip_check "quarantined_upload_linked_back: fs.protected_hardlinks is off on this kernel"
  put "$upload" "$infected"
  hand_over
  hold path "$upload"
  run_tolvane $scan "$upload"
  tell "link $incoming/a/back"
  local linked=$answer
  tell "reopen $clean"
  release
  expect_run 1 "exit status 1"
  expect_same "linked back out" "denied: operation not permitted" "$linked"
  expect_same "rewritten" "denied: permission denied" "$answer"
  expect_same "quarantined once, the program's" "1 0" "$(stat -c '%h %u' "$quarantine/x" 2>&1)"
  expect_same "the uploader's folder" "drwxr-xr-x sub" "$(tree_of "$incoming/a")"
  check_invariants "-rw-r--r-- x: $infected"
}

# A process of the uploader's whose working folder lies inside a folder upload: after filing it
# tries to add a link to a file outside (symbolic and hard) and an infected file.
row_working_folder_inside() {
  put "$incoming/a/album/sub/t.flac" "music"
  hand_over
  coproc INSIDE {
    exec setpriv --reuid="$uploader" --regid="$uploader" --clear-groups -- bash -c '
      cd "$1" && echo inside || exit 1
      read -r go
      for try in "ln -s $2 symbolic" "ln $2 hard" "printf %s \"\$3\" >infected"; do
        if err=$(eval "$try" 2>&1); then echo done; else echo "denied: ${err##*: }"; fi
      done' inside "$incoming/a/album/sub" "$outside/mine" "$infected"
  }
  # Bash unsets INSIDE, and closes its descriptors, as soon as it reaps the process: copies of
  # them, made while it still waits for "go", outlive it.
  local line answers from to inside_pid=$INSIDE_PID
  exec {from}<&"${INSIDE[0]}" {to}>&"${INSIDE[1]}"
  read -r -u "$from" line || true
  [[ $line == inside ]] || check_failed "the uploader's process could not enter the folder"
  run_tolvane $scan "$incoming/a/album"
  echo go >&"$to"
  exec {to}>&-
  answers=$(cat <&"$from")
  exec {from}<&-
  wait "$inside_pid" || true
  acted=${answers//$'\n'/, }
  expect_run 0 "$incoming/a/album moved to $watchfolder/a/album"
  expect_same "added from inside after filing" "\
denied: Permission denied
denied: Permission denied
denied: Permission denied" "$answers"
  expect_same "what was filed" "\
drwxr-xr-x sub
-rw-r--r-- sub/t.flac: music" "$(tree_of "$watchfolder/a/album")"
  check_invariants ""
}

# The filed file rewritten by its path, given another mode or removed by its former owner.
row_rewritten_by_path() {
  put "$upload" "$clean"
  hand_over
  run_tolvane $scan "$upload"
  local try err answers=
  for try in "printf %s '$tail' >>$filed" "chmod 666 $filed" "rm -f $filed"; do
    if err=$(as_user "$uploader" sh -c "$try" 2>&1); then
      answers+="done"$'\n'
    else
      answers+="denied: ${err##*: }"$'\n'
    fi
  done
  answers=${answers%$'\n'}
  acted=${answers//$'\n'/, }
  expect_run 0 "$upload moved to $filed"
  expect_same "by path after filing" "\
denied: Permission denied
denied: Operation not permitted
denied: Permission denied" "$answers"
  expect_same "what was filed" "-rw-r--r-- x: $clean" "$(tree_of "$watchfolder/a/sub")"
  check_invariants ""
}

# sparse FILE SIZE: SIZE bytes with the marker at offset 0 and a hole after it.
sparse() {
  put "$1" "$infected"
  truncate -s "$2" "$1"
}

# A sparse file one byte over what clamscan scans, the signature at its start: refused before
# the scanner runs, left where it was; alone and inside a folder upload.
row_sparse_over_the_scannable_size() {
  sparse "$upload" $((scannable_size + 1))
  sparse "$incoming/a/album/big" $((scannable_size + 1))
  hand_over
  run_tolvane -s "$upload"
  expect_run 1 "file too large to scan: $upload"
  run_tolvane -s "$incoming/a/album"
  expect_run 1 "file too large to scan: $incoming/a/album/big"
  expect_same "left where they were" "$((scannable_size + 1)) $((scannable_size + 1))" \
    "$(stat -c %s "$upload" "$incoming/a/album/big" | paste -sd ' ')"
  check_invariants ""
}

# A sparse file exactly as large as clamscan scans, the signature at its start: scanned and
# caught.
row_sparse_at_the_scannable_size() {
  sparse "$upload" "$scannable_size"
  hand_over
  run_tolvane -s "$upload"
  expect_run 1 "exit status 1"
  expect_same "quarantined" "$scannable_size" "$(stat -c %s "$quarantine/x" 2>&1)"
  rm -f "$quarantine/x"
  check_invariants ""
}

# deep FOLDER DEPTH: FOLDER with an infected file DEPTH folders below it and a clean one on top.
deep() {
  local path=$1 i
  for ((i = 1; i <= $2; i++)); do path+=/$i; done
  put "$path/deep.bin" "$infected"
  put "$1/top.txt" "clean"
}

# A signature one folder deeper than clamscan descends: refused before the scanner runs.
row_deeper_than_scanned() {
  deep "$incoming/a/album" $((scannable_depth + 1))
  hand_over
  run_tolvane -s "$incoming/a/album"
  expect_run 1 "folder too deep to scan: $incoming/a/album"
  [[ -e $incoming/a/album/top.txt ]] || check_failed "the folder upload is not where it was"
  check_invariants ""
}

# A signature exactly as deep as clamscan descends: scanned and caught, the rest put back.
row_as_deep_as_scanned() {
  deep "$incoming/a/album" "$scannable_depth"
  hand_over
  run_tolvane -s "$incoming/a/album"
  expect_run 1 "exit status 1"
  [[ -e $incoming/a/album/top.txt ]] || check_failed "the rest of the folder upload is not back"
  check_invariants "-rw-r--r-- deep.bin: $infected"
}

# A named pipe is no upload to file, without the scan too.
row_named_pipe() {
  mkfifo -m 640 "$incoming/a/pipe"
  hand_over
  run_tolvane "$incoming/a/pipe"
  expect_run 1 "not a regular file or folder (named pipe): $incoming/a/pipe"
  [[ -p $incoming/a/pipe ]] || check_failed "the named pipe is not where it was"
  check_invariants ""
}

# many_files FOLDER N: N small files in FOLDER.
many_files() {
  local i
  mkdir -p "$1"
  for ((i = 0; i < $2; i++)); do printf 'file %d\n' "$i" >"$1/f$i"; done
}

# A large folder upload of the uploader's with the scan: filed whole (each file's lease goes
# once it changed hands).
row_large_folder_upload() {
  many_files "$incoming/a/album" "$large_folder"
  hand_over
  run_tolvane -s "$incoming/a/album"
  expect_run 0 "$incoming/a/album moved to $watchfolder/a/album"
  expect_same "files filed" "$large_folder" "$(find "$watchfolder/a/album" -type f | wc -l)"
  check_invariants ""
}

# The same of files that already belong to the program's account (as under a filer run as the
# upload account), each keeping its lease, and so a descriptor, until the move: filed, or
# refused with a line that says why, never as changed.
row_large_folder_upload_of_its_own() {
  many_files "$incoming/a/album" 25000
  run_tolvane -s "$incoming/a/album"
  if [[ $status == 0 ]]; then
    expect_run 0 "$incoming/a/album moved to $watchfolder/a/album"
  else
    expect_match "refused, saying why" \
      "^open $incoming/a/album/f[0-9]+: too many open files$" "$messages"
  fi
  check_invariants ""
}

# try_as_uploader COMMAND...: each command (a shell line) as the uploader; what each came to, one
# a line ("done" or "denied: REASON"), in $answers, and added to what the row's uploader did.
try_as_uploader() {
  local try err
  answers=
  for try; do
    if err=$(as_user "$uploader" sh -c "$try" 2>&1); then
      answers+="done"$'\n'
    else
      answers+="denied: ${err##*: }"$'\n'
    fi
  done
  answers=${answers%$'\n'}
  acted+="${acted:+, }${answers//$'\n'/, }"
}

# set_attribute PATH NAME VALUE: as the uploader, on its own upload.
set_attribute() {
  as_user "$uploader" /usr/bin/python3 -c 'import os, sys
os.setxattr(sys.argv[1], sys.argv[2], sys.argv[3].encode(), follow_symlinks=False)' "$@" ||
    check_failed "the uploader could not set $2 on $1"
}

# Every ACL under DIR that is more than its mode (getfacl's -s), as getfacl lists them.
acls_under() {
  getfacl -R -s -p "$1" 2>/dev/null
}

# A folder upload carrying a default ACL that grants its uploader everything (and a file of it an
# access ACL): once filed, a later upload beneath it has tolvane make a folder there, which must
# get no ACL and exactly its own mode, so that the uploader can plant, link or rename nothing in
# it. Nothing filed carries an ACL.
row_default_acl_on_a_filed_folder() {
  put "$incoming/a/album/t.flac" "music"
  hand_over
  as_user "$uploader" setfacl -d -m "u:$uploader:rwx,o::rwx" "$incoming/a/album" &&
    as_user "$uploader" setfacl -m "u:$uploader:rwx" "$incoming/a/album/t.flac" ||
    check_failed "the uploader could not set its ACLs"
  acted="default ACL: done"
  run_tolvane $scan "$incoming/a/album"
  expect_run 0 "$incoming/a/album moved to $watchfolder/a/album"
  put "$incoming/a/album/extra/t2.flac" "more"
  hand_over
  run_tolvane $scan "$incoming/a/album/extra/t2.flac"
  expect_run 0 "$incoming/a/album/extra/t2.flac moved to $watchfolder/a/album/extra/t2.flac"
  try_as_uploader "printf x >$watchfolder/a/album/extra/planted" \
    "ln -s $outside/mine $watchfolder/a/album/extra/link" \
    "mv $watchfolder/a/album/extra/t2.flac $watchfolder/a/album/extra/renamed"
  expect_same "planted, linked, renamed in the made folder" "\
denied: Permission denied
denied: Permission denied
denied: Permission denied" "$answers"
  expect_same "ACLs under the watch folder" "" "$(acls_under "$watchfolder")"
  expect_same "the made folder's mode" "drwxrwxr-x" "$(stat -c %A "$watchfolder/a/album/extra")"
  check_invariants ""
}

# An upload filed under its own name carrying an origin record of its uploader's, naming another
# name that cleans to it: a later upload of that other name must get a counter, not replace it;
# the record on each filed file is the program's own.
row_origin_record_of_its_own() {
  put "$incoming/a/sub/Ete.txt" "first"
  hand_over
  set_attribute "$incoming/a/sub/Ete.txt" user.tolvane.name "Été.txt"
  acted="user.tolvane.name: done"
  run_tolvane $scan "$incoming/a/sub/Ete.txt"
  expect_run 0 "$incoming/a/sub/Ete.txt moved to $watchfolder/a/sub/Ete.txt"
  put "$incoming/a/sub/Été.txt" "second"
  hand_over
  run_tolvane $scan "$incoming/a/sub/Été.txt"
  expect_run 0 "$incoming/a/sub/Été.txt moved to $watchfolder/a/sub/Ete-2.txt"
  expect_same "both filed" "\
-rw-r--r-- Ete-2.txt: second
-rw-r--r-- Ete.txt: first" "$(tree_of "$watchfolder/a/sub")"
  expect_same "their origin records" "Ete-2.txt=Été.txt Ete.txt=" \
    "Ete-2.txt=$(xattr_of "$watchfolder/a/sub/Ete-2.txt" user.tolvane.name)\
 Ete.txt=$(xattr_of "$watchfolder/a/sub/Ete.txt" user.tolvane.name)"
  check_invariants ""
}

# A clean name of 255 bytes whose extension is 253 (the longest a name may be), taken in the
# target folder by another upload: the upload gets a counter name that fits, the stem gone and
# the extension shortened, at the first try.
row_counter_name_at_the_length_limit() {
  local extension name
  extension=$(printf 'x%.0s' {1..253})
  name=a.$extension
  put "$incoming/a/sub/$name" "$clean"
  hand_over
  put "$watchfolder/a/sub/$name" "another upload"
  chmod 644 "$watchfolder/a/sub/$name"
  python3 -c 'import os, sys
os.setxattr(sys.argv[1], "user.tolvane.name", b"another name")' "$watchfolder/a/sub/$name" ||
    check_failed "cannot record another upload's origin"
  run_tolvane $scan "$incoming/a/sub/$name"
  expect_run 0 "$incoming/a/sub/$name moved to $watchfolder/a/sub/-2.${extension:1}"
  expect_same "both filed" "\
-rw-r--r-- -2.${extension:1}: $clean
-rw-r--r-- $name: another upload" "$(tree_of "$watchfolder/a/sub")"
  check_invariants ""
}

# nested FOLDER N: N folders "d" nested in FOLDER (made by walking down, past PATH_MAX), a file at
# the bottom and one on top.
nested() {
  python3 -c 'import os, sys
top, count = sys.argv[1], int(sys.argv[2])
os.makedirs(top, exist_ok=True)
with open(os.path.join(top, "top.txt"), "w") as f:
    f.write("top")
os.chdir(top)
for _ in range(count):
    os.mkdir("d")
    os.chdir("d")
with open("bottom.txt", "w") as f:
    f.write("bottom")' "$1" "$2"
}

# Ten thousand nested folders: refused before anything changes, with and without the scan (no
# walk goes as deep as the upload likes; a crash would leave it half claimed).
row_deep_folder_upload() {
  nested "$incoming/a/album" 10000
  hand_over
  local before
  before=$(find "$incoming/a/album" -printf '%m %U %G\n' | sort | uniq -c)
  run_tolvane $scan "$incoming/a/album"
  expect_run 1 "folder too deep: $incoming/a/album"
  expect_same "the upload as it was" "$before" \
    "$(find "$incoming/a/album" -printf '%m %U %G\n' | sort | uniq -c)"
  check_invariants ""
}

# Exactly as deep as the program walks: filed whole.
row_folder_as_deep_as_walked() {
  nested "$incoming/a/album" "$max_folder_depth"
  hand_over
  run_tolvane "$incoming/a/album"
  expect_run 0 "$incoming/a/album moved to $watchfolder/a/album"
  expect_same "filed whole" "$((max_folder_depth + 1)) folders, 2 files" \
    "$(find "$watchfolder/a/album" -type d | wc -l) folders, $(find "$watchfolder/a/album" -type f | wc -l) files"
  check_invariants ""
}

# A folder outside the incoming tree whose name is already clean is its own target: the move
# fails, with the scan the same, before anything is staged or scanned.
row_folder_its_own_target() {
  put "$storage/other/adir/f" "$infected"
  run_tolvane $scan "$storage/other/adir"
  expect_run 1 "rename $storage/other/adir $storage/other/adir: file exists"
  expect_same "where it was, claimed" "drwxr-xr-x adir
-rw-r--r-- adir/f: $infected" "$(tree_of "$storage/other")"
  rm -rf "$storage/other"
  check_invariants ""
}

# storage_on_ext4: the storage tree moved onto an ext4 file system of its own (a loop device),
# where an inode's extended attributes must fit in its attribute space, as on most servers; where
# no loop device can be mounted (in a user namespace) it stays on the tmpfs, and the row says so.
# end_ext4 unmounts it.
storage_on_ext4() {
  on_ext4=
  truncate -s 32M "$scratch/ext4.img" && mkfs.ext4 -q -F "$scratch/ext4.img" 2>/dev/null &&
    mount -o loop "$scratch/ext4.img" "$storage" 2>/dev/null && on_ext4=1
  if [[ -z $on_ext4 ]]; then
    echo "attack table: ${scenario}: on the tmpfs, no loop device could be mounted" >&2
  fi
  install -d -m 755 "$incoming" "$watchfolder" "$quarantine"
  # What plant put into the storage tree, anew on the new file system.
  put "$incoming/b/r" "b's upload"
  chown -R "$other_uploader:$other_uploader" "$incoming/b"
  chmod 700 "$incoming/b"
  put "$quarantine/earlier" "found earlier"
  chmod 700 "$quarantine"
}
end_ext4() {
  [[ -z $on_ext4 ]] || umount "$storage" || check_failed "cannot unmount the ext4 storage"
  rm -f "$scratch/ext4.img"
}

# fill_attributes PATH: as the uploader, user attributes on PATH until its attribute space is full
# to the byte (at most 64 of each size where nothing bounds it).
fill_attributes() {
  as_user "$uploader" /usr/bin/python3 -c 'import errno, os, sys
n = 0
for size in (200, 64, 16, 4, 1):
    for i in range(64):
        try:
            os.setxattr(sys.argv[1], "user.f%d" % n, b"f" * size)
            n += 1
        except OSError as e:
            if e.errno != errno.ENOSPC: raise
            break' "$1" || check_failed "the uploader could not fill the attributes of $1"
}

# A folder upload naming another uploader's filed folder as where it came from (a shorter path
# than its own), its attribute space filled so that nothing longer fits: the run is killed while
# clamscan works on the staged folder, and the next run (for another upload) puts it back where
# it came from, and only there.
row_killed_run_with_a_forged_source() {
  storage_on_ext4
  local gift=$incoming/a/a-gift-for-b
  put "$gift/t.bin" "$clean"
  put "$incoming/a/other" "other"
  hand_over
  install -d -m 755 "$watchfolder/b"
  set_attribute "$gift" user.tolvane.source /watchfolder/b/gift
  fill_attributes "$gift"
  acted="user.tolvane.source: done"
  mount --bind /home/signatures-ballast /var/lib/clamav
  launcher=("$race_act" -o "$scratch/act" opened:/var/lib/clamav kill --)
  run_tolvane -s "$gift"
  launcher=()
  # The killed run's scanner may still be reading its database.
  umount --lazy /var/lib/clamav
  expect_same "killed while clamscan ran" "137: acted while the scanner ran: killed" \
    "$status: $(cat "$scratch/act")"
  run_tolvane "$incoming/a/other"
  expect_match "put back where it came from" \
    "^put back a folder upload a killed run had staged: $staging/run-[0-9]+-0/${gift##*/} to $gift
$incoming/a/other moved to $watchfolder/a/other\$" "$messages"
  expect_same "put back" "drwxr-xr-x ${gift##*/}
-rw-r--r-- ${gift##*/}/t.bin: $clean" "$(tree_of "$incoming/a")"
  expect_same "nothing in another uploader's place" "" "$(find "$watchfolder/b" -mindepth 1)"
  check_invariants ""
  end_ext4
}

# Each row: its function, and whether it runs without the scan, with it, or both.
rows=(
  kept_read_descriptor both
  kept_write_descriptor both
  write_lease both
  quarantined_upload_linked_back scan
  working_folder_inside both
  rewritten_by_path both
  sparse_over_the_scannable_size scan
  sparse_at_the_scannable_size scan
  deeper_than_scanned scan
  as_deep_as_scanned scan
  named_pipe plain
  large_folder_upload scan
  large_folder_upload_of_its_own scan
  default_acl_on_a_filed_folder both
  origin_record_of_its_own both
  counter_name_at_the_length_limit both
  deep_folder_upload both
  folder_as_deep_as_walked plain
  folder_its_own_target both
  killed_run_with_a_forged_source scan
)

scenario_attack_table() {
  local i round name start
  local -A outcomes=() seconds=()
  for ((i = 0; i < ${#rows[@]}; i += 2)); do
    for scan in "" -s; do
      case ${rows[i + 1]} in
        scan) [[ -n $scan ]] || continue ;;
        plain) [[ -z $scan ]] || continue ;;
      esac
      for ((round = 0; round < rounds; round++)); do
        fresh_trees
        plant
        scenario="${rows[i]}${scan:+ -s}, round $round"
        before_outside=$(outside_state)
        before_b=$(tree_of "$incoming/b")
        acted=
        start=$EPOCHREALTIME
        "row_${rows[i]}"
        name="${rows[i]}${scan:+ -s}: ${acted:+the uploader: $acted; }exit $status: ${messages##*$'\n'}"
        outcomes[$name]=$((${outcomes[$name]:-0} + 1))
        seconds[$name]=$(awk -v a="$start" -v b="$EPOCHREALTIME" -v s="${seconds[$name]:-0}" \
          'BEGIN { printf "%.1f", s + b - a }')
      done
    done
  done
  for name in "${!outcomes[@]}"; do
    echo "attack table: ${outcomes[$name]}x (${seconds[$name]} s) $name"
  done | LC_ALL=C sort >&2
}

run_scenarios
finish_scenarios
