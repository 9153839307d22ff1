#!/usr/bin/env bash
# The deployment's Ansible files: ansible-lint (production profile) over the repository's
# playbooks and the import role, and Ansible's own syntax check of each playbook.
# Usage: lint.sh (from anywhere)
source "$(dirname "$0")/../lib/common.sh"
cd "$(dirname "$0")/../.."
for program in ansible-lint ansible-playbook; do
  command -v "$program" >/dev/null || skip "no $program (scripts/deps test installs it)"
done
export ANSIBLE_CONFIG=$PWD/ansible.cfg ANSIBLE_NOCOLOR=1 NO_COLOR=1
for playbook in deploy/ingest-server.yml deploy/clamd-scanner.yml tests/deploy/stage.yml; do
  ansible-playbook --syntax-check "$playbook" || fail "syntax check of $playbook"
done
ansible-lint --offline --profile production --strict || fail "ansible-lint"
echo "PASS: ansible-lint and syntax checks"
