#!/usr/bin/env bash
# tolvane-filer running the real tolvane on its built-in storage tree (filer_test.py's
# RealTolvaneTest): in a private mount namespace with a tmpfs over /home, and a signature folder
# of the test's own bound over /var/lib/clamav, so the machine's own are never touched.
# Usage: filer_records.sh TOLVANE XATTR_FULL (the launcher built from tests/lib/refuse_calls.c that refuses setting extended attributes)
source "$(dirname "$0")/../lib/common.sh"
[[ -x /usr/bin/clamscan ]] || skip "no /usr/bin/clamscan (Debian package clamav)"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
tolvane=$(realpath "$1")
xattr_full=$(realpath "$2")
mkdir -p /home/signatures
mount --bind /home/signatures /var/lib/clamav || fail "cannot bind a signature folder"
FILER_TEST_TOLVANE=$tolvane FILER_TEST_XATTR_FULL=$xattr_full FILER_TEST_PRIVATE_HOME=1 python3 "$(dirname "$0")/filer_test.py"
