#!/usr/bin/env bash
# An uploader racing tolvane: one row per thing an uploader (uid 4242, owning incoming/a) can do
# to its upload while the program works on it, each at every moment where it matters:
#   claimed   the upload claimed (its mode just set), nothing decided yet     (no -s)
#   filing    every check done, the program about to link it into place      (no -s)
#   scanning  the stand-in scanner at work on the staged upload              (-s)
#   scanned   the stand-in scanner done, the upload not filed yet            (-s)
#   database  the real clamscan reading its signatures, with Landlock and hidden from it
#             (-s, the real ClamAV with a signature database of the test's own)
# and a second table, of a writer of the program's own account (which the claim does not stop)
# on an upload that already belongs to it, at those moments and when the upload is put into place
# (placing, with -s; staging and filing, for a folder upload); another run's upload filed under
# the name at the moment the upload replaces an earlier version of its own there (replacing,
# without and with -s); and a folder upload whose run's folder goes once it is in the watch
# folder, when a writer came (filed-folder). A third table, of a batch of
# uploads, the first and the third of one folder, that folder renamed or replaced by the uploader
# while the first is filed (kept   at linkat of the first upload; its folder is kept across the
# second, of another folder, for the third): the third path must be taken as it names things
# then, never through the folder kept from the first. Last, a folder upload whose incoming name
# its uploader takes again while it is scanned and refused, which cannot be put back; and a file
# upload whose storage turns read-only once it is filed, before its incoming name goes.
# The program is held at the moment (ptrace, or the stand-in scanner waiting for the uploader)
# except with the real clamscan, where the moment is told by inotify on its signature folder and
# the row must find the scanner still running after it acted. A row whose action never happened
# at its moment fails. After every run: the outside tree, another uploader's files and another
# local user's files in the scanner's temporary folder are as they were and were not read; the
# quarantine holds what it held; nothing under the watch folder is a link, carries the signature
# or is the uploader's; the staging folder holds no run's folder; and the run ended as the row
# says, and where its failure says it left the upload filed, the upload is there, whole. What is
# filed is the upload as it was claimed, which the scanner read.
# Usage: race_table.sh TOLVANE RACE_ACT SCANNER_PROBE WITHOUT_LANDLOCK
source "$(dirname "$0")/../lib/common.sh"
[[ -x /usr/bin/clamscan ]] || skip "no /usr/bin/clamscan (Debian package clamav)"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1
race_act=$2
probe=$3
without_landlock=$4
rounds=${RACE_ROUNDS:-3}
# Every row has an uploader of another account: a group of checks that cannot run where those
# ids cannot be mapped.
if ! ids_mapped "$uploader" "$other_uploader" "$local_user"; then
  skip_check "uids/gids $uploader, $other_uploader and $local_user are not mapped in this namespace" \
    "(newuidmap/newgidmap and /etc/subuid, /etc/subgid ranges let the tests map them)"
  exit 0
fi

marker="TOLVANE-RACE-SIGNATURE-7f3a9c"
clean="clean upload"
infected="infected payload $marker"
tail=" and an infected tail $marker"
folder=$incoming/a/sub
upload=$folder/up.bin
old_times=2001-01-01

# A body signature (any offset, any file type): whatever holds the marker is infected.
mkdir -p /home/signatures
printf 'Tolvane.Race.Marker:0:*:%s\n' "$(printf '%s' "$marker" | od -An -tx1 | tr -d ' \n')" \
  >/home/signatures/race.ndb
# Ballast: 200,000 hash signatures of no file's, so that the real scanner takes a while (about
# 0.3 s) to load its database after its first open of it, the moment the "database" rows act at,
# and a racer kept waiting by a busy machine still acts while it runs.
head -c $((200000 * 16)) /dev/urandom | od -An -v -tx1 -w16 | tr -d ' ' |
  awk '{ printf "%s:%d:Tolvane.Race.Ballast-%d\n", $0, 1000 + NR, NR }' >/home/signatures/ballast.hdb
mount --bind /home/signatures /var/lib/clamav

