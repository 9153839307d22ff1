# shellcheck shell=bash
# What an operator sees of the uploads, in the booted container of full_deployment.sh (sourced
# from it once its failure table has run through clamd; uses its helpers): the role applied with
# metrics and an alert command, then a batch of a clean, an infected and a refused upload. The
# journal must hold one record per upload with fields journalctl selects by; the metrics file
# must pass promtool's lint (run here, on this machine) with the batch's counts added; the node
# exporter must serve it on loopback only; the status command must say what there is, for a
# person and as JSON; the alert command must have been given the infected and the refused
# upload's records. The role is applied without metrics again at the end.

phase "operations: the playbook with metrics and an alert command"
# The alert command keeps each record in the spool, which the filer's sandbox lets it write.
cat >"$share/alert-to-spool.sh" <<'SH'
#!/bin/sh
cat >>/var/spool/tolvane/alerts.jsonl
SH
chmod 0755 "$share/alert-to-spool.sh"
write_vars "$share/vars-operations.json" "$(all_users_json)" '' \
  '"import_metrics": true, "import_metrics_max_wait_seconds": 600, "import_alert_command": ["/share/alert-to-spool.sh"]'
playbook /share/vars-operations.json >"$scratch/operations-run.log" 2>&1 || {
  tail -40 "$scratch/operations-run.log" >&2
  fail "the playbook with metrics failed"
}
metrics=$rootfs/var/lib/tolvane-metrics/tolvane.prom
wait_until 20 [ -s "$metrics" ] || fail "the filer wrote no metrics file: $(ls -la "$rootfs/var/lib/tolvane-metrics" 2>&1)"
# metric_value FILE SERIES: the sample's value (the series as written, labels and all).
metric_value() { awk -v s="$2" '$1 == s { print $2 }' "$1"; }
declare -A before
for outcome in filed infected refused; do
  before[$outcome]=$(metric_value "$metrics" "tolvane_uploads_total{outcome=\"$outcome\"}")
done
before[unfiled]=$(metric_value "$metrics" tolvane_uploads_unfiled_total)

phase "operations: a batch of a clean, an infected and a refused upload"
since=$(inside date +%s.%N)
upload clean.mov ops-clean.mov
upload payload.bin ops-payload.bin
upload many.zip ops-many.zip
wait_until 30 [ -f "$storage/watchfolder/$T/ops-clean.mov" ] || fail "ops-clean.mov was not filed"
wait_until 30 compgen -G "$storage/quarantine/unfiled/*-ops-many.zip" >/dev/null ||
  fail "ops-many.zip was not moved to quarantine/unfiled"
wait_until 30 [ -f "$storage/quarantine/ops-payload.bin" ] || fail "ops-payload.bin was not quarantined"

# journal_field SELECTOR FIELD: FIELD of the filer's journal entries since the batch that match
# SELECTOR (FIELD=VALUE), one a line.
journal_field() {
  inside journalctl -u tolvane-filer.service --since "@$since" -o json --no-pager "$1" |
    python3 -c 'import json, sys
for line in sys.stdin:
    value = json.loads(line).get(sys.argv[1])
    if value is not None:
        print(value if isinstance(value, str) else bytes(value).decode("utf-8", "replace"))' "$2"
}
journal_entries_are() { [[ $(journal_field "$1" UPLOAD_PATH) == "$2" ]]; } # SELECTOR PATHS
wait_until 10 journal_entries_are OUTCOME=infected "$S/incoming/$T/ops-payload.bin" ||
  fail "journalctl OUTCOME=infected selects: $(journal_field OUTCOME=infected UPLOAD_PATH)"
expect_eq "the infected upload's signature" Import.Test.Signature.UNOFFICIAL \
  "$(journal_field OUTCOME=infected SIGNATURE)"
expect_eq "the infected upload's account" "$T" "$(journal_field OUTCOME=infected UPLOAD_USER)"
expect_eq "the infected upload's place" "$S/quarantine/ops-payload.bin" \
  "$(journal_field OUTCOME=infected UPLOAD_TARGET)"
expect_eq "what the filer did with it" quarantined "$(journal_field OUTCOME=infected ACTION)"
wait_until 10 journal_entries_are ACTION=unfiled "$S/incoming/$T/ops-many.zip" ||
  fail "journalctl ACTION=unfiled selects: $(journal_field ACTION=unfiled UPLOAD_PATH)"
expect_eq "the refused upload's outcome" refused "$(journal_field ACTION=unfiled OUTCOME)"
wait_until 10 journal_entries_are OUTCOME=filed "$S/incoming/$T/ops-clean.mov" ||
  fail "journalctl OUTCOME=filed selects: $(journal_field OUTCOME=filed UPLOAD_PATH)"
expect_eq "the filed upload's size" "$(stat -c %s "$share/clean.mov")" \
  "$(journal_field OUTCOME=filed UPLOAD_SIZE)"
