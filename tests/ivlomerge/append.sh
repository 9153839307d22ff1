#!/usr/bin/env bash
# Append mode replaces the original whole: a new file with the original's permission bits (and
# owner and group), renamed over it; through a symbolic link the file it points to is replaced
# and the link stays; when the new file cannot be made the original is left as it was.
bin=$1
source "$(dirname "$0")/lib.sh"

makeRecording b.ivlo 1 5 2

# == Permission bits, owner and group; the original is replaced, not rewritten in place ==
for mode in 600 640 664 755; do
  dir=mode$mode
  mkdir "$dir"
  makeRecording "$dir/a.ivlo" 1 7 2
  expectedMerge "$dir/a.ivlo" b.ivlo >"$dir.expected"
  chmod "$mode" "$dir/a.ivlo"
  owner=
  if [[ $(id -u) -eq 0 ]]; then
    chown 1234:2345 "$dir/a.ivlo"
    owner="1234:2345"
  fi
  inodeBefore=$(stat -c %i "$dir/a.ivlo")
  runMerge out err -a "$dir/a.ivlo" b.ivlo
  expectStatus "mode $mode" 0 err
  expectEmpty "mode $mode: standard output" out
  expectEmpty "mode $mode: standard error" err
  expectSame "mode $mode: the original" "$dir.expected" "$dir/a.ivlo"
  expect_eq "mode $mode: permission bits" "$mode" "$(stat -c %a "$dir/a.ivlo")"
  [[ -z $owner ]] || expect_eq "mode $mode: owner" "$owner" "$(stat -c %u:%g "$dir/a.ivlo")"
  [[ $(stat -c %i "$dir/a.ivlo") != "$inodeBefore" ]] ||
    fail "mode $mode: the original was rewritten in place, not replaced"
  expect_eq "mode $mode: folder" "./a.ivlo" "$(entries "$dir")"
done

# == A symbolic link as the original: the file it points to is replaced ==
# Forms: relative into another folder, absolute, and a link to a link.
mkdir links data
makeRecording data/real.ivlo 1 7 2
cp data/real.ivlo real.copy
ln -s ../data/real.ivlo links/relative.ivlo
ln -s "$scratch/data/real.ivlo" links/absolute.ivlo
ln -s relative.ivlo links/chain.ivlo
for link in relative absolute chain; do
  cp real.copy data/real.ivlo
  target=$(readlink "links/$link.ivlo")
  runMerge out err -a "links/$link.ivlo" b.ivlo
  expectStatus "link $link" 0 err
  expectEmpty "link $link: standard output" out
  [[ -L links/$link.ivlo ]] || fail "link $link: the link was replaced by a file"
  expect_eq "link $link: the link's target" "$target" "$(readlink "links/$link.ivlo")"
  expectedMerge real.copy b.ivlo "links/$link.ivlo" >expected
  expectSame "link $link: the file it points to" expected data/real.ivlo
  expect_eq "link $link: folder of the links" "./absolute.ivlo
./chain.ivlo
./relative.ivlo" "$(entries links)"
  expect_eq "link $link: folder of the file" "./real.ivlo" "$(entries data)"
done

# == The folder is flushed to disk after the rename, so no crash can bring the old original back ==
command -v strace >/dev/null || fail "strace is missing (scripts/deps test installs it)"
mkdir flushed
makeRecording flushed/a.ivlo 1 7 2
# (A leak checker cannot work under a tracer.)
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  strace -f -o trace -e trace=openat,rename,fsync "$bin" -a flushed/a.ivlo b.ivlo 2>err
folder=$(cd flushed && pwd)
folderFd=$(sed -nE 's#.*openat\(AT_FDCWD, "'"$folder"'", O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\) = ([0-9]+)$#\1#p' trace)
[[ -n $folderFd ]] || fail "folder flush: the folder was not opened: $(grep -F "$folder" trace)"
renamed=$(grep -n -F 'rename(' trace | grep -F "$folder/a.ivlo\") = 0" | cut -d: -f1)
flushedAt=$(grep -n -E "fsync\($folderFd\) += 0" trace | cut -d: -f1)
[[ -n $renamed && -n $flushedAt && $flushedAt -gt $renamed ]] ||
  fail "folder flush: no fsync of the folder after the rename: $(grep -E 'rename|fsync' trace)"

