#!/usr/bin/env bash
# Checks the Debian packages scripts/package leaves in a build folder.
#   tests/packaging/check_debs.sh BUILD_DIR
# 1. BUILD_DIR holds exactly tolvane_<version>_<arch>.deb and ivlomerge_<version>_<arch>.deb,
#    with the project's version and this machine's architecture.
# 2. lintian finds no error in either (every tag it reports is shown, down to pedantic).
# 3. The control fields, Depends as dpkg-shlibdeps computed it, and a real description that
#    ends naming the release the packages were built on.
# 4. The file lists, with modes and owners.
# 5. What the files hold: the man pages are the repository's, compressed without a name or time
#    stamp, and man renders them without a warning; the same for the changelog; the copyright
#    files and the bash completion are the repository's, and the completion registers itself.
# 6. The packaged programs, unpacked with dpkg-deb -x: stripped, built with Debian's hardening,
#    and they run (tolvane --help, ivlomerge -h) with their exact texts and exit statuses.
source "$(dirname "$0")/../lib/common.sh"
[[ $# -eq 1 ]] || {
  echo "usage: tests/packaging/check_debs.sh BUILD_DIR" >&2
  exit 64
}
repo=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1%/}
for tool in lintian dpkg-deb man readelf file; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps test installs it)"
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

