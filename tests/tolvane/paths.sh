#!/usr/bin/env bash
# The per-path procedure of the real tolvane on its built-in storage tree: modes, names, the
# mirrored target folder, the move, the log lines and the exit status, one scenario per
# behaviour. Usage: paths.sh TOLVANE
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1

scenario_accented_name_into_new_watchfolder() {
  rm -rf "$watchfolder"
  make_dir "$incoming/a b" 700
  make_file "$incoming/a b/Été.txt" 4755 "summer"
  run_tolvane "$incoming/a b/Été.txt"
  expect_run 0 "$incoming/a b/Été.txt moved to $watchfolder/a b/Ete.txt"
  expect_same "tree" "\
drwxr-xr-x incoming
drwx------ incoming/a b
drwxr-xr-x quarantine
drwxrwxr-x watchfolder
drwxrwxr-x watchfolder/a b
-rw-r--r-- watchfolder/a b/Ete.txt: summer" "$(tree_of "$storage")"
}

# Set-id and sticky bits go; a folder without a trailing "/" is moved whole, every folder in it
# with mode 0755 and every file 0644 (the modes of the folder itself and of its contents alike).
scenario_modes() {
  make_file "$incoming/setid" 6777 "s"
  make_dir "$incoming/album" 3777
  make_file "$incoming/album/track 1.flac" 600 "t1"
  make_dir "$incoming/album/cd 2" 700
  make_file "$incoming/album/cd 2/track 2.flac" 4700 "t2"
  make_dir "$incoming/album/cd 2/empty" 1777
  run_tolvane "$incoming/setid" "$incoming/album"
  expect_run 0 "\
$incoming/setid moved to $watchfolder/setid
$incoming/album moved to $watchfolder/album"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x quarantine
drwx------ staging
drwxr-xr-x watchfolder
drwxr-xr-x watchfolder/album
drwxr-xr-x watchfolder/album/cd 2
drwxr-xr-x watchfolder/album/cd 2/empty
-rw-r--r-- watchfolder/album/cd 2/track 2.flac: t2
-rw-r--r-- watchfolder/album/track 1.flac: t1
-rw-r--r-- watchfolder/setid: s" "$(tree_of "$storage")"
}