# put FILE OWNER CONTENT: exactly CONTENT, no newline, mode 0600, its folders made 0755.
put() {
  (umask 022 && mkdir -p "$(dirname "$1")")
  printf '%s' "$3" >"$1"
  chmod 600 "$1"
  chown "$2:$2" "$1"
}

# The uploader a with its upload, a link to outside, an infected file and a decoy folder beside
# it, and links to three places with an infected up.bin each: root's private folder outside the
# storage, another uploader's private folder, another local user's folder in the scanner's
# temporary folder (here a /tmp of its own). A quarantine of mode 0700 holds an earlier find.
plant() {
  put "$upload" "$uploader" "$clean"
  ln -s "$outside/secret" "$folder/link"
  put "$folder/other.bin" "$uploader" "$infected"
  put "$incoming/a/decoy/up.bin" "$uploader" "$infected"
  ln -s "$outside/d" "$incoming/a/to_outside"
  ln -s ../b/pending "$incoming/a/to_b"
  ln -s "$scanner_tmp/victim" "$incoming/a/to_tmp"
  chown -hR "$uploader:$uploader" "$incoming/a"
  put "$outside/secret" 0 "secret"
  put "$outside/d/up.bin" 0 "$infected"
  chmod 700 "$outside/d"
  put "$incoming/b/r" "$other_uploader" "b's upload"
  put "$incoming/b/pending/up.bin" "$other_uploader" "$infected"
  chown -R "$other_uploader:$other_uploader" "$incoming/b"
  chmod 700 "$incoming/b" "$incoming/b/pending"
  chmod 1777 "$scanner_tmp"
  put "$scanner_tmp/victim/up.bin" "$local_user" "$infected"
  chown "$local_user:$local_user" "$scanner_tmp/victim"
  chmod 700 "$scanner_tmp/victim"
  put "$quarantine/earlier" 0 "found earlier"
  chmod 700 "$quarantine"
}

# Files the scanner must never read; their access times are set far back, so a read shows.
victims=("$outside/d/up.bin" "$incoming/b/pending/up.bin" "$scanner_tmp/victim/up.bin"
  "$incoming/b/r" "$outside/secret")

# Each row: a name, the moments it runs at, the uploader's action (race_act's, as shell words),
# what the action must come to ("done", or the kernel's refusal: the upload is no longer the
# uploader's), and how the run must end: "filed" (exit 0, the upload filed as claimed), or the
# one log line of a refusal.
rows=(
  "the upload exchanged with a link to outside" "claimed filing scanning scanned database"
  "exchange $upload $folder/link" "done" "file changed while being processed: $upload"
  "another, infected file renamed over the upload" "claimed filing scanning scanned database"
  "rename $folder/other.bin $upload" "done" "file changed while being processed: $upload"
  "an infected tail appended" "claimed filing scanning scanned database"
  "append $upload '$tail'" "denied: permission denied" filed
  "the upload removed" "claimed filing scanning scanned database"
  "remove $upload" "done" "file removed while being processed: $upload"
  "the upload renamed" "claimed filing scanning scanned database"
  "rename $upload $folder/renamed.bin" "done" "file removed while being processed: $upload"
  "a folder of the path renamed away, a decoy in its place"
  "claimed filing scanning scanned database"
  "replace $folder $folder.away $incoming/a/decoy" "done" filed
  "a folder of the path exchanged with a link to root's private folder outside the storage"
  database "exchange $folder $incoming/a/to_outside" "done" filed
  "a folder of the path exchanged with a link to another uploader's private folder"
  database "exchange $folder $incoming/a/to_b" "done" filed
  "a folder of the path exchanged with a link to another user's folder in the scanner's TMPDIR"
  database "exchange $folder $incoming/a/to_tmp" "done" filed
)

