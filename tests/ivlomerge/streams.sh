#!/usr/bin/env bash
# What passes through the merge whole: generated recordings of some size, pipes as inputs, lines
# far beyond 64 KiB and NUL bytes.
bin=$1
source "$(dirname "$0")/lib.sh"

# == An original with snapshots 1 to 120 and an extra file with 1 to 60 ==
makeRecording a.ivlo 1 120 3
makeRecording b.ivlo 1 60 3
expectedMerge a.ivlo b.ivlo >expected
runMerge out err -v a.ivlo b.ivlo
expectStatus "120 + 60" 0 err
expectSame "120 + 60: merged data" expected out
grep -qx 'AAA,snapshots,180' out || fail "120 + 60: no AAA,snapshots,180"
[[ $(grep '^ZZZZ,' out | sed -n '121p;180p' | cut -d, -f2 | tr '\n' ' ') == "T0121 T0180 " ]] ||
  fail "120 + 60: the extra file's markers do not run from T0121 to T0180"
headers=4
later=$(($(wc -l <b.ivlo) - headers - 1))
converted=$(($(grep -cE '^.{3,11},T[0-9]' b.ivlo) - 1))
expect_eq "120 + 60: verbose messages" "First file has 120 snapshots in $(wc -l <a.ivlo) lines
Skipped $headers header lines in second file
Out of $((headers + later)) lines, converted $converted lines, last snapshot was 180" "$(<err)"

# == Inputs that are pipes give what their files give ==
# Big enough (some MiB) that neither input fits in a pipe's buffer.
makeRecording big-a.ivlo 1 400 120
makeRecording big-b.ivlo 1 400 120
runMerge want want.err -v big-a.ivlo big-b.ivlo
expectStatus "files" 0 want.err
expectedMerge big-a.ivlo big-b.ivlo >expected
expectSame "files: merged data" expected want

# Named pipes keep the names, so the whole result must be the same.
mkdir fifo
mkfifo fifo/big-a.ivlo fifo/big-b.ivlo
cat big-a.ivlo >fifo/big-a.ivlo &
writers=$!
cat big-b.ivlo >fifo/big-b.ivlo &
writers="$writers $!"
(cd fifo && runMerge ../got ../got.err -v big-a.ivlo big-b.ivlo && echo "$status" >../got.status)
# A writer whose pipe was never opened would wait for ever.
kill $writers 2>/dev/null || true
wait || true
status=$(<got.status)
expectStatus "named pipes" 0 got.err
expectSame "named pipes: merged data" want got
expectSame "named pipes: verbose messages" want.err got.err

# Process substitution: only the note lines' names differ.
normalize() { sed -E 's#^AAA,note,merged file (/dev/fd/[0-9]+|/proc/self/fd/[0-9]+) starts here$#AAA,note,merged file PIPE starts here#' "$1"; }
for form in extra original both; do
  case $form in
    extra) runMerge got got.err -v big-a.ivlo <(cat big-b.ivlo) ;;
    original) runMerge got got.err -v <(cat big-a.ivlo) big-b.ivlo ;;
    both) runMerge got got.err -v <(cat big-a.ivlo) <(cat big-b.ivlo) ;;
  esac
  expectStatus "process substitution, $form" 0 got.err
  case $form in
    extra) expectedMerge big-a.ivlo big-b.ivlo big-a.ivlo PIPE >expected ;;
    original) expectedMerge big-a.ivlo big-b.ivlo PIPE big-b.ivlo >expected ;;
    both) expectedMerge big-a.ivlo big-b.ivlo PIPE PIPE >expected ;;
  esac
  expectSame "process substitution, $form: merged data" expected <(normalize got)
  expectSame "process substitution, $form: verbose messages" want.err got.err
done

# Append mode with a pipe as the extra file.
cp big-a.ivlo c.ivlo
runMerge out err -a c.ivlo <(cat big-b.ivlo)
expectStatus "append from a pipe" 0 err
expectedMerge big-a.ivlo big-b.ivlo c.ivlo PIPE >expected
expectSame "append from a pipe: the original" expected <(normalize c.ivlo)
expectEmpty "append from a pipe: standard output" out

# == Lines longer than 64 KiB, NUL bytes ==
# filler N: N bytes of a repeating digit pattern with commas, no newline.
filler() { head -c "$1" < <(yes '12.5,3.1,' | tr -d '\n'); }
long=$(filler 200000)
# With a 15-byte start such as "DISKBUSY,T0001," and the newline: lines of 65535 and 65536 bytes.
at65535=$(filler 65519)
at65536=$(filler 65520)
{
  echo "AAA,snapshots,1"
  echo "DISKBUSY,Disk %Busy host,$long"
  echo "ZZZZ,T0001,12:00:00,01-JAN-2026"
  echo "DISKBUSY,T0001,$long"
  printf 'BBBP,001,a\0b\0\n'
  printf 'CPU\0ALL,T0001,1.0\n'
} >long-a.ivlo
{
  echo "DISKBUSY,Disk %Busy host,$long"
  printf 'AAA,\0header\n'
  echo "ZZZZ,T0001,12:01:00,01-JAN-2026"
  echo "DISKBUSY,T0001,$long"
  echo "DISKBUSY,T0001,$at65536"
  echo "BBBP,002,$long"
  echo "DISKREAD,T0001,$at65535"
  printf 'CPU\0ALL,T0001,\0\0,1.0\0\n'
  printf 'MEM,T0001,\0\n'
  printf 'NUL\0\0\0\0\0\0\0,T0001,2.0\n'
  printf '\0\0\0\0\0\0\0\0\0\0\0\0,T0001,3.0\n'
  echo "DISKXFER,T0001,$long"
} >long-b.ivlo
{
  echo "AAA,note,merged file long-a.ivlo starts here"
  echo "AAA,snapshots,2"
  echo "DISKBUSY,Disk %Busy host,$long"
  echo "ZZZZ,T0001,12:00:00,01-JAN-2026"
  echo "DISKBUSY,T0001,$long"
  printf 'BBBP,001,a\0b\0\n'
  printf 'CPU\0ALL,T0001,1.0\n'
  echo "AAA,note,merged file long-b.ivlo starts here"
  echo "ZZZZ,T0002,12:01:00,01-JAN-2026"
  echo "DISKBUSY,T0002,$long"
  echo "DISKBUSY,T0002,$at65536"
  echo "DISKREAD,T0002,$at65535"
  printf 'CPU\0ALL,T0002,\0\0,1.0\0\n'
  printf 'MEM,T0002,\0\n'
  printf 'NUL\0\0\0\0\0\0\0,T0002,2.0\n'
  echo "DISKXFER,T0002,$long"
} >expected
runMerge out err long-a.ivlo long-b.ivlo
expectStatus "long lines and NUL bytes" 0 err
expectSame "long lines and NUL bytes: merged data" expected out
cp long-a.ivlo long-c.ivlo
runMerge out err -a long-c.ivlo long-b.ivlo
expectStatus "long lines and NUL bytes, append" 0 err
sed -i '1s/long-a/long-c/' expected
expectSame "long lines and NUL bytes, append: the original" expected long-c.ivlo

echo "ok"