# Root writes into read-only folders and files, so as root the program runs as nobody, from a
# copy in the scratch folder (the build tree may be closed to others).
asUser=()
unprivilegedBin=$bin
if [[ $(id -u) -eq 0 ]]; then
  install -m 755 "$bin" ivlomerge.bin
  unprivilegedBin=$scratch/ivlomerge.bin
  chmod 755 "$scratch"
  chmod 644 b.ivlo
  asUser=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

# expectNotReplaced LABEL FOLDER FOLDER_MODE EXTRA STATUS MESSAGES: a read-only FOLDER/a.ivlo
# (snapshots 1 to 7), its folder given FOLDER_MODE, is refused by an unprivileged
# `ivlomerge -a -v a.ivlo EXTRA` with STATUS and exactly MESSAGES on standard error, and left
# exactly as it was.
expectNotReplaced() {
  local label=$1 folder=$2
  mkdir "$folder"
  makeRecording "$folder/a.ivlo" 1 7 2
  cp "$folder/a.ivlo" "$folder.copy"
  chmod 444 "$folder/a.ivlo"
  chmod "$3" "$folder"
  set +e
  (cd "$folder" &&
    exec "${asUser[@]}" bash -c 'exec -a ivlomerge "$0" -a -v a.ivlo "$1"' "$unprivilegedBin" "$4") \
    >out 2>err </dev/null
  status=$?
  set -e
  expectStatus "$label" "$5" err
  expect_eq "$label: messages" "$6" "$(<err)"
  expectEmpty "$label: standard output" out
  expectSame "$label: the original" "$folder.copy" "$folder/a.ivlo"
  expect_eq "$label: folder" "./a.ivlo" "$(entries "$folder")"
  chmod 755 "$folder"
}

# The steps keep their order: the original is read, then the extra file (its counts reported,
# its failures met), and only then is the replacement found impossible.
original="First file has 7 snapshots in $((4 + 7 * 5)) lines"
refused='failed to open original file writing: Permission denied
file: "a.ivlo"'
# The new file cannot be made in a read-only folder.
expectNotReplaced "read-only folder" ro 555 ../b.ivlo 75 "$original
Skipped 4 header lines in second file
Out of $((4 + 5 * 5 - 1)) lines, converted $((5 * 4 - 1)) lines, last snapshot was 12
$refused"
# Replacing by rename would need only the folder's permission: a read-only original is kept all
# the same.
expectNotReplaced "read-only original" rw 777 ../b.ivlo 75 "$original
Skipped 4 header lines in second file
Out of $((4 + 5 * 5 - 1)) lines, converted $((5 * 4 - 1)) lines, last snapshot was 12
$refused"
: >empty.ivlo
chmod 644 empty.ivlo
expectNotReplaced "read-only original, empty extra file" empty 777 ../empty.ivlo 75 "$original
Skipped 0 header lines in second file
Out of 0 lines, converted 0 lines, last snapshot was 7
$refused"
# A stamp that does not fit in 32 bits, met while converting: its failure comes first.
{
  echo "ZZZZ,T0001,12:00:00,01-JAN-2026"
  echo "CPU_ALL,T99999999999,1.0"
  echo "CPU_ALL,T0002,1.0"
} >overflow.ivlo
chmod 644 overflow.ivlo
expectNotReplaced "read-only original, stamp too large" big 777 ../overflow.ivlo 65 "$original
Skipped 0 header lines in second file
ivlomerge: ../overflow.ivlo:2: snapshot number does not fit in 32 bits"

echo "ok"