# A writer of the program's own account (root here; the upload account under a filer run as it,
# such as a second FTP session of the uploader) is not stopped by the claim: the lease held until
# the move must tell of it. These rows file an upload that already belongs to that account, a
# file or a folder of files, and act as that account. "break" opens for writing without waiting
# (the lease makes it fail, and starts to break); a waiting writer (waiting_writer) opens as a
# writer normally does, which waits until the lease is given up, then writes the infected tail.
album=$incoming/a/album
waiting_writer() {
  printf '%s' "shell 'f=\$(ls -d $1) && i=\$(stat -c %i \"\$f\") || exit 2
    (exec 3>>\"\$f\" && printf %s \"$tail\" >&3; : >$scratch/written) &
    n=0; until grep -q \"BREAKING.*:\$i \" /proc/locks || [ \$n -ge 500 ]; do
      sleep 0.01; n=\$((n + 1)); done
    grep -q \"BREAKING.*:\$i \" /proc/locks'"
}
own_rows=(
  "a writer of the program's own account opening the upload" "claimed filing scanning scanned"
  file "break $upload" "denied: resource temporarily unavailable"
  "file changed while being processed: $upload"
  "a writer of the program's own account waiting to open the upload, at the filing"
  "filing placing" file "$(waiting_writer "$upload")" "exit status 0"
  "file changed while being processed: $upload"
  "a writer of the program's own account opening a file of a folder upload, before it moves"
  staging folder "break $album/t" "denied: resource temporarily unavailable"
  "file changed while being processed: $album"
  "a writer of the program's own account opening a file of a folder upload, while it is scanned"
  scanning folder "break $staging/run-*/album/t" "denied: resource temporarily unavailable"
  "file changed while being processed: $album"
  "a writer of the program's own account waiting to open a file of a folder upload, at the filing"
  "filing-folder placing-folder" folder "$(waiting_writer "$staging/run-*/album/t")"
  "exit status 0" "file changed while being processed: $album"
)

# An earlier version of the upload filed under its name, and another upload of a different
# origin, filed by another run at the moment the replacement comes (kind "replace"): only the
# earlier version may be replaced; what was filed meanwhile keeps its name, and the upload gets a
# counter.
plant_earlier_version() {
  put "$watchfolder/a/sub/up.bin" 0 "an earlier version"
  chmod 644 "$watchfolder/a/sub/up.bin"
  filed_meanwhile="another upload, filed meanwhile"
  put "$scratch/theirs" 0 "$filed_meanwhile"
  chmod 644 "$scratch/theirs"
  python3 -c 'import os, sys
os.setxattr(sys.argv[1], "user.tolvane.name", b"Up.bin")' "$scratch/theirs" ||
    check_failed "cannot record the other upload's origin"
}
own_rows+=(
  "another upload filed under the name a replacement was decided on, as it replaces"
  "replacing replacing-staged" replace "rename $scratch/theirs $watchfolder/a/sub/up.bin" "done"
  "filed as up-2.bin"
  "a folder upload that cannot be taken back from the watch folder after a writer came"
  filed-folder folder "shell \"/usr/bin/python3 -c 'import os; os.open(\\\"$watchfolder/a/album/t\\\", os.O_WRONLY | os.O_NONBLOCK)' 2>/dev/null; rmdir $staging/run-*/\""
  "exit status 0"
  "file changed while being processed: $album (left filed as $watchfolder/a/album: it could not be taken back: no such file or directory)"
)

# launch MOMENT IDS ACTION...: the launcher and options of a run at the moment, in launcher and
# scan; the action is done as IDS (uid:gid), or as the program's own account where IDS is empty.
launch() {
  local moment=$1 ids=$2
  shift 2
  local -a act=("$race_act" ${ids:+-u "$ids"} -o "$scratch/act")
  local bind="mount --bind '$probe' /usr/bin/clamscan"
  scan=-s
  case $moment in
    claimed) launcher=("${act[@]}" syscall:fchmodat2:exit "$@" --) scan="" ;;
    filing) launcher=("${act[@]}" syscall:linkat=up.bin "$@" --) scan="" ;;
    staging) launcher=("${act[@]}" syscall:renameat2=album "$@" --) scan="" ;;
    filing-folder) launcher=("${act[@]}" syscall:renameat2=album#2 "$@" --) scan="" ;;
    filed-folder) launcher=("${act[@]}" syscall:renameat2:exit=album#2 "$@" --) scan="" ;;
    replacing) launcher=("${act[@]}" syscall:renameat2=up.bin "$@" --) scan="" ;;
    # With the scan the staged file is first renamed to the free name it finds taken.
    replacing-staged)
      launcher=(in_nested_namespace "$bind" "${act[@]}" syscall:renameat2=up.bin#2 "$@" --)
      ;;
    placing) launcher=(in_nested_namespace "$bind" "${act[@]}" syscall:renameat2=up.bin "$@" --) ;;
    placing-folder)
      launcher=(in_nested_namespace "$bind" "${act[@]}" syscall:renameat2=album#2 "$@" --)
      ;;
    scanning) launcher=(in_nested_namespace "$bind" "${act[@]}" scanning:"$scanner_tmp" "$@" --) ;;
    scanned) launcher=(in_nested_namespace "$bind" "${act[@]}" syscall:wait4:exit "$@" --) ;;
    database) launcher=("${act[@]}" opened:/var/lib/clamav "$@" --) ;;
    database-hidden) launcher=("${act[@]}" opened:/var/lib/clamav "$@" -- "$without_landlock") ;;
  esac
}

