# Helpers for the ivlomerge end-to-end scripts. Source it after setting bin=$1; it makes a scratch
# folder $scratch (removed on exit) and works in it.
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
cd "$scratch"
export LC_ALL=C

# makeRecording FILE FIRST COUNT PROCESSES: a recording with snapshots FIRST .. FIRST+COUNT-1,
# each a marker line, a CPU_ALL line, PROCESSES "TOP,0001234,Tnnnn,..." lines (stamp comma at
# 11) and an unstamped UARG line; a BBBP line after every tenth snapshot.
makeRecording() {
  awk -v first="$2" -v count="$3" -v procs="$4" 'BEGIN {
    print "AAA,progname,ivlo"
    print "AAA,snapshots," count
    print "CPU_ALL,CPU Total host,User%,Sys%,Wait%,Idle%"
    print "TOP,+PID,Time,%CPU,%Usr,%Sys,Command"
    for (s = first; s < first + count; s++) {
      t = sprintf("T%04d", s)
      printf "ZZZZ,%s,%02d:%02d:00,01-JAN-2026\n", t, int(s / 60) % 24, s % 60
      printf "CPU_ALL,%s,%d.%d,3.1,0.4,%d.0\n", t, s % 97, s % 10, 80 + s % 19
      for (p = 0; p < procs; p++)
        printf "TOP,%07d,%s,%d.%d,1.0,0.5,cmd%d\n", 1000 + 37 * p, t, (s * p) % 100, p % 10, p
      printf "UARG,+%s,%07d,postgres\n", t, 1000 + s
      if (s % 10 == 0) print "BBBP,900,ps,\"note\""
    }
  }' >"$1"
}

# expectedMerge ORIGINAL EXTRA [ORIGINAL-NAME EXTRA-NAME]: the merge of two recordings whose
# stamps are plain digit runs, written independently of the program. The names, as they appear
# in the note lines, default to the file names.
expectedMerge() {
  awk -v nameA="${3:-$1}" -v nameB="${4:-$2}" -f "$here/expected_merge.awk" "$1" "$2" "$1" "$2"
}

# runMerge STDOUT STDERR ARGS...: runs the program with argv[0] "ivlomerge"; sets $status.
runMerge() {
  local out=$1 err=$2
  shift 2
  set +e
  (exec -a ivlomerge "$bin" "$@") >"$out" 2>"$err" </dev/null
  status=$?
  set -e
}

# expectSame WHAT EXPECTED-FILE ACTUAL-FILE
expectSame() {
  cmp -s "$2" "$3" && return 0
  echo "FAIL: $1 (< expected, > actual)" >&2
  diff <(cut -c1-200 "$2") <(cut -c1-200 "$3") | head -20 >&2 || true
  exit 1
}

expectStatus() {
  [[ $status == "$2" ]] || fail "$1: exit status $status, expected $2; stderr: $(head -c 400 "${3:-/dev/null}")"
}

# expectHas WHAT FILE TEXT: FILE contains TEXT.
expectHas() {
  grep -qF -- "$3" "$2" || fail "$1: lacks \"$3\": $(head -c 400 "$2")"
}

expectEmpty() {
  [[ ! -s $2 ]] || fail "$1: expected nothing, got: $(head -c 400 "$2")"
}

# entries DIR: the names in DIR, one line each, sorted.
entries() { (cd "$1" && find . -mindepth 1 -printf '%p\n' | sort); }
