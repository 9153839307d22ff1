#!/usr/bin/env bash
# Whether the whole deployment test holds from a fresh clone, run after run: clones this
# checkout's HEAD into a new folder (as a newcomer's `git clone` would get it), builds the tolvane
# package there (scripts/package) and runs tests/deploy/full_deployment.sh RUNS times in a row
# (default 5) on it, each from scratch (debootstrap included, unless FULL_DEPLOYMENT_CACHE is
# set). Prints one line per run, its outcome and seconds, with the machine's load before it, and
# the end of the output of every failed run; each run's whole output is kept in the clone's
# build/repeat-N.log. Exits 1 when any run failed. Needs what full_deployment.sh needs (root).
# RELEASE (bookworm unless told, or trixie) is the container's, as full_deployment.sh takes it.
# Usage: tests/deploy/repeat_full_deployment.sh [RUNS [CLONE-DIR [RELEASE]]]
source "$(dirname "$0")/../lib/common.sh"
repo=$(realpath "$(dirname "$0")/../..")
runs=${1:-5}
clone=${2:-$(mktemp -d /var/tmp/repeat-full-deployment.XXXXXX)/clone}
release=${3:-bookworm}
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "RUNS is a whole number above 0, not $runs"
[[ ! -e $clone ]] || fail "$clone is in the way"

git -c safe.directory="*" clone --quiet --no-local "$repo" "$clone" || fail "cannot clone $repo"
echo "fresh clone of $(git -C "$clone" rev-parse --short HEAD) in $clone"
(cd "$clone" && scripts/package >build-package.log 2>&1) || {
  tail -20 "$clone/build-package.log" >&2
  fail "scripts/package failed in the clone"
}
debs=("$clone"/build-package/tolvane_*.deb)
[[ -f ${debs[0]} ]] || fail "scripts/package left no tolvane package"
mkdir -p "$clone/build"
failed=0
for run in $(seq "$runs"); do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  start=$SECONDS
  status=0
  (cd "$clone" && tests/deploy/full_deployment.sh "${debs[0]}" "$release") >"$clone/build/repeat-$run.log" 2>&1 </dev/null ||
    status=$?
  if [[ $status == 0 ]]; then
    printf 'run %d of %d: passed in %d s (load before: %s)\n' "$run" "$runs" $((SECONDS - start)) "$load"
  else
    failed=$((failed + 1))
    printf 'run %d of %d: FAILED (exit status %d) after %d s (load before: %s):\n' \
      "$run" "$runs" "$status" $((SECONDS - start)) "$load"
    tail -25 "$clone/build/repeat-$run.log" | sed 's/^/| /'
  fi
done
echo "$((runs - failed)) of $runs runs passed; logs in $clone/build/repeat-*.log"
((failed == 0))