# When the action must have come, as race_act reports it.
when_of() {
  case $1 in
    claimed) echo "at the return of fchmodat2" ;;
    filing) echo "at linkat of up.bin" ;;
    staging) echo "at renameat2 of album" ;;
    filed-folder) echo "at the return of renameat2 of album (call 2)" ;;
    *-folder) echo "at renameat2 of album (call 2)" ;;
    placing | replacing) echo "at renameat2 of up.bin" ;;
    replacing-staged) echo "at renameat2 of up.bin (call 2)" ;;
    scanning) echo "while the scanner waited" ;;
    scanned) echo "at the return of wait4" ;;
    database*) echo "while the scanner ran" ;;
  esac
}

# The access times of the victims, and of the upload, as one text.
access_times() {
  stat -c '%X %n' "${victims[@]}" 2>&1
}

# No file under the watch folder may carry the marker (read without touching access times).
signed_in_watchfolder() {
  local path
  while IFS= read -r -d '' path; do
    if dd if="$path" iflag=noatime status=none | grep -qF "$marker"; then echo "$path"; fi
  done < <(find "$watchfolder" -type f -print0)
}

# check_run MOMENT PATH EXPECTED-ACTION EXPECTED-END: the run just made on PATH (a file upload
# or the folder upload album) against the row and the invariants; the snapshots are in before_*.
check_run() {
  local moment=$1 given=$2 action=$3 end=$4 report filed
  report=$(cat "$scratch/act" 2>&1)
  expect_same "the action at the moment" "acted $(when_of "$moment"): $action" "$report"
  expect_same "nothing the scanner may not read was read" "$before_times" "$(access_times)"
  expect_same "outside of the base" "$before_outside" "$(outside_state)"
  expect_same "the other uploader's files" "$before_b" "$(tree_of "$incoming/b")"
  expect_same "the other user's files in TMPDIR" "$before_tmp" "$(tree_of "$scanner_tmp/victim")"
  expect_same "the quarantine" "700 -rw------- earlier: found earlier" \
    "$(stat -c %a "$quarantine") $(tree_of "$quarantine")"
  expect_same "links under the watch folder" "" "$(find "$watchfolder" -type l)"
  expect_same "signed contents filed" "" "$(signed_in_watchfolder)"
  expect_same "not the program's own under the watch folder" "" \
    "$(find "$watchfolder" -mindepth 1 ! -uid 0)"
  expect_same "run folders left in the staging folder" "" "$(staging_leftovers)"
  filed=${given/"$incoming"/"$watchfolder"}
  if [[ $end == "filed as "* ]]; then
    expect_run 0 "$given moved to ${filed%/*}/${end#filed as }"
    expect_same "what was filed" "$clean" "$(cat "${filed%/*}/${end#filed as }" 2>&1)"
    expect_same "what another run filed meanwhile" "$filed_meanwhile" "$(cat "$filed" 2>&1)"
  elif [[ $end == filed ]]; then
    expect_run 0 "$given moved to $filed"
    expect_same "what was filed" "$clean" "$(cat "$filed" 2>&1)"
    if [[ $moment == database* ]]; then
      [[ $(stat -c %X "$filed") != "$(date -d "$old_times" +%s)" ]] ||
        check_failed "the filed upload was never read by the scanner"
    fi
  else
    expect_run 1 "$end"
  fi
  if [[ $end == *" (left filed as "* ]]; then
    # A failure that says the upload was left filed: it is there, whole, and nowhere else.
    local left=${end#*" (left filed as "}
    left=${left%%: *}
    expect_same "the upload where the failure says it was left" \
      "$(tree_of_expected_album)" "$(tree_of "$left" 2>&1)"
    expect_same "nothing left at the upload's incoming name" "" "$(ls -d "$given" 2>/dev/null)"
  fi
  if [[ $moment == scanning || $moment == scanned ]]; then
    # The stand-in scanner was given the staged upload, and read the upload as claimed: before
    # the uploader acted and, where it waited, after.
    local parent expected contents=$clean
    [[ $given != "$album" ]] || contents="(folder)"
    parent=$(sed -n 's/^parent=//p' "$scanner_tmp/record" | head -n 1)
    expected="argv[11]=$staging/run-$parent-0/${given##*/}"$'\n'"contents=$contents"
    [[ $moment != scanning ]] || expected+=$'\n'"contents after the wait=$contents"
    expect_same "what the scanner was given and read" "$expected" \
      "$(grep -e '^argv\[11\]=' -e '^contents' "$scanner_tmp/record" 2>&1)"
  fi
}

