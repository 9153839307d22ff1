#!/usr/bin/env bash
# Symbolic links planted in the upload tree are never followed, wherever they lead: not for the
# mode change, the scan, the target folder, the quarantine or the move; nor are hard links
# filed. Only the storage base itself (the operator's) may be a link.
# Usage: links.sh TOLVANE SCANNER_PROBE
source "$(dirname "$0")/../lib/common.sh"
# The stand-in scanner is bound over the real one, which must be there to be bound over.
[[ -e /usr/bin/clamscan ]] || skip "no /usr/bin/clamscan to bind the stand-in scanner over (Debian package clamav)"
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
      SCANNER_PROBE_RECORD=$scanner_tmp/probe run_tolvane $scan "$path"
      launcher=()
      expect_run 1 "file not in base dir (/home/ftp/storage): $path"
      expect_same "outside of the base" "$before" "$(outside_state)"
      expect_same "storage tree" "$planted" "$(tree_of "$storage")"
      [[ ! -e $scanner_tmp/probe ]] || check_failed "the scanner was started: $(cat "$scanner_tmp/probe")"
    done
  done
}

# A link in the target tree to outside: refused before anything changes, the upload untouched.
scenario_target_folder_link_to_outside() {
  plant_outside
  make_file "$incoming/x/f.txt" 600 "upload"
  ln -s "$outside/etc" "$watchfolder/x"
  local before
  before=$(outside_state)
  run_tolvane "$incoming/x/f.txt"
  expect_run 1 "file not in base dir (/home/ftp/storage): $incoming/x/f.txt"
  expect_same "outside of the base" "$before" "$(outside_state)"
  expect_same "the upload stays" "-rw------- x/f.txt: upload" "$(tree_of "$incoming" | grep f.txt)"
}

# Two uploaders' folders, a quarantine holding an earlier find, a's watch folder.
plant_uploaders() {
  make_file "$incoming/a/f" 600 "a's upload"
  make_file "$incoming/a/x/f" 600 "a's other upload"
  make_dir "$incoming/b" 700
  make_file "$incoming/b/r" 600 "b's upload"
  chmod 700 "$quarantine"
  make_file "$quarantine/held" 600 "found earlier"
  make_dir "$watchfolder/a" 755
  make_dir "$watchfolder/b" 755
}

# Links that stay inside the base are no more followed than those that leave it: each row plants
# one (shell code) and names a path; "scan" rows run with -s only. Each is refused with the
# base-dir line before anything changes, with and without the scan; the scanner never starts.
inside_links=(
  "ln -s ../../quarantine $incoming/a/q" "$incoming/a/q" both
  "ln -s $quarantine $incoming/a/abs" "$incoming/a/abs/held" both
  "ln -s ../b $incoming/a/d" "$incoming/a/d/r" both
  "ln -s ../b/r $incoming/a/t" "$incoming/a/t" both
  "ln -s . $incoming/a/self" "$incoming/a/self/f" both
  "ln -s ../b $watchfolder/a/x" "$incoming/a/x/f" both
  "rm -r $watchfolder/a && ln -s ../incoming/b $watchfolder/a" "$incoming/a/f" both
  "mv $quarantine $storage/q && ln -s incoming/b $quarantine" "$incoming/a/f" scan
)

# A regular file with a second name elsewhere keeps its mode (0644 would show it under that name
# too) and stays.
hard_links=(
  "ln $incoming/a/f $outside/second" "$incoming/a/f"
  "ln $incoming/b/r $incoming/a/r" "$incoming/a/r"
)

# What a folder upload may not hold, each refused naming the entry: a row plants the folder
# incoming/a/album (shell code), names the entry and the refusal. The folder is claimed as it is
# listed, so it has mode 0755 by then; what it holds is left as it was, the entry itself too.
folder_entries=(
  "echo t >$incoming/a/album/t && ln -s ../../b/r $incoming/a/album/l" l
  "symbolic link in a folder upload"
  "mkdir -m 700 $incoming/a/album/s && ln -s $outside/etc $incoming/a/album/s/d" s/d
  "symbolic link in a folder upload"
  "ln $incoming/b/r $incoming/a/album/r" r "file has more than one hard link"
  "ln $incoming/a/f $incoming/a/album/f" f "file has more than one hard link"
  "mkfifo $incoming/a/album/p" p "not a regular file or folder (named pipe)"
)

