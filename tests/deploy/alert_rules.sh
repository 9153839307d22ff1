#!/usr/bin/env bash
# The alerting rules shipped with the role, with Prometheus's own promtool: the file's syntax
# and expressions (check rules), and each alert against series that fire it and ones that do
# not (test rules, alerts_test.yml).
# Usage: alert_rules.sh (from anywhere)
source "$(dirname "$0")/../lib/common.sh"
command -v promtool >/dev/null || skip "no promtool (Debian package prometheus)"
cd "$(dirname "$0")"
promtool check rules ../../roles/import/files/tolvane-alerts.yml || fail "promtool check rules"
promtool test rules alerts_test.yml || fail "promtool test rules"
echo "PASS: alerting rules"