version=$(sed -n 's/^project([^)]* VERSION \([0-9][0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[[ -n $version ]] || fail "no project version in $repo/CMakeLists.txt"
arch=$(dpkg --print-architecture)
tolvane_deb=$dir/tolvane_${version}_$arch.deb
ivlomerge_deb=$dir/ivlomerge_${version}_$arch.deb

# 1. Exactly the two packages.
shopt -s nullglob
debs=("$dir"/*.deb)
expect_eq "the packages in $dir" "$ivlomerge_deb"$'\n'"$tolvane_deb" "$(printf '%s\n' "${debs[@]}")"

# 2. lintian.
echo "== lintian" >&2
lintian --fail-on error --display-info --pedantic "${debs[@]}" ||
  fail "lintian reports errors (above)"

# 3. Control fields.
maintainer="Ingest Tools Team <ingest-tools@example.org>"
control_fields() {
  dpkg-deb -f "$1" Package Version Architecture Source Section Priority Maintainer Recommends
}
expect_eq "tolvane's control fields" "Package: tolvane
Version: $version
Architecture: $arch
Source: ingest-tools
Section: admin
Priority: optional
Maintainer: $maintainer
Recommends: clamav" "$(control_fields "$tolvane_deb")"
expect_eq "ivlomerge's control fields" "Package: ivlomerge
Version: $version
Architecture: $arch
Source: ingest-tools
Section: utils
Priority: optional
Maintainer: $maintainer" "$(control_fields "$ivlomerge_deb")"

# Both programs carry their C++ runtime inside (an upload hook starts tolvane once per upload,
# and loading the shared runtime would cost ivlomerge more than a small merge takes), so the C
# library is all either needs.
for deb in "$tolvane_deb" "$ivlomerge_deb"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
    fail "$(dpkg-deb -f "$deb" Package)'s Depends is \"$depends\", not the C library alone"
done

# check_description DEB SYNOPSIS: the synopsis, and an extended description of some substance
# (CPack falls back to "<project> built using CMake" when the component's text is not found).
check_description() {
  local text
  text=$(dpkg-deb -f "$1" Description)
  expect_eq "$1: synopsis" "$2" "$(head -n 1 <<<"$text")"
  (($(wc -l <<<"$text") >= 4)) || fail "$1: the extended description is missing or too short"
  # The packages are checked where they were built: the last line names this machine's release.
  expect_eq "$1: the release it was built on" "Built on $(. /etc/os-release && echo "$PRETTY_NAME")." \
    "$(tail -n 1 <<<"$text" | sed "s/^ //")"
}
check_description "$tolvane_deb" "upload post-processor for FTP ingest servers"
check_description "$ivlomerge_deb" "join two ivlo system-monitoring recordings"

# 4. File lists: mode, owner, path.
# The archive's own top folder, which some builders list and CPack does not, is left out.
listing() { dpkg-deb -c "$1" | awk '$6 != "./" { print $1, $2, $6 }' | sort -k 3; }
expect_eq "tolvane's files" "$(sort -k 3 <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/tolvane
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tolvane
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tolvane/
-rw-r--r-- root/root ./usr/share/doc/tolvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tolvane/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/tolvane.1.gz
EOF
)" "$(listing "$tolvane_deb")"
expect_eq "ivlomerge's files" "$(sort -k 3 <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/ivlomerge
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/ivlomerge/
-rw-r--r-- root/root ./usr/share/doc/ivlomerge/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ivlomerge/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/ivlomerge.1.gz
EOF
)" "$(listing "$ivlomerge_deb")"

# 5. What the files hold, unpacked side by side as on an installed system.
root=$scratch/root
dpkg-deb -x "$tolvane_deb" "$root"
dpkg-deb -x "$ivlomerge_deb" "$root"

# check_gzip FILE SOURCE: FILE is SOURCE compressed by gzip -n: no file name, no time stamp.
check_gzip() {
  local -a header
  read -r -a header < <(od -An -tu1 -N8 "$1")
  expect_eq "$1: gzip magic and method" "31 139 8" "${header[*]:0:3}"
  (((header[3] & 8) == 0)) || fail "$1: the gzip header keeps the file name"
  expect_eq "$1: gzip time stamp" "0 0 0 0" "${header[*]:4:4}"
  gzip -dc "$1" | cmp - "$2" || fail "$1 does not unpack to $2"
}

# check_man_page PAGE SOURCE NAME
check_man_page() {
  check_gzip "$1" "$2"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" >"$scratch/man.out" 2>"$scratch/man.err" ||
    fail "man -l $1 failed: $(cat "$scratch/man.err")"
  [[ ! -s $scratch/man.err ]] || fail "man -l $1 warns: $(cat "$scratch/man.err")"
  grep -Eq "^ +$3 +- " "$scratch/man.out" || fail "man -l $1 shows no NAME line for $3"
}
man1=$root/usr/share/man/man1
check_man_page "$man1/tolvane.1.gz" "$repo/roles/import/files/tolvane/tolvane.1" tolvane
check_man_page "$man1/ivlomerge.1.gz" "$repo/merge/ivlomerge.1" ivlomerge

for pkg in tolvane ivlomerge; do
  check_gzip "$root/usr/share/doc/$pkg/changelog.gz" "$repo/packaging/changelog"
  cmp "$root/usr/share/doc/$pkg/copyright" "$repo/packaging/$pkg.copyright" ||
    fail "$pkg's copyright is not packaging/$pkg.copyright"
done

completion=$root/usr/share/bash-completion/completions/tolvane
cmp "$completion" "$repo/roles/import/files/tolvane/tolvane.bash-completion" ||
  fail "the packaged completion is not tolvane.bash-completion"
# bash-completion loads the file named after the command; the file must then complete it.
registered=$(bash -c 'source "$1" && complete -p tolvane' _ "$completion") ||
  fail "sourcing $completion registers no completion for tolvane"
[[ $registered == *" -F _tolvane tolvane" ]] || fail "unexpected registration: $registered"

# 6. The packaged programs. Their headers are read into variables first: grep -q on a pipe
# would stop reading early and fail the pipeline under pipefail.
for pkg in tolvane ivlomerge; do
  program=$root/usr/bin/$pkg
  [[ $(file -b "$program") == *", stripped"* ]] || fail "$program is not stripped"
  dynamic=$(readelf -dW "$program")
  [[ $dynamic == *"Flags: NOW PIE"* ]] ||
    fail "$program is not a position-independent executable bound at start-up"
  segments=$(readelf -lW "$program")
  [[ $segments == *GNU_RELRO* ]] || fail "$program has no read-only relocations"
  symbols=$(readelf --dyn-syms -W "$program")
  [[ $symbols == *" __stack_chk_fail@"* ]] || fail "$program is built without the stack protector"
  # _FORTIFY_SOURCE shows as checked variants of the C library's calls; both programs print
  # with the printf family, which it always replaces.
  grep -Eq ' __[a-z]*printf_chk@' <<<"$symbols" || fail "$program is built without _FORTIFY_SOURCE"
done

# run_program EXPECTED_STATUS EXPECTED_STDOUT_FILE PROGRAM ARGS...: standard error stays empty.
run_program() {
  local status=0 expected_status=$1 expected_out=$2
  shift 2
  (cd "$scratch" && "$@") >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  expect_eq "$* exit status" "$expected_status" "$status"
  diff -u "$expected_out" "$scratch/out" || fail "$* standard output differs (above)"
  [[ ! -s $scratch/err ]] || fail "$* wrote to standard error: $(cat "$scratch/err")"
}
printf '%s\n' "Usage:" "  tolvane [OPTIONS] [path...]" "" "Application Options:" \
  "  -s, --scan-virus  Scan file for virus" "" "Help Options:" \
  "  -h, --help        Show this help message" "" "Arguments:" \
  "  path:             Paths of uploaded files" "" >"$scratch/tolvane_help"
run_program 1 "$scratch/tolvane_help" "$root/usr/bin/tolvane" --help
run_program 0 "$repo/tests/ivlomerge/usage.txt" "$root/usr/bin/ivlomerge" -h

echo "== both packages pass" >&2
