#!/usr/bin/env bash
# Runs the table of settings cases in settings.yml through the import role's checks.
# Usage: settings.sh (from anywhere)
source "$(dirname "$0")/../lib/common.sh"
cd "$(dirname "$0")/../.."
command -v ansible-playbook >/dev/null || skip "no ansible-playbook (scripts/deps test installs it)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
HOME=$scratch ANSIBLE_LOCAL_TEMP=$scratch/tmp ANSIBLE_REMOTE_TMP=$scratch/remote-tmp ANSIBLE_CONFIG=$PWD/ansible.cfg ANSIBLE_NOCOLOR=1 \
  ansible-playbook -i localhost, -e ansible_python_interpreter=/usr/bin/python3 \
  tests/deploy/settings.yml >"$scratch/log" 2>&1 || {
  grep -E '^(fatal|failed):' "$scratch/log" | grep -v censored >&2
  fail "the role's checks of its settings"
}
echo "PASS: the role accepts sound settings and refuses unsafe ones"