# run_refused ROW-LABEL PATH EXPECTED-MESSAGE [-s]: one refused run and its invariants; the
# storage tree must be as planted, or as the sed script in $claimed makes of it.
run_refused() {
  local label=$1 path=$2 message=$3 scan=${4:-} before planted
  scenario="$label; ${scan:+-s }$path"
  before=$(outside_state)
  planted=$(tree_of "$storage" | sed "${claimed:-}")
  launcher=(in_nested_namespace "mount --bind '$probe' /usr/bin/clamscan")
  SCANNER_PROBE_RECORD=$scanner_tmp/probe run_tolvane $scan "$path"
  launcher=()
  expect_run 1 "$message"
  expect_same "outside of the base" "$before" "$(outside_state)"
  expect_same "storage tree (modes, contents, links)" "$planted" "$(tree_of "$storage")"
  [[ ! -e $scanner_tmp/probe ]] || check_failed "the scanner was started: $(cat "$scanner_tmp/probe")"
}

scenario_links_inside_the_base_refused() {
  local i scan
  for ((i = 0; i < ${#inside_links[@]}; i += 3)); do
    for scan in "" -s; do
      [[ ${inside_links[i + 2]} == both || -n $scan ]] || continue
      fresh_trees
      plant_uploaders
      eval "${inside_links[i]}"
      run_refused "link ${inside_links[i]}" "${inside_links[i + 1]}" \
        "file not in base dir (/home/ftp/storage): ${inside_links[i + 1]}" $scan
    done
  done
}

scenario_hard_links_refused() {
  local i scan
  for ((i = 0; i < ${#hard_links[@]}; i += 2)); do
    for scan in "" -s; do
      fresh_trees
      plant_uploaders
      eval "${hard_links[i]}"
      run_refused "hard link ${hard_links[i]}" "${hard_links[i + 1]}" \
        "file has more than one hard link: ${hard_links[i + 1]}" $scan
    done
  done
}

scenario_folder_entries_refused() {
  local i scan claimed
  for ((i = 0; i < ${#folder_entries[@]}; i += 3)); do
    for scan in "" -s; do
      fresh_trees
      plant_uploaders
      mkdir -m 700 "$incoming/a/album"
      eval "${folder_entries[i]}"
      claimed='s|^drwx------ \(incoming/a/album.*\)$|drwxr-xr-x \1|'
      run_refused "folder holding ${folder_entries[i]}" "$incoming/a/album" \
        "${folder_entries[i + 2]}: $incoming/a/album/${folder_entries[i + 1]}" $scan
    done
  done
}

# The storage base is a link to where the storage is mounted (the operator's): paths under the
# link work; links planted inside lead nowhere, whichever spelling of the base they use; the
# real place's own spelling is not the base.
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
  ln -s "$storage/other/t.txt" "$incoming/u"
  ln -s "$outside/shadow" "$incoming/x"
  make_file "$real/incoming/f" 600 "f"
  local before
  before=$(outside_state)
  run_tolvane "$incoming/a b/Été.txt"
  expect_run 0 "$incoming/a b/Été.txt moved to $watchfolder/a b/Ete.txt"
  local path
  for path in "$incoming/t" "$incoming/u" "$incoming/x" "$real/incoming/f"; do
    run_tolvane "$path"
    expect_run 1 "file not in base dir (/home/ftp/storage): $path"
  done
  expect_same "outside of the base" "$before" "$(outside_state)"
  expect_same "real storage tree" "\
drwxr-xr-x incoming
drwxr-xr-x incoming/a b
-rw------- incoming/f: f
lrwxrwxrwx incoming/t -> $real/other/t.txt
lrwxrwxrwx incoming/u -> $storage/other/t.txt
lrwxrwxrwx incoming/x -> $outside/shadow
drwxr-xr-x other
-rw------- other/t.txt: t
drwxr-xr-x quarantine
drwxr-xr-x watchfolder
drwxrwxr-x watchfolder/a b
-rw-r--r-- watchfolder/a b/Ete.txt: summer" "$(tree_of "$real")"
  unset storage_real
  rm -rf "$real"
}

run_scenarios
finish_scenarios
