#!/usr/bin/env bash
# The quick start's steps, in the checkout this script lies in, as the user running it (for
# tests/quickstart/run.sh): scripts/demo must succeed and end with what happened; then the
# end-to-end tests that make private namespaces (tolvane's and ivlomerge's full-disk test) are
# built in build/ and run by ctest, and every one must run and pass. Its last line, starting
# "quick start:", sums up; a check a test leaves out is shown.
set -euo pipefail
cd "$(dirname "$0")/../.."
who="$(id -un) in $PWD"
tests='^(tolvane_e2e_.*|ivlomerge_full_disk)$'
mkdir -p build

echo "== $who: scripts/demo"
status=0
scripts/demo >build/demo.out 2>&1 || status=$?
cat build/demo.out
[[ $status == 0 ]] || { echo "FAIL: scripts/demo, run by $who, exit status $status"; exit 1; }
expected="\
== what happened
ivlomerge appended tuesday to build/demo/monday.ivlo, whose snapshot count line changed:
  AAA,snapshots,3  ->  AAA,snapshots,5
tolvane filed the uploads under plain names, mode 644:
  incoming/alice/Été 2026 (final).mov  ->  watchfolder/alice/Ete_2026__final_.mov
  incoming/alice/Café Crème.txt  ->  watchfolder/alice/Cafe_Creme.txt
  incoming/Ελλάδα.pdf  ->  watchfolder/______.pdf
and refused /etc/passwd, which lies outside /home/ftp/storage, with exit status 1"
if [[ $(tail -n 8 build/demo.out) != "$expected" ]]; then
  printf 'FAIL: scripts/demo, run by %s, does not end with what happened:\n%s\n' "$who" "$expected"
  exit 1
fi

echo "== $who: the end-to-end tests that make namespaces"
cmake -S . -B build -G Ninja -DBUILD_TESTS=ON -DBUILD_BENCH=OFF -DBUILD_FUZZ=OFF -DSANITIZE=OFF \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
# The programs and the helpers their tests run, not the unit tests.
cmake --build build -j "$(nproc)" --target tolvane ivlomerge tests/tolvane/all tests/ivlomerge/all
rm -f build/quickstart-tests.xml
status=0
ctest --test-dir build -R "$tests" -j "$(nproc)" --output-junit "$PWD/build/quickstart-tests.xml" ||
  status=$?
if [[ ! -s build/quickstart-tests.xml ]]; then
  echo "FAIL: ctest, run by $who, wrote no results"
  exit 1
fi
summary=$(scripts/ctest-summary build/quickstart-tests.xml) || true
echo "$summary"
first=$(head -n 1 <<<"$summary")
if [[ $status != 0 || $first != *" 0 failed, 0 skipped" || $first == "0 tests,"* ]]; then
  echo "FAIL: the end-to-end tests, run by $who: $first"
  exit 1
fi
echo "quick start: $who: the demo, and $first"