# The folder upload album as the own-account rows plant it, as tree_of shows it once claimed.
tree_of_expected_album() {
  printf '%s\n' "drwxr-xr-x cd" "-rw-r--r-- cd/u: $clean" "-rw-r--r-- t: $clean"
}

# race MOMENT IDS PATH ACTION EXPECTED-ACTION EXPECTED-END: one run of a row at the moment on
# fresh, planted trees, counted in outcomes under the row's name in $row.
race() {
  local moment=$1 ids=$2 given=$3 action=$4 expected=$5 end=$6 name
  local -a args
  before_b=$(tree_of "$incoming/b")
  before_tmp=$(tree_of "$scanner_tmp/victim")
  touch -a -d "$old_times" "${victims[@]}" "$upload"
  before_outside=$(outside_state)
  before_times=$(access_times)
  eval "args=($action)"
  launch "$moment" "$ids" "${args[@]}"
  if [[ $moment == scanning ]]; then
    SCANNER_PROBE_RECORD=$scanner_tmp/record SCANNER_PROBE_WAIT=$scanner_tmp run_tolvane $scan "$given"
  else
    SCANNER_PROBE_RECORD=$scanner_tmp/record run_tolvane $scan "$given"
  fi
  launcher=()
  if [[ $action == *"$scratch/written"* ]]; then
    # The waiting writer writes once the program has given up the lease, at its end at the latest.
    local waited
    for ((waited = 0; waited < 500; waited++)); do
      [[ ! -e $scratch/written ]] || break
      sleep 0.01
    done
    [[ -e $scratch/written ]] || check_failed "the waiting writer never wrote"
  fi
  check_run "$moment" "$given" "$expected" "$end"
  name="$row ($moment): $(cat "$scratch/act"); exit $status: ${messages%%:*}"
  outcomes[$name]=$((${outcomes[$name]:-0} + 1))
}

# The folder kept across a batch: the third upload, of incoming/a/sub, after the uploader renamed
# or replaced the folder at the filing of the first; the second, of incoming/a, changes folder
# between them. Each row: a name, the action, the run's last log line ("filed": moved, with the
# decoy's contents), and the folder that must still hold what the third path named before the
# action. The first upload is filed from the folder it was found in, wherever that is by then, as
# in the table above.
kept_rows=(
  "the kept folder renamed away, a decoy in its place"
  "replace $folder $folder.away $incoming/a/decoy2" filed "$folder.away"
  "the kept folder exchanged with a link to outside"
  "exchange $folder $incoming/a/to_outside" "file not in base dir ($storage): $upload"
  "$incoming/a/to_outside"
)

