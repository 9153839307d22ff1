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
# The role's metadata names Debian 13 (trixie), which the schema of an ansible-lint older than
# Debian 13's does not know, and a file that fails its schema is not linted further: such a
# linter lints everything else, and the metadata is linted where Debian 13's runs.
exclude=()
python=$(sed -n '1s/^#! *//p' "$(command -v ansible-lint)")
schema=$(${python:-python3} -c 'import ansiblelint, os; print(os.path.dirname(ansiblelint.__file__))' \
  2>/dev/null || true)/schemas/meta.json
if [[ -s $schema ]] && ! grep -q '"trixie"' "$schema"; then
  echo "NOTE: this ansible-lint's schema knows no trixie: roles/import/meta/main.yml left out" >&2
  exclude=(--exclude roles/import/meta/main.yml)
fi
ansible-lint --offline --profile production --strict "${exclude[@]}" || fail "ansible-lint"
echo "PASS: ansible-lint and syntax checks"
