#!/usr/bin/env bash
# Symbolic links planted in the upload tree must not lead tolvane outside the storage base:
# not for the mode change, the scan, the target folder or the move. Links that stay inside the
# base work as for any file, and the storage base itself may be a link.
# Usage: links.sh TOLVANE SCANNER_PROBE
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1
probe=$2

# Files outside the base that a link may point at; modes that a chmod would visibly change.
plant_outside() {
  make_file "$outside/shadow" 640 "secret"
  make_dir "$outside/etc" 700
  make_file "$outside/etc/passwd" 4755 "root"
  make_dir "$outside/etc/sub" 700
}

# Each attack: shell code planting links, then the path given to tolvane. Every one is refused
# with the base-dir line before anything is changed, with and without the scan; the scanner is
# never started.
attacks=(
  "ln -s $outside/shadow $incoming/x" "$incoming/x"
  "ln -s ../../../outside/shadow $incoming/rel" "$incoming/rel"
  "ln -s b $incoming/a && ln -s $outside/shadow $incoming/b" "$incoming/a"
  "ln -s $outside/etc $incoming/d" "$incoming/d"
  "ln -s $outside/etc $incoming/d" "$incoming/d/passwd"
  "mkdir $incoming/a && ln -s $outside/etc $incoming/a/b" "$incoming/a/b/sub/../passwd"
  "ln -s $outside/etc/sub $incoming/up && echo decoy >$incoming/passwd" "$incoming/up/../passwd"
  "ln -s /home/ftp $incoming/p && echo f >$incoming/f" "$incoming/p/storage/incoming/f"
)

scenario_link_attacks_refused() {
  local i path before planted scan
  for ((i = 0; i < ${#attacks[@]}; i += 2)); do
    for scan in "" -s; do
      fresh_trees
      plant_outside
      eval "${attacks[i]}"
      path=${attacks[i + 1]}
      scenario="attack ${attacks[i]}; ${scan:+-s }$path"
      before=$(outside_state)
      planted=$(tree_of "$storage")
      launcher=(in_nested_namespace "mount --bind '$probe' /usr/bin/clamscan")
      SCANNER_PROBE_RECORD=$scratch/probe run_tolvane $scan "$path"
      launcher=()
      expect_run 1 "file not in base dir (/home/ftp/storage): $path"
      expect_same "outside of the base" "$before" "$(outside_state)"
      expect_same "storage tree" "$planted" "$(tree_of "$storage")"
      [[ ! -e $scratch/probe ]] || check_failed "the scanner was started: $(cat "$scratch/probe")"
    done
  done
}

# A link in the target tree to outside must not take the target folder or the move there.
scenario_target_folder_link_to_outside() {
  plant_outside
  make_file "$incoming/x/f.txt" 600 "upload"
  ln -s "$outside/etc" "$watchfolder/x"
  local before
  before=$(outside_state)
  run_tolvane "$incoming/x/f.txt"
  expect_same "exit status" 1 "$status"
  expect_match "one log line" '^[^'$'\n'']+$' "$messages"
  expect_same "outside of the base" "$before" "$(outside_state)"
  expect_same "the upload stays" "-rw-r--r-- x/f.txt: upload" "$(tree_of "$incoming" | grep f.txt)"
}

# Links whose every step stays inside the base: the target's mode changes, a last-element link
# is moved as a link, a folder link leads to the file it names.
scenario_links_inside_the_base() {
  make_file "$incoming/target.txt" 600 "abs"
  ln -s "$incoming/target.txt" "$incoming/good"
  make_file "$incoming/target2.txt" 600 "rel"
  ln -s target2.txt "$incoming/relative"
  make_file "$storage/other/f.txt" 600 "via folder link"
  ln -s "$storage/other" "$incoming/dl"
  make_file "$storage/other/g.txt" 600 "via dot-dot"
  make_dir "$storage/other/deep" 755
  ln -s "$storage/other/deep" "$incoming/k"
  run_tolvane "$incoming/good" "$incoming/relative" "$incoming/dl/f.txt" "$incoming/k/../g.txt"
  expect_run 0 "\
$incoming/good moved to $watchfolder/good
$incoming/relative moved to $watchfolder/relative
$incoming/dl/f.txt moved to $watchfolder/dl/f.txt
$incoming/k/../g.txt moved to $watchfolder/k/../g.txt"
  expect_same "tree" "\
drwxr-xr-x incoming
lrwxrwxrwx incoming/dl -> $storage/other
lrwxrwxrwx incoming/k -> $storage/other/deep
-rw-r--r-- incoming/target.txt: abs
-rw-r--r-- incoming/target2.txt: rel
drwxr-xr-x other
drwxr-xr-x other/deep
drwxr-xr-x quarantine
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/dl
-rw-r--r-- watchfolder/dl/f.txt: via folder link
-rw-r--r-- watchfolder/g.txt: via dot-dot
lrwxrwxrwx watchfolder/good -> $incoming/target.txt
drwxrwxr-x watchfolder/k
lrwxrwxrwx watchfolder/relative -> target2.txt" "$(tree_of "$storage")"
}

# The storage base is a link to where the storage is mounted: paths under the link work, links
# into the real place are inside, links out of it are not, and the real place's own spelling
# is not the base.
scenario_storage_base_is_a_link() {
  local real=/home/mnt/storage
  rm -rf /home/ftp
  install -d -m 755 /home/ftp "$real" "$real/incoming" "$real/watchfolder" "$real/quarantine"
  ln -s "$real" "$storage"
  storage_real=$real
  plant_outside
  make_file "$incoming/a b/Été.txt" 600 "summer"
  make_file "$real/other/t.txt" 600 "t"
  ln -s "$real/other/t.txt" "$incoming/t"
  ln -s "$outside/shadow" "$incoming/x"
  make_file "$real/incoming/f" 600 "f"
  local before
  before=$(outside_state)
  run_tolvane "$incoming/a b/Été.txt" "$incoming/t"
  expect_run 0 "\
$incoming/a b/Été.txt moved to $watchfolder/a b/Ete.txt
$incoming/t moved to $watchfolder/t"
  run_tolvane "$incoming/x"
  expect_run 1 "file not in base dir (/home/ftp/storage): $incoming/x"
  run_tolvane "$real/incoming/f"
  expect_run 1 "file not in base dir (/home/ftp/storage): $real/incoming/f"
  expect_same "outside of the base" "$before" "$(outside_state)"
  expect_same "real storage tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/a b
-rw------- incoming/f: f
lrwxrwxrwx incoming/x -> $outside/shadow
drwxr-xr-x other
-rw-r--r-- other/t.txt: t
drwxr-xr-x quarantine
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/a b
-rw-r--r-- watchfolder/a b/Ete.txt: summer
lrwxrwxrwx watchfolder/t -> $real/other/t.txt" "$(tree_of "$real")"
  unset storage_real
  rm -rf "$real"
}

run_scenarios
finish_scenarios