expect_eq "the filed upload's attempt" 1 "$(journal_field OUTCOME=filed ATTEMPT)"
[[ $(journal_field OUTCOME=filed WAITED_SECONDS) =~ ^[0-9]+\.[0-9]+$ ]] ||
  fail "no time waited in the filed upload's record: $(journal_field OUTCOME=filed WAITED_SECONDS)"

phase "operations: the metrics file and the node exporter"
# counted_on OUTCOME N: the file's count of OUTCOME is N more than before the batch.
counted_on() {
  [[ $(metric_value "$metrics" "tolvane_uploads_total{outcome=\"$1\"}") == $((before[$1] + $2)) ]]
}
wait_until 20 counted_on refused 1 || fail "the metrics file did not count the batch: $(grep uploads_total "$metrics")"
for outcome in filed infected; do
  counted_on "$outcome" 1 || fail "the metrics file counts $(metric_value "$metrics" "tolvane_uploads_total{outcome=\"$outcome\"}") $outcome, before the batch ${before[$outcome]}"
done
expect_eq "uploads unfiled, counted" $((before[unfiled] + 1)) "$(metric_value "$metrics" tolvane_uploads_unfiled_total)"
expect_eq "clamd, in the metrics" 1 "$(metric_value "$metrics" 'tolvane_scanner_up{scanner="/run/clamav/clamd.ctl"}')"
expect_eq "the metrics file's mode and owner" "-rw-r--r-- ftpupload" \
  "$(inside stat -c '%A %U' /var/lib/tolvane-metrics/tolvane.prom)"
lint=$(promtool check metrics <"$metrics" 2>&1) || fail "promtool check metrics: $lint"
expect_eq "promtool's remarks on the metrics file" "" "$lint"
inside systemctl is-active --quiet prometheus-node-exporter.service || fail "the node exporter is not running"
served() { inside curl --silent --fail --max-time 5 http://127.0.0.1:9100/metrics; }
serves_batch() { grep -qxF "tolvane_uploads_total{outcome=\"refused\"} $((before[refused] + 1))" <<<"$(served)"; }
wait_until 10 serves_batch || fail "the node exporter does not serve the filer's metrics: $(served | grep -E '^(tolvane_uploads_total|node_textfile)' )"
expect_eq "the node exporter's textfile errors" "node_textfile_scrape_error 0" "$(served | grep '^node_textfile_scrape_error')"
# listening_on PORT: the addresses the container's TCP sockets listen on at PORT, from the
# kernel's tables, one a line.
listening_on() {
  inside python3 -c 'import socket, sys
for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
    for line in list(open(table))[1:]:
        local, state = line.split()[1], line.split()[3]
        address, port = local.split(":")
        if state == "0A" and int(port, 16) == int(sys.argv[1]):
            raw = bytes.fromhex(address)
            raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
            print(socket.inet_ntop(family, raw))' "$1"
}
# The node exporter's: loopback's alone.
expect_eq "where the node exporter listens" 127.0.0.1 "$(listening_on 9100)"

phase "operations: the status command"
status=$(inside /usr/local/sbin/tolvane-status) || fail "tolvane-status failed: $status"
grep -qxF "waiting: 0 uploads" <<<"$status" || fail "tolvane-status: $status"
grep -qxF "scanner /run/clamav/clamd.ctl: up" <<<"$status" || fail "tolvane-status: $status"
grep -qE '^last filed: [0-9/]+ [0-9:]+ \([0-9]+ s ago\)$' <<<"$status" || fail "tolvane-status: $status"
grep -qE '^quarantine: [0-9]+ files, [0-9]+ bytes \([0-9]+ unfiled\)$' <<<"$status" || fail "tolvane-status: $status"
echo "$status" | sed 's/^/  status: /' >&2
json=$(inside /usr/local/sbin/tolvane-status --json) || fail "tolvane-status --json failed"
expect_eq "tolvane-status --json: waiting, the scanner, the unfiled in the quarantine" \
  "0 True $(find "$storage/quarantine/unfiled" -type f | wc -l)" \
  "$(python3 -c 'import json, sys
r = json.loads(sys.argv[1])
print(r["waiting"]["total"], r["scanners"][0]["up"], r["quarantine"]["unfiled"])' "$json")"

phase "operations: the alert command's records"
alerts=$rootfs/var/spool/tolvane/alerts.jsonl
alerted() { [[ $(wc -l <"$alerts" 2>/dev/null) == 2 ]]; }
wait_until 20 alerted || fail "the alert command did not get two records: $(cat "$alerts" 2>&1)"
expect_eq "the alerts' uploads" "infected quarantined $S/incoming/$T/ops-payload.bin
refused unfiled $S/incoming/$T/ops-many.zip" "$(python3 -c 'import json, sys
for line in sorted(open(sys.argv[1]), key=lambda l: json.loads(l)["path"]):
    r = json.loads(line)
    print(r["outcome"], r["action"], r["path"])' "$alerts" | sort)"
rm "$alerts"

phase "operations: the playbook without metrics again"
playbook /share/vars.json >"$scratch/operations-off.log" 2>&1 || {
  tail -40 "$scratch/operations-off.log" >&2
  fail "the playbook without metrics failed"
}
