# The merge of two recordings, as a reference for tests: run as
#   awk -v nameA=ORIGINAL -v nameB=EXTRA -f expected_merge.awk ORIGINAL EXTRA ORIGINAL EXTRA
# Passes over the original and the extra file find the offset (the original's last marker
# number) and the new last snapshot; the second pair of passes writes the merge. Handles
# recordings whose stamps and marker numbers are plain digit runs, every line ended by a newline.

# Start of the stamp's number (1-based) when the line is stamped: "," at byte 3..11 (0-based),
# then "T" and a digit; 0 otherwise.
function stampAt(line,   i) {
  for (i = 4; i <= 12; i++)
    if (substr(line, i, 1) == "," && substr(line, i + 1, 1) == "T" && substr(line, i + 2, 1) ~ /[0-9]/)
      return i + 2
  return 0
}

function numberAt(line, p) {
  match(substr(line, p), /^[0-9]+/)
  return substr(line, p, RLENGTH) + 0
}

function renumbered(line, p,   n) {
  match(substr(line, p), /^[0-9]+/)
  n = RLENGTH
  return substr(line, 1, p - 1) sprintf("%04d", substr(line, p, n) + offset) substr(line, p + n)
}

FNR == 1 { pass++ }

pass == 1 && /^ZZZZ,T[0-9]/ { offset = numberAt($0, 7) }

pass == 2 {
  if (!seen && /^ZZZZ,T/) { seen = 1; last = numberAt($0, 7); next }
  if (seen && (p = stampAt($0))) last = numberAt($0, p)
}

pass == 3 {
  if (FNR == 1) print "AAA,note,merged file " nameA " starts here"
  if (/^AAA,snapshots,/) print "AAA,snapshots," (last + offset)
  else print
}

pass == 4 {
  if (!started && /^ZZZZ,T/) {
    started = 1
    print "AAA,note,merged file " nameB " starts here"
    print renumbered($0, 7)
  } else if (started && (p = stampAt($0))) {
    print renumbered($0, p)
  }
}
