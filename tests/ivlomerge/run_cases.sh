#!/usr/bin/env bash
# Runs tables of ivlomerge cases against the built program:
#   run_cases.sh IVLOMERGE TABLE...
#
# A table is a text file of cases. "## " lines are comments. A case starts with "=== NAME" and
# is made of sections, each starting with a "--- " line; the lines after it, up to the next
# section or case, are its content:
#   --- file NAME [nonl]    a fixture file in the case's working folder ("nonl": drop the last
#                           newline); NAME may contain a folder
#   --- setup               bash run in the working folder after the fixtures are written
#   --- env                 NAME=value lines for the program's environment
#   --- args                one line: the program's arguments as a shell would take them
#                           (quotes, redirections and process substitution work)
#   --- status              the expected exit status (default 0)
#   --- stdout [nonl]       the exact expected standard output (default: empty)
#   --- stderr [nonl]       the exact expected standard error (default: empty, unless one of
#                           the next two is given)
#   --- stderr-has          lines that must each occur in standard error
#   --- stderr-match        extended regular expressions that must each match standard error
#   --- after NAME [nonl]   the exact content of fixture NAME after the run
#   --- check               bash run in the working folder after the run, with $out, $err and
#                           $status set; a non-zero exit fails the case
# A content line "@usage" stands for the usage text (usage.txt beside this script). Blank lines
# just before "===", "## " or the end of the table only space it out; elsewhere they are content.
#
# The program runs in the working folder with argv[0] "ivlomerge" and standard input from
# /dev/null. Besides what the sections ask, every case checks that the folder holds the same
# names afterwards (nothing left behind, nothing removed) and that every fixture without an
# "after" section is unchanged.
source "$(dirname "$0")/../lib/common.sh"

bin=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT

failed=()
caseCount=0
caseName=
caseDir=
dest=
nonl=

caseFail() {
  echo "FAIL [$caseName]: $*" >&2
  caseOk=false
}

# Shows the difference of two files with control characters visible.
showDiff() {
  diff <(cat -A "$1") <(cat -A "$2") | head -40 >&2 || true
}

expectFile() {
  local what=$1 expected=$2 actual=$3
  if ! cmp -s "$expected" "$actual"; then
    caseFail "$what differs (< expected, > actual)"
    showDiff "$expected" "$actual"
  fi
}

endSection() {
  if [[ -n $dest && -n $nonl && -s $dest ]]; then truncate -s -1 "$dest"; fi
  dest=
  nonl=
}

beginSection() {
  local kind=$1 name=${2:-} flag=${3:-}
  endSection
  [[ $flag == nonl || $flag == "" ]] || fail "$caseName: unknown section flag $flag"
  nonl=$flag
  case $kind in
    file)
      dest=$caseDir/work/$name
      mkdir -p "$(dirname "$dest")"
      ;;
    after)
      dest=$caseDir/after/$name
      mkdir -p "$(dirname "$dest")"
      ;;
    setup | env | args | status | stdout | stderr | stderr-has | stderr-match | check)
      dest=$caseDir/$kind
      ;;
    *) fail "$caseName: unknown section $kind" ;;
  esac
  : >"$dest"
}

listing() { (cd "$1" && find . -printf '%y %p\n' | sort); }