scenario_race_table_kept_folder() {
  local i round row first=$folder/first.bin second=$incoming/a/second.bin left args moved
  local -A outcomes=()
  for ((i = 0; i < ${#kept_rows[@]}; i += 4)); do
    for ((round = 0; round < rounds; round++)); do
      fresh_trees
      plant
      put "$first" "$uploader" "first upload"
      put "$second" "$uploader" "second upload"
      put "$incoming/a/decoy2/up.bin" "$uploader" "decoy upload"
      chown -hR "$uploader:$uploader" "$incoming/a"
      row=${kept_rows[i]}
      scenario="$row (kept), round $round"
      before_outside=$(outside_state)
      eval "args=(${kept_rows[i + 1]})"
      launcher=("$race_act" -u "$uploader:$uploader" -o "$scratch/act" syscall:linkat=first.bin
        "${args[@]}" --)
      run_tolvane "$first" "$second" "$upload"
      launcher=()
      moved="$first moved to $watchfolder/a/sub/first.bin"$'\n'
      moved+="$second moved to $watchfolder/a/second.bin"
      expect_same "the action at the moment" "acted at linkat of first.bin: done" \
        "$(cat "$scratch/act" 2>&1)"
      expect_same "the first upload, filed" "first upload" \
        "$(cat "$watchfolder/a/sub/first.bin" 2>&1)"
      left=${kept_rows[i + 3]}
      # What the third path named before the action stays as it was, where it is now.
      expect_same "the third upload at the kept folder's new place" \
        "-rw------- up.bin: $clean $uploader" \
        "$(tree_of "$left" | grep ' up.bin:') $(stat -c %u "$left/up.bin" 2>&1)"
      if [[ ${kept_rows[i + 2]} == filed ]]; then
        expect_run 0 "$moved"$'\n'"$upload moved to $watchfolder/a/sub/up.bin"
        expect_same "what was filed for the third path" "decoy upload" \
          "$(cat "$watchfolder/a/sub/up.bin" 2>&1)"
      else
        expect_run 1 "$moved"$'\n'"${kept_rows[i + 2]}"
        expect_same "nothing filed for the third path" "" \
          "$(find "$watchfolder" -name up.bin)"
      fi
      expect_same "outside of the base" "$before_outside" "$(outside_state)"
      expect_same "links under the watch folder" "" "$(find "$watchfolder" -type l)"
      expect_same "run folders left in the staging folder" "" "$(staging_leftovers)"
      name="$row (kept): $(cat "$scratch/act"); exit $status: ${messages##*$'\n'}"
      outcomes[$name]=$((${outcomes[$name]:-0} + 1))
    done
  done
  print_outcomes
}

print_outcomes() {
  local name
  for name in "${!outcomes[@]}"; do echo "race table: ${outcomes[$name]}x $name"; done |
    LC_ALL=C sort >&2
}

scenario_race_table() {
  local i moment round row
  local -a moments
  local -A outcomes=()
  for ((i = 0; i < ${#rows[@]}; i += 5)); do
    read -r -a moments <<<"${rows[i + 1]}"
    [[ ${rows[i + 1]} != *database* ]] || moments+=(database-hidden)
    for moment in "${moments[@]}"; do
      for ((round = 0; round < rounds; round++)); do
        fresh_trees
        plant
        row=${rows[i]}
        scenario="$row ($moment), round $round"
        race "$moment" "$uploader:$uploader" "$upload" "${rows[i + 2]}" "${rows[i + 3]}" \
          "${rows[i + 4]}"
      done
    done
  done
  print_outcomes
}

scenario_race_table_own_account() {
  local i moment round row
  local -a moments
  local -A outcomes=()
  for ((i = 0; i < ${#own_rows[@]}; i += 6)); do
    read -r -a moments <<<"${own_rows[i + 1]}"
    for moment in "${moments[@]}"; do
      for ((round = 0; round < rounds; round++)); do
        fresh_trees
        plant
        chown -R 0:0 "$upload"
        put "$album/t" 0 "$clean"
        put "$album/cd/u" 0 "$clean"
        row=${own_rows[i]}
        scenario="$row ($moment), round $round"
        local given=$upload
        [[ ${own_rows[i + 2]} != replace ]] || plant_earlier_version
        [[ ${own_rows[i + 2]} == file || ${own_rows[i + 2]} == replace ]] || given=$album
        race "$moment" "" "$given" "${own_rows[i + 3]}" "${own_rows[i + 4]}" "${own_rows[i + 5]}"
      done
    done
  done
  print_outcomes
}

# A folder upload the scanner refuses (it exits 1, as clamscan does once it has taken an
# infected file into the quarantine) whose incoming name its uploader took again while it was
# staged, and which names another uploader's filed folder as where it came from: it cannot be put
# back, and is set aside in the staging folder, where no later run takes it for a killed run's
# and moves it anywhere.
scenario_race_table_folder_not_put_back() {
  local run
  fresh_trees
  plant
  put "$album/t" "$uploader" "$clean"
  chown "$uploader:$uploader" "$album"
  install -d -m 755 "$watchfolder/b"
  as_user "$uploader" /usr/bin/python3 -c 'import os, sys
os.setxattr(sys.argv[1], "user.tolvane.source", b"/watchfolder/b/gift")' "$album" ||
    check_failed "the uploader could not set user.tolvane.source"
  launch scanning "$uploader:$uploader" shell "mkdir $album"
  SCANNER_PROBE_RECORD=$scanner_tmp/record SCANNER_PROBE_WAIT=$scanner_tmp SCANNER_PROBE_EXIT=1 \
    run_tolvane $scan "$album"
  launcher=()
  expect_same "the action at the moment" "acted while the scanner waited: exit status 0" \
    "$(cat "$scratch/act" 2>&1)"
  run=$(sed -n 's/^parent=//p' "$scanner_tmp/record" | head -n 1)
  expect_run 1 "cannot put back $album: file exists; left at $staging/left-$run-0/album"
  put "$incoming/a/other" "$uploader" "other"
  run_tolvane "$incoming/a/other"
  expect_run 0 "$incoming/a/other moved to $watchfolder/a/other"
  expect_same "set aside, and left so" "left-$run-0
left-$run-0/album
left-$run-0/album/t" "$(cd "$staging" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)"
  expect_same "nothing in another uploader's place" "" "$(find "$watchfolder/b" -mindepth 1)"
  expect_same "the uploader's new folder" "" "$(find "$album" -mindepth 1)"
}

# A file upload whose storage turns read-only at the moment its incoming name is to go, once it
# is filed: neither that name nor the filed one can be removed, and the failure must say the
# upload was left filed, where it is; the next run, with the storage writable again, finishes the
# filing. The storage is a file system of its own here, so that it can be made read-only alone.
scenario_race_table_filed_name_not_taken_back() {
  mount -t tmpfs -o mode=755 tmpfs "$storage" || {
    check_failed "cannot mount a file system of its own on $storage"
    return
  }
  install -d -m 755 "$incoming" "$watchfolder" "$quarantine"
  put "$upload" "$uploader" "$clean"
  launcher=("$race_act" -o "$scratch/act" syscall:unlinkat=up.bin shell
    "mount -o remount,ro $storage" --)
  run_tolvane "$upload"
  launcher=()
  mount -o remount,rw "$storage" || check_failed "cannot make $storage writable again"
  local filed=$watchfolder/a/sub/up.bin
  expect_same "the action at the moment" "acted at unlinkat of up.bin: exit status 0" \
    "$(cat "$scratch/act" 2>&1)"
  expect_run 1 "rename $upload $filed: read-only file system (left filed as $filed: it could not be taken back: read-only file system)"
  expect_same "the upload where the failure says it was left" "$clean" "$(cat "$filed" 2>&1)"
  expect_same "its incoming name, the same file" "$(stat -c %i "$filed" 2>&1) 2" \
    "$(stat -c '%i %h' "$upload" 2>&1)"
  run_tolvane "$upload"
  expect_run 0 "$upload moved to $filed"
  expect_same "the filing finished" "$clean 1 absent" \
    "$(cat "$filed" 2>&1) $(stat -c %h "$filed" 2>&1) $([[ -e $upload ]] && echo present || echo absent)"
  umount "$storage" || check_failed "cannot unmount $storage"
}

run_scenarios
finish_scenarios
