#!/usr/bin/env bash
# Every kind of standard output gets the same merged bytes: a new file, a file truncated in
# place, a file opened for update without truncation, an appending file, a file already written
# to by the same shell, a pipe, /dev/null and a terminal. A regular file is written in two parts
# at once (the extra file's as soon as it is converted), anything else in order; the result must
# not show which.
bin=$1
source "$(dirname "$0")/lib.sh"

# Several mebibytes each, so that the parts are written in many pieces.
makeRecording a.ivlo 1 300 200
makeRecording b.ivlo 1 300 200
expectedMerge a.ivlo b.ivlo >expected
old=$(head -c 9000000 /dev/zero | tr '\0' 'o')

# runInto WHAT: the merge with standard output as the shell command WHAT sets it up (the
# program is "$@" there), exit status in $status.
runInto() {
  set +e
  bash -c "$1" "$bin" a.ivlo b.ivlo 2>err </dev/null
  status=$?
  set -e
}

runInto 'exec -a ivlomerge "$0" "$@" >new'
expectStatus "a new file" 0 err
expectSame "a new file" expected new

printf '%s' "$old" >truncated
runInto 'exec -a ivlomerge "$0" "$@" >truncated'
expectStatus "a file truncated in place" 0 err
expectSame "a file truncated in place" expected truncated

# Opened for update: what lies past the merged data stays, as with any writer.
printf '%s' "$old" >updated
runInto 'exec -a ivlomerge "$0" "$@" 1<>updated'
expectStatus "a file opened for update" 0 err
expectSame "a file opened for update" <(cat expected; tail -c +$(($(wc -c <expected) + 1)) updated) \
  updated
expect_eq "a file opened for update: its size" "${#old}" "$(stat -c %s updated)"

printf 'before\n' >appended
runInto 'exec -a ivlomerge "$0" "$@" >>appended'
expectStatus "an appending file" 0 err
expectSame "an appending file" <(printf 'before\n'; cat expected) appended

# The file's offset is shared with the shell: what it writes before and after lands around the
# merged data.
runInto '{ echo header; (exec -a ivlomerge "$0" "$@"); echo "status $?"; } >shared'
expectStatus "a file shared with the shell" 0 err
expectSame "a file shared with the shell" <(echo header; cat expected; echo "status 0") shared

runInto '(exec -a ivlomerge "$0" "$@") | cat >piped'
expectStatus "a pipe" 0 err
expectSame "a pipe" expected piped

runInto 'exec -a ivlomerge "$0" "$@" >/dev/null'
expectStatus "/dev/null" 0 err
expectEmpty "/dev/null: messages" err

# A terminal: script(1) gives the program one, with output post-processing off so the bytes
# arrive as written.
set +e
script -qec "stty -opost; exec '$bin' a.ivlo b.ivlo" /dev/null >terminal 2>err </dev/null
status=$?
set -e
expectStatus "a terminal" 0 err
expectSame "a terminal" expected terminal

echo "ok"