runCase() {
  [[ -n $caseDir ]] || return 0
  endSection
  caseOk=true
  local work=$caseDir/work out=$caseDir/out err=$caseDir/err status
  if [[ -f $caseDir/setup ]] && ! (cd "$work" && bash -euo pipefail "$caseDir/setup"); then
    caseFail "setup failed"
  fi
  cp -a "$work" "$caseDir/before"
  listing "$work" >"$caseDir/before.list"

  local envs=() args=
  [[ -f $caseDir/env ]] && mapfile -t envs <"$caseDir/env"
  [[ -f $caseDir/args ]] && args=$(<"$caseDir/args")
  set +e
  (cd "$work" && env "${envs[@]}" bash -c 'exec -a ivlomerge "$0" '"$args" "$bin") \
    >"$out" 2>"$err" </dev/null
  status=$?
  set -e

  local wantStatus=0
  [[ -f $caseDir/status ]] && wantStatus=$(tr -d ' \n' <"$caseDir/status")
  [[ $status == "$wantStatus" ]] || caseFail "exit status $status, expected $wantStatus"

  [[ -f $caseDir/stdout ]] || : >"$caseDir/stdout"
  expectFile "standard output" "$caseDir/stdout" "$out"
  if [[ -f $caseDir/stderr || ! (-f $caseDir/stderr-has || -f $caseDir/stderr-match) ]]; then
    [[ -f $caseDir/stderr ]] || : >"$caseDir/stderr"
    expectFile "standard error" "$caseDir/stderr" "$err"
  fi
  local line
  if [[ -f $caseDir/stderr-has ]]; then
    while IFS= read -r line; do
      grep -qF -- "$line" "$err" || caseFail "standard error lacks \"$line\": $(head -c 400 "$err")"
    done <"$caseDir/stderr-has"
  fi
  if [[ -f $caseDir/stderr-match ]]; then
    while IFS= read -r line; do
      grep -qE -- "$line" "$err" || caseFail "standard error does not match /$line/: $(head -c 400 "$err")"
    done <"$caseDir/stderr-match"
  fi

  local now
  now=$(listing "$work")
  [[ $now == "$(<"$caseDir/before.list")" ]] ||
    caseFail "the folder's names changed: $(diff <(echo "$now") "$caseDir/before.list" | tr '\n' ' ')"
  local f rel
  while IFS= read -r -d '' f; do
    rel=${f#"$caseDir/before/"}
    if [[ -f $caseDir/after/$rel ]]; then
      expectFile "$rel after the run" "$caseDir/after/$rel" "$work/$rel"
    elif [[ -e $work/$rel ]]; then
      cmp -s "$f" "$work/$rel" || caseFail "$rel was changed"
    fi
  done < <(find "$caseDir/before" -type f -print0)

  if [[ -f $caseDir/check ]] &&
    ! (cd "$work" && out=$out err=$err status=$status bash -euo pipefail "$caseDir/check"); then
    caseFail "check failed"
  fi
  if [[ $caseOk == true ]]; then
    echo "ok   $caseName"
  else
    failed+=("$caseName")
  fi
}

for table in "$@"; do
  lineNo=0
  blanks=0
  while IFS= read -r line || [[ -n $line ]]; do
    lineNo=$((lineNo + 1))
    if [[ -z $line && -n $dest ]]; then
      blanks=$((blanks + 1))
      continue
    fi
    case $line in
      "=== "* | "## "* | "##") blanks=0 ;;
    esac
    for (( ; blanks > 0; blanks--)); do echo >>"$dest"; done
    case $line in
      "## "* | "##") continue ;;
      "=== "*)
        runCase
        caseCount=$((caseCount + 1))
        caseName=${line#"=== "}
        caseDir=$scratch/$caseCount
        mkdir -p "$caseDir/work" "$caseDir/after"
        ;;
      "--- "*)
        [[ -n $caseDir ]] || fail "$table:$lineNo: section outside a case"
        spec=${line#"--- "}
        kind=${spec%% *}
        name=
        [[ $spec == *" "* ]] && name=${spec#* }
        flag=
        if [[ $name == nonl || $name == *" nonl" ]]; then
          flag=nonl
          name=${name%nonl}
          name=${name% }
        fi
        beginSection "$kind" "$name" "$flag"
        ;;
      *)
        if [[ -z $dest ]]; then
          [[ -z $line ]] && continue
          fail "$table:$lineNo: text outside a section: $line"
        fi
        if [[ $line == "@usage" ]]; then
          cat "$here/usage.txt" >>"$dest"
        else
          printf '%s\n' "$line" >>"$dest"
        fi
        ;;
    esac
  done <"$table"
  runCase
  caseDir=
done

if ((${#failed[@]} > 0)); then
  fail "${#failed[@]} case(s) failed: ${failed[*]}"
fi