# Only regular files and folders are filed: a named pipe, a socket or a device is refused naming
# its kind, left as it was and never opened (which could block or act on the device).
scenario_other_kinds_refused() {
  local -a kinds=("mkfifo -m 640 $incoming/x" "named pipe")
  if command -v python3 >/dev/null; then
    kinds+=("python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' $incoming/x"
      socket)
  else
    skip_check "other_kinds_refused: no python3 to make a socket with"
  fi
  if can_make_device_nodes "$scratch"; then
    kinds+=("mknod -m 604 $incoming/x c 1 3" "character device" "mknod -m 604 $incoming/x b 7 0"
      "block device")
  else
    skip_check "other_kinds_refused: no device node can be made here (user namespace or no CAP_MKNOD)"
  fi
  local i scan planted
  for ((i = 0; i < ${#kinds[@]}; i += 2)); do
    for scan in "" -s; do
      scenario="other_kinds_refused: ${kinds[i + 1]}${scan:+, -s}"
      fresh_trees
      eval "${kinds[i]}"
      planted=$(tree_of "$storage"; stat -c '%i %U %a' "$incoming/x")
      run_tolvane $scan "$incoming/x"
      expect_run 1 "not a regular file or folder (${kinds[i + 1]}): $incoming/x"
      expect_same "left as it was" "$planted" "$(tree_of "$storage"; stat -c '%i %U %a' "$incoming/x")"
    done
  done
}

# An upload becomes the account's that tolvane runs as (root here), its group kept: a file, and
# a folder with everything in it.
scenario_upload_changes_hands() {
  ids_mapped "$uploader" "$other_uploader" || {
    skip_check "upload_changes_hands: uid/gid $uploader and $other_uploader are not mapped here"
    return 0
  }
  make_file "$incoming/a/f.txt" 600 "f"
  make_file "$incoming/a/album/sub/t.flac" 600 "t"
  chown -R "$uploader:$other_uploader" "$incoming/a"
  run_tolvane "$incoming/a/f.txt" "$incoming/a/album"
  expect_run 0 "\
$incoming/a/f.txt moved to $watchfolder/a/f.txt
$incoming/a/album moved to $watchfolder/a/album"
  expect_same "owners" "\
0:$other_uploader album
0:$other_uploader album/sub
0:$other_uploader album/sub/t.flac
0:$other_uploader f.txt" "$(owners_of "$watchfolder/a")"
  expect_same "the uploader's folder stays the uploader's" "$uploader:$other_uploader" \
    "$(stat -c %u:%g "$incoming/a")"
}

# Where the owner cannot be changed (here: an immutable file), the upload is refused with the
# system's reason, naming the file (inside a folder upload, the entry), and stays as it was.
scenario_owner_cannot_be_changed() {
  ids_mapped "$uploader" || {
    skip_check "owner_cannot_be_changed: uid/gid $uploader is not mapped here"
    return 0
  }
  make_file "$incoming/a/f" 600 "f"
  make_file "$incoming/a/album/t" 600 "t"
  chown -R "$uploader:$uploader" "$incoming/a"
  if ! chattr +i "$incoming/a/f" "$incoming/a/album/t" 2>/dev/null; then
    skip_check "owner_cannot_be_changed: no immutable files on this tmpfs (chattr +i)"
    return 0
  fi
  run_tolvane "$incoming/a/f"
  expect_run 1 "chown $incoming/a/f: operation not permitted"
  run_tolvane "$incoming/a/album"
  expect_run 1 "chown $incoming/a/album/t: operation not permitted"
  expect_same "left as they were" "$uploader:$uploader 600 $uploader:$uploader 600" \
    "$(stat -c '%u:%g %a' "$incoming/a/f" "$incoming/a/album/t" | paste -sd ' ')"
  chattr -i "$incoming/a/f" "$incoming/a/album/t"
}

scenario_renamed_in_place_outside_incoming() {
  make_file "$storage/other/My File.txt" 600 "mine"
  run_tolvane "$storage/other/My File.txt"
  expect_run 0 "$storage/other/My File.txt moved to $storage/other/My_File.txt"
  expect_same "other" "-rw-r--r-- My_File.txt: mine" "$(tree_of "$storage/other")"
}

# The incoming tree's path is replaced as text, every occurrence; a spelling that does not
# contain it literally stays where it is.
scenario_target_folder_is_textual() {
  make_file "$storage/incoming2/f.txt" 600 "two"
  make_file "$incoming$incoming/g.txt" 600 "nested"
  make_file "$incoming/h.txt" 600 "h"
  run_tolvane "$storage/incoming2/f.txt" "$incoming$incoming/g.txt" "$storage/./incoming//h.txt"
  expect_run 0 "\
$storage/incoming2/f.txt moved to $storage/watchfolder2/f.txt
$incoming$incoming/g.txt moved to $watchfolder$watchfolder/g.txt
$storage/./incoming//h.txt moved to $storage/./incoming//h.txt"
  expect_same "watchfolder2" "-rw-r--r-- f.txt: two" "$(tree_of "$storage/watchfolder2")"
  expect_same "nested" "-rw-r--r-- g.txt: nested" "$(tree_of "$watchfolder$watchfolder")"
  expect_same "h.txt" "-rw-r--r-- h.txt: h" "$(tree_of "$incoming" | grep h.txt)"
}

# Paths outside the base stop the run after the earlier paths were moved; neither the
# rejected file nor any later path is touched.
scenario_outside_paths_rejected_after_earlier_moved() {
  local rejected
  make_file /home/ftp/storagex/f 600 "x"
  make_file /home/ftp/etc/f 600 "etc"
  for rejected in /home/ftp/storagex/f "$storage/../etc/f" incoming/relative.txt; do
    make_file "$incoming/first.txt" 600 "1"
    make_file "$incoming/later.txt" 600 "3"
    make_file "$storage/incoming/relative.txt" 600 "r"
    cd "$storage"
    run_tolvane "$incoming/first.txt" "$rejected" "$incoming/later.txt"
    cd /
    expect_run 1 "\
$incoming/first.txt moved to $watchfolder/first.txt
file not in base dir (/home/ftp/storage): $rejected"
    expect_same "incoming after $rejected" "\
-rw------- later.txt: 3
-rw------- relative.txt: r" "$(tree_of "$incoming")"
    rm -f "$watchfolder/first.txt"
  done
  expect_same "outside files" "\
drwxr-xr-x etc
-rw------- etc/f: etc
drwxr-xr-x storage
drwxr-xr-x storagex
-rw------- storagex/f: x" "$(tree_of /home/ftp | grep -v '^[^ ]* storage/')"
}

# Each filed upload keeps its own name in user.tolvane.name. Another upload that cleans to a taken
# name gets the next counter name, before its last extension; an upload of the same name again
# replaces the one filed before.
scenario_names_of_their_own() {
  make_file "$incoming/x/a b.txt" 600 "first"
  make_file "$incoming/x/a+b.txt" 600 "second"
  make_file "$incoming/x/a_b.txt" 600 "third"
  run_tolvane "$incoming/x/a b.txt" "$incoming/x/a+b.txt" "$incoming/x/a_b.txt"
  expect_run 0 "\
$incoming/x/a b.txt moved to $watchfolder/x/a_b.txt
$incoming/x/a+b.txt moved to $watchfolder/x/a_b-2.txt
$incoming/x/a_b.txt moved to $watchfolder/x/a_b-3.txt"
  make_file "$incoming/x/a+b.txt" 600 "second, again"
  make_file "$incoming/x/a b.txt" 600 "first, again"
  run_tolvane "$incoming/x/a+b.txt" "$incoming/x/a b.txt"
  expect_run 0 "\
$incoming/x/a+b.txt moved to $watchfolder/x/a_b-2.txt
$incoming/x/a b.txt moved to $watchfolder/x/a_b.txt"
  expect_same "watchfolder" "\
drwxrwxr-x x
-rw-r--r-- x/a_b-2.txt: second, again
-rw-r--r-- x/a_b-3.txt: third
-rw-r--r-- x/a_b.txt: first, again" "$(tree_of "$watchfolder")"
  local name
  for name in a_b.txt a_b-2.txt a_b-3.txt; do
    printf '%s=%s\n' "$name" "$(xattr_of "$watchfolder/x/$name" user.tolvane.name)"
  done >"$scratch/origins"
  expect_same "original names" "\
a_b.txt=a b.txt
a_b-2.txt=a+b.txt
a_b-3.txt=a_b.txt" "$(<"$scratch/origins")"
}

# Where the counter goes, and what takes a name: a file there before without a recorded name
# (it came from its own name, not the upload's), a folder; a file of the same name without a
# recorded name is replaced (an upload of the same name); a folder upload never replaces
# anything, not even its own earlier upload.
scenario_counter_names() {
  local -a cases=(
    "§§" "__" "__-2"
    ".hídden" ".hidden" ".hidden-2"
    "Été.tar.gz" "Ete.tar.gz" "Ete.tar-2.gz"
    "Été.txt" "Ete.txt" "Ete-2.txt"
  )
  local i
  for ((i = 0; i < ${#cases[@]}; i += 3)); do
    make_file "$watchfolder/y/${cases[i + 1]}" 644 "there before"
    make_file "$incoming/y/${cases[i]}" 600 "upload"
    run_tolvane "$incoming/y/${cases[i]}"
    expect_run 0 "$incoming/y/${cases[i]} moved to $watchfolder/y/${cases[i + 2]}"
    expect_same "${cases[i + 2]}" "there before/upload" \
      "$(cat "$watchfolder/y/${cases[i + 1]}")/$(cat "$watchfolder/y/${cases[i + 2]}")"
  done
  make_file "$watchfolder/y/plain.txt" 644 "there before"
  make_file "$incoming/y/plain.txt" 600 "upload"
  run_tolvane "$incoming/y/plain.txt"
  expect_run 0 "$incoming/y/plain.txt moved to $watchfolder/y/plain.txt"
  expect_same "plain.txt replaced" "-rw-r--r-- plain.txt: upload" \
    "$(tree_of "$watchfolder/y" | grep plain)"
  make_file "$incoming/z/album/t" 600 "1"
  run_tolvane "$incoming/z/album"
  rm -rf "$incoming/z/album"
  make_file "$incoming/z/album/t" 600 "2"
  run_tolvane "$incoming/z/album"
  expect_run 0 "$incoming/z/album moved to $watchfolder/z/album-2"
  rm -rf "$incoming/z/album"
  make_file "$incoming/z/album" 600 "a file now"
  run_tolvane "$incoming/z/album"
  expect_run 0 "$incoming/z/album moved to $watchfolder/z/album-3"
  expect_same "z" "\
drwxr-xr-x album
drwxr-xr-x album-2
-rw-r--r-- album-2/t: 2
-rw-r--r-- album-3: a file now
-rw-r--r-- album/t: 1" "$(tree_of "$watchfolder/z")"
}

scenario_same_incoming_path_twice() {
  make_file "$incoming/dup.txt" 600 "d"
  run_tolvane "$incoming/dup.txt" "$incoming/dup.txt"
  expect_run 1 "\
$incoming/dup.txt moved to $watchfolder/dup.txt
stat $incoming/dup.txt: no such file or directory"
  expect_same "watchfolder" "-rw-r--r-- dup.txt: d" "$(tree_of "$watchfolder")"
}

scenario_clean_name_outside_incoming_moved_onto_itself() {
  make_file "$storage/other/clean.txt" 600 "c"
  run_tolvane "$storage/other/clean.txt" "$storage/other/clean.txt"
  expect_run 0 "\
$storage/other/clean.txt moved to $storage/other/clean.txt
$storage/other/clean.txt moved to $storage/other/clean.txt"
  expect_same "other" "-rw-r--r-- clean.txt: c" "$(tree_of "$storage/other")"
}

scenario_folder_onto_itself_fails() {
  make_dir "$storage/other/dir" 700
  run_tolvane "$storage/other/dir"
  expect_run 1 "rename $storage/other/dir $storage/other/dir: file exists"
  expect_same "other" "drwxr-xr-x dir" "$(tree_of "$storage/other")"
}

# A trailing "/" leaves the file name empty: the mirrored folder is made, then the move fails.
scenario_trailing_slash() {
  make_dir "$incoming/album" 700
  make_file "$incoming/album/song" 600 "la"
  run_tolvane "$incoming/album/"
  expect_run 1 "rename $incoming/album/ $watchfolder/album/: file exists"
  expect_same "tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/album
-rw------- incoming/album/song: la
drwxr-xr-x quarantine
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/album" "$(tree_of "$storage")"
}

# An empty clean name names the target folder itself, which is never replaced; a folder that
# holds the clean name makes it taken.
scenario_cleaned_name_is_a_folder() {
  make_file "$incoming/x/"$'\xcc\x81' 600 "mark"
  make_file "$incoming/Café" 600 "cafe"
  make_dir "$watchfolder/Cafe" 755
  run_tolvane "$incoming/x/"$'\xcc\x81'
  expect_run 1 "rename $incoming/x/"$'\xcc\x81'" $watchfolder/x/: file exists"
  run_tolvane "$incoming/Café"
  expect_run 0 "$incoming/Café moved to $watchfolder/Cafe-2"
  expect_same "incoming" "\
drwxr-xr-x x
-rw-r--r-- x/"$'\xcc\x81'": mark" "$(tree_of "$incoming")"
  expect_same "watchfolder" "\
drwxr-xr-x Cafe
-rw-r--r-- Cafe-2: cafe
drwxrwxr-x x" "$(tree_of "$watchfolder")"
}

# A path that names nothing fails at the status read with the system's reason.
scenario_status_read_failures() {
  make_file "$incoming/file.txt" 600 "f"
  local path reason
  while read -r path reason; do
    run_tolvane "$path"
    expect_run 1 "stat $path: $reason"
  done <<EOF
$incoming/missing no such file or directory
$incoming/nodir/f no such file or directory
$incoming/file.txt/x not a directory
EOF
  expect_same "incoming" "-rw------- file.txt: f" "$(tree_of "$incoming")"
}

scenario_target_folder_cannot_be_made() {
  make_file "$incoming/x/f.txt" 600 "f"
  make_file "$watchfolder/x" 600 "in the way"
  run_tolvane "$incoming/x/f.txt"
  expect_same "exit status" 1 "$status"
  expect_match "log message" "^mkdir $watchfolder/x/?: (not a directory|file exists)$" "$messages"
  expect_same "incoming" "\
drwxr-xr-x x
-rw-r--r-- x/f.txt: f" "$(tree_of "$incoming")"
}

scenario_move_to_other_file_system() {
  mount -t tmpfs -o mode=755 other-fs "$watchfolder"
  make_file "$incoming/f.txt" 600 "f"
  run_tolvane "$incoming/f.txt"
  umount "$watchfolder"
  expect_run 1 "rename $incoming/f.txt $watchfolder/f.txt: invalid cross-device link"
  expect_same "incoming" "-rw-r--r-- f.txt: f" "$(tree_of "$incoming")"
}

run_scenarios
finish_scenarios
