#!/usr/bin/python3
"""tolvane-filer on its own: how it reads tolvane's outcome, and what it does with each, on a
storage tree in a scratch folder. A stand-in for tolvane, written by the test, acts and
answers as tolvane's man page says tolvane does for the case named in the upload's first line
(see FAKE_TOLVANE); the filer runs it exactly as it runs tolvane.
  filer_test.py              (python3 -m unittest runs it too)"""

import fcntl
import importlib.machinery
import importlib.util
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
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


class OutcomeTest(unittest.TestCase):
    """tolvane's exit status and last message, as the filer classifies them."""

    CASES = [
        # status, message, expected kind, expected detail
        (0, "%s moved to %s/watchfolder/alice/Ete__1__.txt" % (UPLOAD, STORAGE), filer.FILED, None),
        (0, "", filer.FILED, None),
        (1, "file not in base dir (%s): %s" % (STORAGE, UPLOAD), filer.REFUSED, None),
        (1, "file not in base dir (/srv/other): %s" % UPLOAD, filer.FAILED, None),
        (1, "file has more than one hard link: " + UPLOAD, filer.REFUSED, None),
        (1, "file has more than one hard link: " + UPLOAD + "/inner/x", filer.REFUSED, None),
        (1, "symbolic link in a folder upload: " + UPLOAD + "/inner/link", filer.REFUSED, None),
        (1, "symbolic link in a folder upload: " + UPLOAD, filer.FAILED, None),
        (1, "file too large to scan: " + UPLOAD, filer.REFUSED, None),
        # A file inside a folder upload is named by its entry.
        (1, "file too large to scan: " + UPLOAD + "/inner", filer.REFUSED, None),
        (1, "not a regular file or folder (socket): " + UPLOAD + "/inner", filer.REFUSED, None),
        (1, "folder too deep to scan: " + UPLOAD, filer.REFUSED, None),
        (1, "not a regular file or folder (named pipe): " + UPLOAD, filer.REFUSED, None),
        (1, "not a regular file or folder (block device): " + UPLOAD, filer.REFUSED, None),
        (1, "not a regular file or folder (door): " + UPLOAD, filer.FAILED, None),
        (1, "scan limit exceeded (Heuristics.Limits.Exceeded.MaxFiles): " + UPLOAD,
         filer.REFUSED, None),
        (1, "scan limit exceeded (MaxRecursion): " + UPLOAD, filer.REFUSED, None),
        (1, "scan limit exceeded (MaxFiles): " + UPLOAD + "/inner", filer.FAILED, None),
        # A refusal of another upload is no word on this one.
        (1, "file too large to scan: " + STORAGE + "/incoming/bob/x", filer.FAILED, None),
        (1, "file too large to scan: " + UPLOAD + "x", filer.FAILED, None),
        (1, "exit status 1", filer.INFECTED, None),
        (1, "infected (Win.Test.EICAR_HDB-1): " + UPLOAD, filer.INFECTED, "Win.Test.EICAR_HDB-1"),
        (1, "infected (Sig (a) b): " + UPLOAD, filer.INFECTED, "Sig (a) b"),
        (1, "file removed while being processed: " + UPLOAD, filer.GONE, None),
        (1, "file removed while being processed: " + STORAGE + "/incoming/alice/other",
         filer.FAILED, None),
        (1, "mkdir %s/watchfolder/alice/Ete: not a directory" % STORAGE, filer.CLASH,
         STORAGE + "/watchfolder/alice/Ete"),
        (1, "mkdir %s/watchfolder/alice/Ete/: not a directory" % STORAGE, filer.CLASH,
         STORAGE + "/watchfolder/alice/Ete"),
        (1, "file changed while being processed: " + UPLOAD, filer.FAILED, None),
        (1, "exit status 2", filer.FAILED, None),
        (1, "clamd /run/clamav/clamd.ctl: Connection refused", filer.FAILED, None),
        (1, "rename a b: Permission denied", filer.FAILED, None),
        # Only status 1 carries an outcome other than a failure for now.
        (2, "file too large to scan: " + UPLOAD, filer.FAILED, None),
        (-9, "file too large to scan: " + UPLOAD, filer.FAILED, None),
    ]

    def test_outcomes(self):
        for status, message, kind, detail in self.CASES:
            with self.subTest(status=status, message=message):
                self.assertEqual(filer.outcome(status, message, UPLOAD, STORAGE), (kind, detail))

    def test_clamd_settings(self):
        accepted = [
            ("/run/clamav/clamd.ctl", [("/run/clamav/clamd.ctl", socket.AF_UNIX,
                                        "/run/clamav/clamd.ctl")]),
            ("tcp:192.0.2.7:3310,tcp:[2001:db8::7]:65535",
             [("tcp:192.0.2.7:3310", socket.AF_INET, ("192.0.2.7", 3310)),
              ("tcp:[2001:db8::7]:65535", socket.AF_INET6, ("2001:db8::7", 65535))]),
        ]
        for setting, places in accepted:
            with self.subTest(setting=setting):
                self.assertEqual(filer.clamd_addresses(setting), places)
        for setting in ["run/clamd.ctl", "tcp:scanner.example.net:3310", "tcp:192.0.2.7:0",
                        "tcp:192.0.2.7:65536", "tcp:192.0.2.300:3310", "tcp:[2001:db8::g]:3310",
                        "tcp:192.0.2.7:3310,", "tcp:2001:db8::7:3310", ""]:
            with self.subTest(setting=setting):
                self.assertRaises(ValueError, filer.clamd_addresses, setting)
                self.assertRegex(filer.clamd_unreachable(setting), "^TOLVANE_CLAMD: ")

    def test_durations(self):
        for seconds, text in [(0, "0 s"), (59, "59 s"), (60, "1 min"), (3599, "59 min"),
                              (3600, "1 h 0 min"), (7380, "2 h 3 min"), (90000, "1 d 1 h")]:
            with self.subTest(seconds=seconds):
                self.assertEqual(filer.duration(seconds), text)


