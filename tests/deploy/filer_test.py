#!/usr/bin/python3
"""tolvane-filer on its own: how it reads tolvane's outcome, and what it does with each, on a
storage tree in a scratch folder. A stand-in for tolvane, written by the test, acts and
answers as tolvane's man page says tolvane does for the case named in the upload's first line
(see FAKE_TOLVANE); the filer runs it exactly as it runs tolvane. RealTolvaneTest runs the real
tolvane (FILER_TEST_TOLVANE) on its built-in storage tree instead, inside the private namespace
filer_records.sh makes.
  FILER_TEST_TOLVANE=build/bin/tolvane filer_test.py
  filer_records.sh build/bin/tolvane"""

import fcntl
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FILER = os.path.join(HERE, "..", "..", "roles", "import", "files", "tolvane-filer")


def load_filer():
    sys.dont_write_bytecode = True  # nothing is written beside the role's files
    loader = importlib.machinery.SourceFileLoader("tolvane_filer", FILER)
    spec = importlib.util.spec_from_loader("tolvane_filer", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


filer = load_filer()

STORAGE = "/home/ftp/storage"
UPLOAD = STORAGE + "/incoming/alice/Été (1)+.txt"


def real_tolvane():
    """The built tolvane (FILER_TEST_TOLVANE), which decides what a clamd setting says; the
    test cannot run without it."""
    path = os.environ.get("FILER_TEST_TOLVANE", "")
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("FILER_TEST_TOLVANE names no built tolvane: %r" % path)
    return path


def record_bytes(path, outcome, **fields):
    """A record in tolvane's form: \\udcNN escapes of bytes that are not UTF-8 included."""
    record = {"version": 1, "path": path, "outcome": outcome, "target": None, "signature": None,
              "message": "m", "phase": "move", "size": 1, "claim_seconds": 0.0,
              "scan_seconds": 0.0, "move_seconds": 0.0}
    record.update(fields)
    return (json.dumps(record) + "\n").encode("ascii")


class OutcomeTest(unittest.TestCase):
    """How the filer reads tolvane's outcome record; the real tolvane's records are in
    RealTolvaneTest."""

    def test_records(self):
        latin1 = os.fsdecode(b"/home/ftp/storage/incoming/alice/caf\xe9.txt")
        trap = UPLOAD + "\nexit status 1"
        cases = [
            # what tolvane wrote, exit status, path asked about, expected (kind, detail, reason)
            (record_bytes(UPLOAD, "filed", message="moved"), 0, UPLOAD,
             (filer.FILED, None, "moved")),
            (record_bytes(UPLOAD, "infected", signature="Sig (a) b", message="found"), 1, UPLOAD,
             (filer.INFECTED, "Sig (a) b", "found")),
            (record_bytes(UPLOAD, "infected", message="exit status 1"), 1, UPLOAD,
             (filer.INFECTED, None, "exit status 1")),
            (record_bytes(UPLOAD, "clash", target=STORAGE + "/watchfolder/alice"), 1, UPLOAD,
             (filer.CLASH, STORAGE + "/watchfolder/alice", "m")),
            (record_bytes(UPLOAD, "refused"), 1, UPLOAD, (filer.REFUSED, None, "m")),
            (record_bytes(UPLOAD, "gone"), 1, UPLOAD, (filer.GONE, None, "m")),
            # The record counts whatever the message and the status say.
            (record_bytes(trap, "refused", message="refused: " + trap), 1, trap,
             (filer.REFUSED, None, "refused: " + trap)),
            (record_bytes(UPLOAD, "failed", message="exit status 1"), 1, UPLOAD,
             (filer.FAILED, None, "exit status 1")),
            # A name that is not UTF-8 is the same name once read back.
            (b'{"version":1,"path":"/home/ftp/storage/incoming/alice/caf\\udce9.txt",'
             b'"outcome":"filed","message":"ok"}\n', 0, latin1, (filer.FILED, None, "ok")),
            # A line that is no record is passed over.
            (b"garbage\n" + record_bytes(UPLOAD, "gone"), 1, UPLOAD, (filer.GONE, None, "m")),
        ]
        no_record = (filer.FAILED, None, "tolvane wrote no outcome record (exit status 1)")
        cases += [
            (record_bytes(UPLOAD + "x", "filed"), 1, UPLOAD, no_record),
            (record_bytes(UPLOAD, "filed", version=2), 1, UPLOAD, no_record),
            (record_bytes(UPLOAD, "quarantined"), 1, UPLOAD, no_record),
            (record_bytes(UPLOAD, "filed")[:-20], 1, UPLOAD, no_record),
            (b"", 1, UPLOAD, no_record),
            (b"", -9, UPLOAD, (filer.FAILED, None, "tolvane was ended by signal 9")),
        ]
        for written, status, path, expected in cases:
            with self.subTest(written=written, status=status):
                self.assertEqual(filer.outcome(filer.read_record(written, path), status), expected)

    def test_clamd_settings_as_tolvane_reads_them(self):
        tolvane = real_tolvane()
        accepted = [
            ("/run/clamav/clamd.ctl", [("/run/clamav/clamd.ctl", "/run/clamav/clamd.ctl", None,
                                        None)]),
            ("tcp:192.0.2.7:3310,tcp:[2001:db8::7]:65535,tcp:scanner.example.net:1",
             [("tcp:192.0.2.7:3310", None, "192.0.2.7", 3310),
              ("tcp:[2001:db8::7]:65535", None, "2001:db8::7", 65535),
              ("tcp:scanner.example.net:1", None, "scanner.example.net", 1)]),
        ]
        for setting, places in accepted:
            with self.subTest(setting=setting):
                self.assertEqual(filer.clamd_places(tolvane, setting), places)
        for setting, why in [
                ("run/clamd.ctl", "neither a socket's absolute path nor tcp:HOST:PORT"),
                ("tcp:192.0.2.7:0", "not a port from 1 to 65535"),
                ("tcp:[2001:db8::g]:3310", "not an IPv6 address"),
                ("tcp:192.0.2.7:3310,", "not tcp:HOST:PORT"),
                ("tcp:2001:db8::7:3310", "an IPv6 address goes in brackets"),
                ("", "neither a socket's absolute path")]:
            with self.subTest(setting=setting):
                self.assertRaisesRegex(ValueError, "^" + re.escape(why), filer.clamd_places,
                                       tolvane, setting)
                self.assertRegex(filer.clamd_unreachable(tolvane, setting),
                                 "^TOLVANE_CLAMD: " + re.escape(why))

    def test_durations(self):
        for seconds, text in [(0, "0 s"), (59, "59 s"), (60, "1 min"), (3599, "59 min"),
                              (3600, "1 h 0 min"), (7380, "2 h 3 min"), (90000, "1 d 1 h")]:
            with self.subTest(seconds=seconds):
                self.assertEqual(filer.duration(seconds), text)


# What the stand-in for tolvane does, by the upload's first line. It acts on the file as tolvane
# would, logs its line and writes its outcome record as tolvane(1) describes them; a check of the
# clamd setting (TOLVANE_CHECK) is the real tolvane's.
FAKE_TOLVANE = r'''#!/usr/bin/python3
import json, os, sys, time
if os.environ.get("TOLVANE_CHECK"):
    os.execv(os.environ["REAL_TOLVANE"], ["tolvane"])
path = sys.argv[-1]
storage = os.environ["FAKE_STORAGE"]
with open(path) as f:
    case = f.readline().strip()
def say(message, status, outcome, phase, target=None, signature=None):
    sys.stderr.write("%s %s\n" % (time.strftime("%Y/%m/%d %H:%M:%S"), message))
    record = {"version": 1, "path": path, "outcome": outcome, "target": target,
              "signature": signature, "message": message, "phase": phase, "size": 0,
              "claim_seconds": 0.001, "scan_seconds": 0.002, "move_seconds": 0.003}
    os.write(int(os.environ["TOLVANE_RECORD_FD"]), (json.dumps(record) + "\n").encode())
    sys.exit(status)
target = path.replace(storage + "/incoming/", storage + "/watchfolder/", 1)
quarantined = os.path.join(storage, "quarantine", os.path.basename(path))
if case == "file":
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.rename(path, target)
    say("%s moved to %s" % (path, target), 0, "filed", "move", target)
if case == "hard link":
    say("file has more than one hard link: " + path, 1, "refused", "claim")
if case == "too large":
    say("file too large to scan: " + path, 1, "refused", "claim")
if case == "gone":
    os.unlink(path)
    say("file removed while being processed: " + path, 1, "gone", "move")
if case == "clash":
    say("mkdir %s: not a directory" % os.path.dirname(target), 1, "clash", "move",
        os.path.dirname(target))
if case == "infected":
    os.rename(path, quarantined)
    say("exit status 1", 1, "infected", "scan", os.path.dirname(quarantined))
clamd = os.environ.get("TOLVANE_CLAMD", "")
if case.startswith("clamd"):
    # Through clamd: it must be there, or the run fails as tolvane's does.
    import socket
    try:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(clamd)
    except OSError as err:
        say("clamd %s: %s" % (clamd, err.strerror.lower()), 1, "failed", "scan")
    done = os.path.join(storage, "clamd-" + os.path.basename(path))
    if case == "clamd stops" and not os.path.exists(done):
        # clamd goes while it scans this upload: the first run fails on it.
        open(done, "w").close()
        os.unlink(clamd)
        say("clamd %s: connection closed before a reply" % clamd, 1, "failed", "scan")
    if case == "clamd closes":
        say("clamd %s: connection closed before a reply" % clamd, 1, "failed", "scan")
    if case == "clamd infected":
        os.rename(path, quarantined)
        say("infected (Import.Test.Signature.UNOFFICIAL): " + path, 1, "infected", "scan",
            quarantined, "Import.Test.Signature.UNOFFICIAL")
    if case == "clamd limit":
        say("scan limit exceeded (MaxFiles): " + path, 1, "refused", "scan")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.rename(path, target)
    say("%s moved to %s" % (path, target), 0, "filed", "move", target)
say("exit status 2", 1, "failed", "scan")
'''


class FilerRunTest(unittest.TestCase):
    """One run of the filer, as its unit runs it, on a scratch storage tree."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        root = self.scratch.name
        self.storage = os.path.join(root, "storage")
        self.spool = os.path.join(root, "spool")
        for folder in ("incoming/alice", "incoming/bob", "watchfolder", "quarantine", "staging"):
            os.makedirs(os.path.join(self.storage, folder))
        for folder in ("new", "queue"):
            os.makedirs(os.path.join(self.spool, folder))
        os.makedirs(os.path.join(root, "db"))
        with open(os.path.join(root, "db", "test.hdb"), "w") as f:
            f.write("0123456789abcdef0123456789abcdef:1:Test\n")
        self.tolvane = os.path.join(root, "tolvane")
        with open(self.tolvane, "w") as f:
            f.write(FAKE_TOLVANE)
        os.chmod(self.tolvane, 0o755)
        self.state = os.path.join(root, "state.json")
        self.entries = 0

    def tearDown(self):
        self.scratch.cleanup()

    def incoming(self, relative):
        return os.path.join(self.storage, "incoming", relative)

    def upload(self, relative, case, queued=True):
        path = self.incoming(relative)
        with open(path, "w") as f:
            f.write(case + "\n")
        if queued:
            self.entries += 1
            with open(os.path.join(self.spool, "queue", "e%d.complete" % self.entries), "wb") as f:
                f.write(os.fsencode(path))
        return path

    def filer_command(self, *extra):
        return [sys.executable, FILER, "--tolvane=" + self.tolvane, "--scan",
                "--storage=" + self.storage, "--spool=" + self.spool, "--state=" + self.state,
                "--database=" + os.path.join(self.scratch.name, "db"), "--jobs=2", "--settle=0",
                "--retry=300", "--attempts=3", "--temporary=.*", "--temporary=*.part"] + list(extra)

    def run_filer(self, *extra, clamd=None):
        """The filer's journal lines, and its log."""
        env = dict(os.environ, FAKE_STORAGE=self.storage, REAL_TOLVANE=real_tolvane())
        env.pop("TOLVANE_CLAMD", None)
        if clamd:
            env["TOLVANE_CLAMD"] = clamd
        done = subprocess.run(self.filer_command(*extra), env=env, capture_output=True,
                              text=True, timeout=60, check=True)
        return done.stdout.splitlines(), done.stderr

    def files(self, folder):
        found = []
        for top, _, names in os.walk(os.path.join(self.storage, folder)):
            found += [os.path.relpath(os.path.join(top, n), self.storage) for n in names]
        return sorted(found)

    def test_journal_record_per_upload(self):
        """Each upload's end is one journal entry with fields of its own, sent through the
        journal's Python binding (a stand-in here that keeps what it is given) when standard
        output goes to the journal."""
        binding = os.path.join(self.scratch.name, "binding", "systemd")
        os.makedirs(binding)
        with open(os.path.join(binding, "__init__.py"), "w"):
            pass
        sent = os.path.join(self.scratch.name, "sent.jsonl")
        with open(os.path.join(binding, "journal.py"), "w") as f:
            f.write("import json\n"
                    "def send(MESSAGE, **fields):\n"
                    "    fields = {k: v.decode('utf-8', 'surrogateescape') if isinstance(v, bytes)"
                    " else v for k, v in fields.items()}\n"
                    "    with open(%r, 'a', errors='surrogateescape') as f:\n"
                    "        f.write(json.dumps(dict(fields, MESSAGE=MESSAGE)) + '\\n')\n" % sent)
        filed = self.upload("alice/ok.txt", "file")
        infected = self.upload("alice/bad.bin", "infected")
        linked = self.upload("bob/linked.bin", "hard link")
        failing = self.upload(os.fsdecode(b"bob/caf\xe9.bin"), "fails")
        journal_file = os.path.join(self.scratch.name, "journal")
        with open(journal_file, "w") as out:
            st = os.fstat(out.fileno())
            env = dict(os.environ, FAKE_STORAGE=self.storage, REAL_TOLVANE=real_tolvane(),
                       PYTHONPATH=os.path.dirname(binding),
                       JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
            subprocess.run(self.filer_command("--account=alice:alice", "--account=bob:bob",
                                              "--account=bob:robert"),
                           env=env, stdout=out, stderr=subprocess.DEVNULL, timeout=60, check=True)
        with open(sent, errors="surrogateescape") as f:
            entries = {e["UPLOAD_PATH"]: e for e in map(json.loads, f)}
        with open(journal_file) as f:
            lines = f.read()
        expected = {
            filed: {"OUTCOME": "filed", "ACTION": "filed", "UPLOAD_USER": "alice", "PRIORITY": "6",
                    "UPLOAD_TARGET": self.storage + "/watchfolder/alice/ok.txt"},
            infected: {"OUTCOME": "infected", "ACTION": "quarantined", "UPLOAD_USER": "alice",
                       "PRIORITY": "3", "UPLOAD_TARGET": self.storage + "/quarantine"},
            linked: {"OUTCOME": "refused", "ACTION": "unfiled", "UPLOAD_USER": "bob,robert",
                     "PRIORITY": "3"},
            failing: {"OUTCOME": "failed", "ACTION": "retried", "UPLOAD_USER": "bob,robert",
                      "ATTEMPT": "1", "PRIORITY": "3"},
        }
        self.assertEqual(sorted(entries), sorted(expected))
        for path, fields in expected.items():
            with self.subTest(path=path):
                entry = entries[path]
                self.assertEqual({k: entry.get(k) for k in fields}, fields)
                self.assertEqual(entry["SYSLOG_IDENTIFIER"], "tolvane-filer")
                self.assertEqual(entry["UPLOAD_SIZE"], "0")  # the stand-in's records say 0
                self.assertGreaterEqual(float(entry["WAITED_SECONDS"]), 0)
                # Sent once, not also as a plain line.
                self.assertNotIn(filer.shown(path), lines.replace(entry["MESSAGE"], ""))
        self.assertTrue(entries[linked]["UPLOAD_TARGET"].startswith(
            self.storage + "/quarantine/unfiled/"))

    def test_metrics_file(self):
        """The metrics file after a batch of a clean, an infected, a refused and a failing
        upload: what promtool accepts, with the counts of that batch, kept and added to by the
        next run; written whole, under a temporary name first."""
        promtool = shutil.which("promtool")
        if not promtool:
            self.fail_or_skip("no promtool (Debian package prometheus)")
        metrics_dir = os.path.join(self.scratch.name, "textfile")
        os.makedirs(metrics_dir)
        metrics = os.path.join(metrics_dir, "tolvane.prom")
        self.upload("alice/ok.txt", "file")
        self.upload("alice/bad.bin", "infected")
        self.upload("bob/linked.bin", "hard link")
        self.upload("bob/flaky.bin", "fails")
        self.upload("bob/big.iso.part", "file", queued=False)  # waits under a temporary name
        before = time.time()
        self.run_filer("--metrics=" + metrics, "--max-wait=900")
        self.assertEqual(os.listdir(metrics_dir), ["tolvane.prom"])
        with open(metrics) as f:
            text = f.read()
        lint = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                              text=True, check=False)
        self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""), text)
        values = self.samples(text)
        expected = {
            'tolvane_uploads_total{outcome="filed"}': 1,
            'tolvane_uploads_total{outcome="infected"}': 1,
            'tolvane_uploads_total{outcome="refused"}': 1,
            'tolvane_uploads_total{outcome="failed"}': 1,
            'tolvane_uploads_total{outcome="gone"}': 0,
            'tolvane_uploads_total{outcome="clash"}': 0,
            "tolvane_uploads_unfiled_total": 1,
            "tolvane_filed_bytes_total": 0,  # the stand-in's records say 0
            'tolvane_uploads_waiting{reason="failing"}': 1,
            'tolvane_uploads_waiting{reason="temporary"}': 1,
            'tolvane_uploads_waiting{reason="new"}': 0,
            'tolvane_uploads_waiting{reason="held"}': 0,
            "tolvane_quarantine_files": 2,  # the infected one, and the refused one unfiled
            "tolvane_max_waiting_seconds": 900,
            'tolvane_scanner_up{scanner="clamscan"}': 1,
            "tolvane_scan_duration_seconds_count": 3,  # the stand-in scanned three
            'tolvane_scan_duration_seconds_bucket{le="0.05"}': 3,
        }
        self.assertEqual({k: values.get(k) for k in expected}, expected)
        for name in ("tolvane_last_filed_timestamp_seconds",
                     "tolvane_filer_last_run_timestamp_seconds"):
            self.assertGreaterEqual(values[name], int(before))
        self.assertLess(values["tolvane_oldest_waiting_upload_timestamp_seconds"], before + 1)
        # The next run counts on from there.
        self.upload("alice/again.txt", "file")
        self.run_filer("--metrics=" + metrics)
        with open(metrics) as f:
            values = self.samples(f.read())
        self.assertEqual(values['tolvane_uploads_total{outcome="filed"}'], 2)
        self.assertEqual(values["tolvane_uploads_unfiled_total"], 1)

    @staticmethod
    def samples(text):
        return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
                for line in text.splitlines() if line and not line.startswith("#")}

    def fail_or_skip(self, why):
        if os.environ.get("CI") == "true":
            self.fail(why + " (under CI every test must run)")
        self.skipTest(why)

    def alert_command(self, script):
        path = os.path.join(self.scratch.name, "alert")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return path

    def test_alert_command_gets_each_record(self):
        got = os.path.join(self.scratch.name, "got")
        command = self.alert_command('cat >> "$1"\n')
        infected = self.upload("alice/bad.bin", "infected")
        linked = self.upload("bob/linked.bin", "hard link")
        self.upload("alice/ok.txt", "file")
        journal, _ = self.run_filer("--alert=" + command, "--alert=" + got)
        with open(got) as f:
            records = sorted(map(json.loads, f), key=lambda r: r["path"])
        self.assertEqual([(r["path"], r["outcome"], r["action"]) for r in records],
                         [(infected, "infected", "quarantined"), (linked, "refused", "unfiled")])
        self.assertEqual(records[0]["target"], self.storage + "/quarantine")
        self.assertTrue(records[1]["target"].startswith(self.storage + "/quarantine/unfiled/"))
        self.assertEqual([line for line in journal if "alert command" in line], [])

    def test_alert_command_failing_or_hanging_delays_no_filing(self):
        """A command that fails and one that hangs (with a child of its own): each try is said
        in the journal, the hanging one is killed with its child after --alert-timeout, and the
        upload queued after the infected one is filed while the alert is still being tried."""
        child_pid = os.path.join(self.scratch.name, "child")
        cases = [
            ('echo "no mail server" >&2; exit 3\n', r"exit status 3: no mail server", False),
            ('sleep 300 & echo $! > "%s"; wait\n' % child_pid,
             r"still running after 1 s, killed", True),
        ]
        for script, why, hangs in cases:
            with self.subTest(script=script):
                command = self.alert_command(script)
                infected = self.upload("alice/bad.bin", "infected")
                filed = self.upload("alice/ok%d.txt" % self.entries, "file")
                start = time.monotonic()
                journal, _ = self.run_filer("--alert=" + command, "--alert-timeout=1",
                                            "--alert-tries=2", "--jobs=1")
                failures = [i for i, line in enumerate(journal) if line.startswith(
                    "<3>alert command %s failed for %s" % (command, infected))]
                self.assertEqual(len(failures), 2, journal)
                self.assertRegex(journal[failures[0]], r"\(try 1 of 2\): %s; tried again in 5 s$"
                                 % why)
                self.assertRegex(journal[failures[1]], r"\(try 2 of 2\): %s; given up$" % why)
                was_filed = journal.index("<6>filed: %s moved to %s/watchfolder/alice/%s" % (
                    filed, self.storage, os.path.basename(filed)))
                if hangs:
                    self.assertLess(was_filed, failures[0])
                self.assertLess(time.monotonic() - start, 30)
        with open(child_pid) as f:
            pid = int(f.read())
        try:  # gone, or a zombie left to a parent that does not reap (a container's init)
            with open("/proc/%d/stat" % pid) as f:
                self.assertEqual(f.read().rsplit(")", 1)[1].split()[0], "Z")
        except FileNotFoundError:
            pass

    def test_status_for_a_person_and_as_json(self):
        flaky = self.upload("bob/flaky.bin", "fails")
        self.upload("alice/bad.bin", "infected")
        self.upload("alice/ok.txt", "file")
        self.upload("bob/big.iso.part", "file", queued=False)
        self.run_filer()
        with open(self.state, "rb") as f:
            state = f.read()
        env = dict(os.environ, REAL_TOLVANE=real_tolvane())
        done = subprocess.run(self.filer_command("--status", "--json"), env=env,
                              capture_output=True, text=True, timeout=60, check=True)
        report = json.loads(done.stdout)
        self.assertEqual(report["waiting"]["total"], 2)
        self.assertEqual(report["waiting"]["by_reason"],
                         {"failing": 1, "temporary": 1, "held": 0, "new": 0})
        self.assertEqual([(e["path"], e["attempts"], e["reason"]) for e in report["failing"]],
                         [(flaky, 1, "exit status 2")])
        self.assertEqual(report["scanners"], [{"scanner": "clamscan", "up": True, "reason": None}])
        self.assertEqual(report["quarantine"], {"files": 1, "bytes": 9, "unfiled": 0})
        self.assertGreater(report["last_filed"], time.time() - 60)
        self.assertEqual(report["uploads_total"]["infected"], 1)
        done = subprocess.run(self.filer_command("--status"), env=env, capture_output=True,
                              text=True, timeout=60, check=True)
        self.assertRegex(done.stdout, r"^waiting: 2 uploads \(1 failing, 1 temporary\)\n"
                         r"oldest: \S+, waiting \d+ s\n"
                         r"scanner clamscan: up\n"
                         r"last filed: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \(\d+ s ago\)\n"
                         r"quarantine: 1 file, 9 bytes \(0 unfiled\)\n"
                         r"failing:\n  %s: exit status 2 \(1 attempt\)\n$" % re.escape(flaky))
        with open(self.state, "rb") as f:
            self.assertEqual(f.read(), state)  # it changed nothing
        self.assertEqual(self.files("incoming"), ["incoming/bob/big.iso.part",
                                                  "incoming/bob/flaky.bin"])

    def test_refused_for_good_is_quarantined_at_once(self):
        path = self.upload("alice/linked.bin", "hard link")
        journal, _ = self.run_filer()
        unfiled = self.files("quarantine/unfiled")
        self.assertEqual(len(unfiled), 1, journal)
        self.assertTrue(unfiled[0].endswith("-linked.bin"))
        self.assertEqual(self.files("incoming"), [])
        self.assertIn("<3>refused for good, moved to the quarantine: %s to %s/%s: file has more "
                      "than one hard link: %s" % (path, self.storage, unfiled[0], path), journal)

    def test_failed_for_now_is_retried(self):
        path = self.upload("alice/flaky.bin", "fails")
        journal, _ = self.run_filer()
        self.assertEqual(self.files("incoming"), ["incoming/alice/flaky.bin"])
        self.assertIn("<3>not filed: %s: exit status 2 (attempt 1 of 3, retried in 300 s); 1 "
                      "upload waiting in %s/incoming (1 failing)" % (path, self.storage), journal)

    def test_removed_by_its_uploader_is_gone(self):
        path = self.upload("alice/deleted.bin", "gone")
        journal, _ = self.run_filer()
        self.assertIn("<5>gone, not filed: %s: its uploader removed or renamed it while it was "
                      "being filed" % path, journal)
        self.assertEqual([line for line in journal if line.startswith(("<3>", "<4>"))], [])

    def test_file_where_a_folder_must_be_is_a_clash(self):
        os.makedirs(self.incoming("alice/Ete"))
        path = self.upload("alice/Ete/inner.txt", "clash")
        journal, _ = self.run_filer()
        self.assertIn("<3>not filed: %s: name clash: %s/watchfolder/alice/Ete is a file, where "
                      "this upload needs a folder of that name; rename or remove that file to "
                      "file it (attempt 1 of 3, retried in 300 s); 1 upload waiting in "
                      "%s/incoming (1 failing)" % (path, self.storage, self.storage), journal)

    def test_quota_count_removed_once_an_upload_left_its_folder(self):
        for folder in ("alice", "bob"):
            with open(self.incoming(folder + "/.ftpquota"), "w") as f:
                f.write("1 5\n")
        self.upload("alice/report.txt", "file")
        journal, _ = self.run_filer()
        self.assertIn("watchfolder/alice/report.txt", self.files("watchfolder"))
        # bob's count stays: nothing left his folder. A count is no upload of its own.
        self.assertEqual(self.files("incoming"), ["incoming/bob/.ftpquota"])
        self.assertEqual([line for line in journal if "ftpquota" in line], [])

    def test_clamav_lock_files_removed_from_the_quarantine(self):
        lock = os.path.join(self.storage, "quarantine", ".clamav-quarantine-lock.ab12")
        kept = os.path.join(self.storage, "quarantine", "found.bin")
        for path in (lock, kept):
            with open(path, "w"):
                pass
        journal, _ = self.run_filer()
        self.assertEqual(self.files("quarantine"), ["quarantine/found.bin"])
        self.assertIn("<6>removed ClamAV's leftover lock file " + lock, journal)

    def test_waiting_named_with_its_age_once_stale(self):
        temporary = self.upload("alice/big.iso.part", "file", queued=False)
        unfinished = self.upload("bob/.pureftpd-upload.5f3a.bin", "file", queued=False)
        fresh = self.upload("bob/fresh.part", "file", queued=False)
        # The first two are older than the setting; the age counts from the last change.
        while time.time() - max(os.stat(p).st_ctime for p in (temporary, unfinished)) < 2.2:
            time.sleep(0.1)
        os.utime(fresh)
        journal, _ = self.run_filer("--stale=2")
        named = sorted(line for line in journal if line.startswith("<4>"))
        self.assertEqual(len(named), 2, journal)
        self.assertRegex(named[0], r"^<4>unfinished upload, unchanged for [23] s: %s: pure-ftpd "
                         r"was writing it when its session was cut off" % re.escape(unfinished))
        self.assertRegex(named[1], r"^<4>waiting under a temporary name for [23] s, not filed: "
                         r"%s: filed once its uploader renames it$" % re.escape(temporary))
        self.assertEqual(len(self.files("incoming")), 3)  # none of them filed
        # Named once an hour, not at every run.
        journal, _ = self.run_filer("--stale=2")
        self.assertEqual([line for line in journal if temporary in line or unfinished in line], [])

    def test_unfinished_upload_never_filed_whatever_the_patterns(self):
        path = self.upload("alice/.pureftpd-upload.77.x", "file", queued=True)
        done = subprocess.run(
            [sys.executable, FILER, "--tolvane=" + self.tolvane, "--storage=" + self.storage,
             "--spool=" + self.spool, "--state=" + self.state, "--database=/nonexistent",
             "--settle=0"],
            env=dict(os.environ, FAKE_STORAGE=self.storage, REAL_TOLVANE=real_tolvane()),
            capture_output=True, text=True, timeout=60, check=True)
        self.assertEqual(self.files("incoming"), ["incoming/alice/.pureftpd-upload.77.x"],
                         done.stdout)
        self.assertTrue(os.path.exists(path))

    # --- through clamd ----------------------------------------------------------------------
    def listen(self, path):
        """A Unix socket listening at PATH, as clamd's (or systemd's for it) does."""
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)
        server.listen(16)
        self.addCleanup(server.close)
        return server

    def start_filer(self, clamd, *extra):
        """The filer in the background, its journal lines read as they come."""
        env = dict(os.environ, FAKE_STORAGE=self.storage, TOLVANE_CLAMD=clamd,
                   REAL_TOLVANE=real_tolvane())
        process = subprocess.Popen(self.filer_command("--database-poll=0.1", *extra), env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def read_until(self, process, pattern):
        """The journal lines up to and with the first that matches pattern."""
        lines = []
        for line in process.stdout:
            lines.append(line.rstrip("\n"))
            if re.search(pattern, line):
                return lines
        self.fail("the filer ended without a line like %r: %s" % (pattern, lines))

    def test_clamd_not_there_yet_is_waited_for(self):
        clamd = os.path.join(self.scratch.name, "clamd.ctl")
        path = self.upload("alice/early.bin", "clamd")
        process = self.start_filer(clamd)
        waiting = self.read_until(process, "waiting for clamd")
        self.assertEqual(waiting[-1], "<4>waiting for clamd before scanning: clamd %s: no such "
                         "file or directory; 1 upload waiting in %s/incoming (1 not filed yet)"
                         % (clamd, self.storage))
        self.assertEqual(self.files("incoming"), ["incoming/alice/early.bin"])
        self.listen(clamd)
        out, _ = process.communicate(timeout=60)
        journal = waiting + out.splitlines()
        self.assertEqual(process.returncode, 0, journal)
        self.assertIn("<5>clamd at %s can be reached: filing the waiting uploads" % clamd, journal)
        self.assertIn("<6>filed: %s moved to %s/watchfolder/alice/early.bin" % (path, self.storage),
                      journal)
        self.assertEqual([line for line in journal if line.startswith("<3>")], [])

    def test_clamd_gone_mid_scan_is_no_attempt(self):
        clamd = os.path.join(self.scratch.name, "clamd.ctl")
        self.listen(clamd)
        path = self.upload("alice/during.bin", "clamd stops")
        process = self.start_filer(clamd)
        lines = self.read_until(process, "waiting for clamd")
        self.assertIn("<4>not scanned, clamd cannot be reached: %s: clamd %s: connection closed "
                      "before a reply; tried again once clamd can be, not counted as a failed "
                      "attempt" % (path, clamd), lines)
        self.assertEqual(self.files("incoming"), ["incoming/alice/during.bin"])
        if os.path.exists(self.state):  # no attempt kept
            with open(self.state, encoding="utf-8") as f:
                self.assertNotIn(path, json.load(f)["uploads"])
        self.listen(clamd)  # clamd back
        out, _ = process.communicate(timeout=60)
        journal = lines + out.splitlines()
        self.assertIn("<6>filed: %s moved to %s/watchfolder/alice/during.bin" % (path, self.storage),
                      journal)
        self.assertEqual([line for line in journal if line.startswith("<3>")], [])

    def test_clamd_failure_while_clamd_is_there_counts(self):
        clamd = os.path.join(self.scratch.name, "clamd.ctl")
        self.listen(clamd)
        path = self.upload("alice/closes.bin", "clamd closes")
        journal, _ = self.run_filer(clamd=clamd)
        self.assertIn("<3>not filed: %s: clamd %s: connection closed before a reply (attempt 1 "
                      "of 3, retried in 300 s); 1 upload waiting in %s/incoming (1 failing)"
                      % (path, clamd, self.storage), journal)

    def test_clamd_verdicts(self):
        clamd = os.path.join(self.scratch.name, "clamd.ctl")
        self.listen(clamd)
        infected = self.upload("alice/found.bin", "clamd infected")
        limited = self.upload("alice/many.zip", "clamd limit")
        journal, _ = self.run_filer(clamd=clamd)
        # The two run at once: the count of those waiting is either's.
        found = "<3>infected, moved to %s/quarantine by tolvane (Import.Test.Signature.UNOFFICIAL): %s; " % (
            self.storage, infected)
        self.assertEqual(len([line for line in journal if line.startswith(found)]), 1, journal)
        unfiled = self.files("quarantine/unfiled")
        self.assertEqual(len(unfiled), 1, journal)
        self.assertIn("<3>refused for good, moved to the quarantine: %s to %s/%s: scan limit "
                      "exceeded (MaxFiles): %s" % (limited, self.storage, unfiled[0], limited),
                      journal)
        self.assertEqual(self.files("incoming"), [])

    def test_clamd_pool_needs_no_database_here(self):
        server = socket.socket(socket.AF_INET)
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        self.addCleanup(server.close)
        self.upload("alice/pooled.bin", "file")
        pool = "tcp:127.0.0.1:1,tcp:127.0.0.1:%d" % server.getsockname()[1]
        done = subprocess.run(
            self.filer_command("--database=/nonexistent"), capture_output=True, text=True,
            env=dict(os.environ, FAKE_STORAGE=self.storage, TOLVANE_CLAMD=pool,
                     REAL_TOLVANE=real_tolvane()), timeout=20,
            check=True)  # a filer waiting for a database here would never end
        self.assertEqual(self.files("watchfolder"), ["watchfolder/alice/pooled.bin"], done.stdout)

    def test_stale_work_folder_named_unless_locked(self):
        stale = os.path.join(self.storage, "staging", "1234-1")
        busy = os.path.join(self.storage, "staging", "1234-2")
        os.mkdir(stale)
        os.mkdir(busy)
        # A run's record goes with its work folder, which is named.
        with open(busy + ".record", "w", encoding="utf-8") as record:
            record.write("/incoming/alice/album")
        held = os.open(busy, os.O_RDONLY)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            journal, _ = self.run_filer()
        finally:
            os.close(held)
        named = [line for line in journal if line.startswith("<4>")]
        self.assertEqual(len(named), 1, journal)
        self.assertRegex(named[0], r"^<4>left by an interrupted tolvane run: %s, unchanged for "
                         r"\d+ s; tolvane's next run finishes or undoes it$" % re.escape(stale))
        with open(self.state, encoding="utf-8") as f:
            self.assertIn(stale, json.load(f)["named"])

    def test_folder_set_aside_named_for_an_operator(self):
        aside = os.path.join(self.storage, "staging", "left-1234-0")
        os.makedirs(os.path.join(aside, "album"))
        journal, _ = self.run_filer()
        named = [line for line in journal if line.startswith("<4>")]
        self.assertEqual(len(named), 1, journal)
        self.assertRegex(named[0], r"^<4>set aside by tolvane, not put back: %s, unchanged for "
                         r"\d+ s; its uploader took its name again: an operator must settle it$"
                         % re.escape(aside))


class StandInClamd:
    """A clamd of the test's own on a Unix socket, for what no real scanner does on cue: it takes
    each scan's descriptor, does ACT (to the upload, while tolvane waits for the verdict) and
    answers clean. Connections that send nothing (the filer's look whether clamd is there) are
    closed."""

    def __init__(self, path, act):
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(path)
        self.server.listen(16)
        self.act = act
        self.scans = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                data, fds = b"", []
                while not fds:
                    chunk, got, _, _ = socket.recv_fds(conn, 64, 1)
                    if not chunk and not got:
                        break
                    data += chunk
                    fds += got
                if data.startswith(b"zFILDES\0") and fds:
                    self.scans += 1
                    self.act()
                    conn.sendall(b"fd[%d]: OK\0" % fds[0])
                for fd in fds:
                    os.close(fd)

    def close(self):
        self.server.close()


class RealTolvaneTest(unittest.TestCase):
    """The filer running the real tolvane on its built-in storage tree, in the private namespace
    filer_records.sh makes (a tmpfs over /home, the test's signature folder over
    /var/lib/clamav), with the real clamscan: one small upload per outcome, each classified from
    tolvane's record by what really happened to it."""

    STORAGE = "/home/ftp/storage"
    SIGNATURES = "/var/lib/clamav"

    def setUp(self):
        self.tolvane = real_tolvane()
        subprocess.run(["rm", "-rf", "/home/ftp"], check=True)
        for folder in ("incoming/alice", "watchfolder", "quarantine"):
            os.makedirs(os.path.join(self.STORAGE, folder), mode=0o755)
        for name in os.listdir(self.SIGNATURES):
            os.unlink(os.path.join(self.SIGNATURES, name))
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        os.makedirs(os.path.join(self.scratch.name, "spool", "queue"))

    def upload(self, name, content=b"clean upload\n"):
        path = os.path.join(self.STORAGE.encode(), b"incoming/alice", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return os.fsdecode(path)

    def signature_for(self, content):
        with open(os.path.join(self.SIGNATURES, "test.hdb"), "w") as f:
            f.write("%s:%d:Filer.Test.Signature\n" % (hashlib.md5(content).hexdigest(),
                                                      len(content)))

    def run_filer(self, clamd=None, tolvane=None, retry=300):
        """The filer's journal lines."""
        if not os.listdir(self.SIGNATURES):
            self.signature_for(b"no upload has these bytes")
        env = dict(os.environ)
        env.pop("TOLVANE_CLAMD", None)
        if clamd:
            env["TOLVANE_CLAMD"] = clamd
        done = subprocess.run(
            [sys.executable, FILER, "--tolvane=" + (tolvane or self.tolvane), "--scan",
             "--storage=" + self.STORAGE, "--spool=" + os.path.join(self.scratch.name, "spool"),
             "--state=" + os.path.join(self.scratch.name, "state.json"),
             "--database=" + self.SIGNATURES, "--settle=0", "--attempts=3",
             "--retry=%d" % retry],
            env=env, capture_output=True, text=True, errors="surrogateescape", timeout=120,
            check=True)
        return done.stdout.splitlines()

    def tree(self, folder):
        found = []
        top = os.path.join(self.STORAGE, folder)
        for where, _, names in os.walk(top):
            found += [os.path.relpath(os.path.join(where, n), top) for n in names]
        return sorted(found)

    def test_each_outcome(self):
        w, q = self.STORAGE + "/watchfolder", self.STORAGE + "/quarantine"
        infected = b"this upload carries the test signature\n"

        def hard_link(path):
            os.link(path, self.STORAGE + "/second-name")

        def clash(path):
            os.makedirs(w + "/alice")
            with open(w + "/alice/Ete", "w") as f:
                f.write("in the way")

        def broken_database(path):
            with open(os.path.join(self.SIGNATURES, "broken.hdb"), "w") as f:
                f.write("not a signature\n")

        cases = [
            # upload name, content, what else the fixture does, the journal line, where it is then
            (b"ok.txt", None, None, r"<6>filed: {path} moved to {w}/alice/ok\.txt$",
             ("watchfolder", "alice/ok.txt")),
            (b"two\nlines.txt", None, None, r"<6>filed: {shown} moved to {w}/alice/two_lines\.txt$",
             ("watchfolder", "alice/two_lines.txt")),
            # Logged as a line "exit status 1 moved to ...": filed, whatever that line says.
            (b"trap\nexit status 1", None, None, r"<6>filed: {shown} moved to ",
             ("watchfolder", "alice/trap_exit_status_1")),
            (b"caf\xe9.txt", None, None, r"<6>filed: {shown} moved to {w}/alice/caf_\.txt$",
             ("watchfolder", "alice/caf_.txt")),
            (b"bad.bin", infected, None,
             r"<3>infected, moved to {q} by ClamAV: {path}; 0 uploads waiting",
             ("quarantine", "bad.bin")),
            # Refused with a last log line "exit status 1", clamscan's word for infected.
            (b"linked\nexit status 1", None, hard_link,
             r"<3>refused for good, moved to the quarantine: {shown} to {q}/unfiled/.+: file has "
             r"more than one hard link: {shown}$", ("quarantine", "unfiled/")),
            (b"Ete/inner.txt", None, clash,
             r"<3>not filed: {path}: name clash: {w}/alice/Ete is a file, where this upload needs "
             r"a folder of that name; .*\(attempt 1 of 3, retried in 300 s\)",
             ("incoming", "alice/Ete/inner.txt")),
            (b"later.txt", None, broken_database,
             r"<3>not filed: {path}: exit status 2 \(attempt 1 of 3, retried in 300 s\)",
             ("incoming", "alice/later.txt")),
        ]
        for name, content, fixture, line, (folder, where) in cases:
            with self.subTest(name=name):
                self.setUp()
                if content == infected:
                    self.signature_for(infected)
                path = self.upload(name, content or b"clean upload\n")
                if fixture:
                    fixture(path)
                journal = self.run_filer()
                pattern = line.format(path=re.escape(path), shown=re.escape(filer.shown(path)),
                                      w=re.escape(w), q=re.escape(q))
                self.assertTrue([j for j in journal if re.match(pattern, j)], (pattern, journal))
                found = self.tree(folder)
                self.assertTrue([f for f in found if f.startswith(where)], (where, found))
                if folder != "incoming":
                    self.assertEqual(self.tree("incoming"), [])

    def test_taken_back_during_its_scan_is_gone(self):
        path = self.upload(b"taken back.txt")
        clamd = StandInClamd(os.path.join(self.scratch.name, "clamd.ctl"),
                             lambda: os.unlink(path))
        self.addCleanup(clamd.close)
        journal = self.run_filer(clamd=os.path.join(self.scratch.name, "clamd.ctl"))
        self.assertEqual(clamd.scans, 1)  # the upload went while tolvane waited for the verdict
        self.assertIn("<5>gone, not filed: %s: its uploader removed or renamed it while it was "
                      "being filed" % path, journal)
        self.assertEqual([j for j in journal if j.startswith(("<3>", "<4>"))], [])
        self.assertEqual(self.tree("watchfolder"), [])


    def test_origin_not_recorded_loses_nothing(self):
        """An upload whose original name cannot be recorded on it is not filed under its clean
        name, where a later upload of that name would take its place: it waits, and is filed
        once its name can be recorded."""
        launcher = os.environ.get("FILER_TEST_XATTR_FULL", "")
        self.assertTrue(os.access(launcher, os.X_OK), "FILER_TEST_XATTR_FULL: %r" % launcher)
        full = os.path.join(self.scratch.name, "tolvane-xattr-full")
        with open(full, "w") as f:
            f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (launcher, self.tolvane))
        os.chmod(full, 0o755)
        first = self.upload("Été.txt".encode(), b"the first upload\n")
        journal = self.run_filer(tolvane=full)
        self.assertTrue([j for j in journal if re.match(
            r"<3>not filed: %s: .*no space left on device \(attempt 1 of 3" % re.escape(first), j)],
            journal)
        self.assertEqual(self.tree("watchfolder"), [])
        # A later upload of the clean name, and the first one's next attempt.
        self.upload(b"Ete.txt", b"the second upload\n")
        self.run_filer(retry=0)
        filed = {}
        for name in self.tree("watchfolder"):
            with open(os.path.join(self.STORAGE, "watchfolder", name), "rb") as f:
                filed[name] = f.read()
        self.assertEqual(sorted(filed.values()), [b"the first upload\n", b"the second upload\n"],
                         filed)
        self.assertEqual(self.tree("incoming"), [])


def load_tests(loader, tests, pattern):
    """RealTolvaneTest runs only in the namespace filer_records.sh makes; everything else runs
    anywhere."""
    suite = unittest.TestSuite()
    inside = os.environ.get("FILER_TEST_PRIVATE_HOME") == "1"
    for case in (OutcomeTest, FilerRunTest, RealTolvaneTest):
        if (case is RealTolvaneTest) == inside:
            suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main()