# What the stand-in for tolvane does, by the upload's first line. It acts on the file as tolvane
# would before it prints its last line.
FAKE_TOLVANE = r'''#!/usr/bin/python3
import os, sys, time
path = sys.argv[-1]
storage = os.environ["FAKE_STORAGE"]
with open(path) as f:
    case = f.readline().strip()
def say(message, status):
    sys.stderr.write("%s %s\n" % (time.strftime("%Y/%m/%d %H:%M:%S"), message))
    sys.exit(status)
target = path.replace(storage + "/incoming/", storage + "/watchfolder/", 1)
if case == "file":
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.rename(path, target)
    say("%s moved to %s" % (path, target), 0)
if case == "hard link":
    say("file has more than one hard link: " + path, 1)
if case == "too large":
    say("file too large to scan: " + path, 1)
if case == "gone":
    os.unlink(path)
    say("file removed while being processed: " + path, 1)
if case == "clash":
    say("mkdir %s: not a directory" % os.path.dirname(target), 1)
if case == "infected":
    os.rename(path, os.path.join(storage, "quarantine", os.path.basename(path)))
    say("exit status 1", 1)
clamd = os.environ.get("TOLVANE_CLAMD", "")
if case.startswith("clamd"):
    # Through clamd: it must be there, or the run fails as tolvane's does.
    import socket
    try:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(clamd)
    except OSError as err:
        say("clamd %s: %s" % (clamd, err.strerror.lower()), 1)
    done = os.path.join(storage, "clamd-" + os.path.basename(path))
    if case == "clamd stops" and not os.path.exists(done):
        # clamd goes while it scans this upload: the first run fails on it.
        open(done, "w").close()
        os.unlink(clamd)
        say("clamd %s: connection closed before a reply" % clamd, 1)
    if case == "clamd closes":
        say("clamd %s: connection closed before a reply" % clamd, 1)
    if case == "clamd infected":
        os.rename(path, os.path.join(storage, "quarantine", os.path.basename(path)))
        say("infected (Import.Test.Signature.UNOFFICIAL): " + path, 1)
    if case == "clamd limit":
        say("scan limit exceeded (MaxFiles): " + path, 1)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.rename(path, target)
    say("%s moved to %s" % (path, target), 0)
say("exit status 2", 1)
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
            with open(os.path.join(self.spool, "queue", "e%d.complete" % self.entries), "w") as f:
                f.write(path)
        return path

    def filer_command(self, *extra):
        return [sys.executable, FILER, "--tolvane=" + self.tolvane, "--scan",
                "--storage=" + self.storage, "--spool=" + self.spool, "--state=" + self.state,
                "--database=" + os.path.join(self.scratch.name, "db"), "--jobs=2", "--settle=0",
                "--retry=300", "--attempts=3", "--temporary=.*", "--temporary=*.part"] + list(extra)

    def run_filer(self, *extra, clamd=None):
        """The filer's journal lines, and its log."""
        env = dict(os.environ, FAKE_STORAGE=self.storage)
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
            env=dict(os.environ, FAKE_STORAGE=self.storage), capture_output=True, text=True,
            timeout=60, check=True)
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
        env = dict(os.environ, FAKE_STORAGE=self.storage, TOLVANE_CLAMD=clamd)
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
            env=dict(os.environ, FAKE_STORAGE=self.storage, TOLVANE_CLAMD=pool), timeout=20,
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


if __name__ == "__main__":
    unittest.main()
