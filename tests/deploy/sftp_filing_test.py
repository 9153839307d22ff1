#!/usr/bin/python3
"""SFTP uploads on their way to tolvane, on a scratch tree: the SFTP log watch
(tolvane-sftp-log) reading internal-sftp's lines as the journal gives them, and the filer's
choice of SFTP uploads from its queue and its sweep by what the watch recorded.
  sftp_filing_test.py              (python3 -m unittest runs it too)

SFTP uploads belong to their uploaders' accounts: the filer tells them by an owner other than
its own. A test cannot make files of another account unless it runs as root, so the filer's
idea of its own uid is moved instead (its files are then "another account's")."""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = os.path.join(HERE, "..", "..", "roles", "import", "files")


def load(name, module):
    sys.dont_write_bytecode = True  # nothing is written beside the role's files
    loader = importlib.machinery.SourceFileLoader(module, os.path.join(FILES, name))
    spec = importlib.util.spec_from_loader(module, loader)
    loaded = importlib.util.module_from_spec(spec)
    loader.exec_module(loaded)
    return loaded


filer = load("tolvane-filer", "tolvane_filer")
watch = load("tolvane-sftp-log", "tolvane_sftp_log")


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        root = self.scratch.name
        self.storage = os.path.join(root, "storage")
        self.incoming = os.path.join(self.storage, "incoming")
        self.spool = os.path.join(root, "spool")
        self.records = os.path.join(self.spool, "sftp")
        for folder in ("incoming/alice", "incoming/bob", "incoming/dev", "watchfolder",
                       "quarantine", "staging"):
            os.makedirs(os.path.join(self.storage, folder))
        for folder in ("new", "queue", "sftp"):
            os.makedirs(os.path.join(self.spool, folder))

    def tearDown(self):
        self.scratch.cleanup()

    def write(self, relative, data=b"upload\n"):
        path = os.path.join(self.incoming, relative)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def queued(self):
        found = []
        for name in sorted(os.listdir(os.path.join(self.spool, "queue"))):
            with open(os.path.join(self.spool, "queue", name), "rb") as f:
                found.append(os.fsdecode(f.read()))
        return sorted(found)

    def record_of(self, path):
        st = os.lstat(path)
        try:
            with open(os.path.join(self.records, "%d-%d" % (st.st_dev, st.st_ino))) as f:
                return json.load(f)["state"]
        except FileNotFoundError:
            return None


class LogWatchTest(Scratch):
    """internal-sftp's lines, as Debian 12's OpenSSH 9.2 writes them, read for alice (uid 2001)
    and bob (uid 2002), both members of the SFTP group; uid 2003 is an account outside it."""

    def setUp(self):
        super().setUp()
        args = argparse.Namespace(incoming=self.incoming, spool=self.spool, records=self.records,
                                  group="tolvane-sftp", cursor=os.path.join(self.spool, "cursor"))
        self.watch = watch.Watch(args)
        names = {2001: "alice", 2002: "bob"}
        self.watch.user_folder = names.get  # the accounts' database, as the host has it
        self.said = []
        patcher = mock.patch.object(watch, "say", lambda priority, text: self.said.append(text))
        patcher.start()
        self.addCleanup(patcher.stop)

    def lines(self, uid, pid, *messages):
        for message in messages:
            self.watch.line(uid, pid, message)

    def test_closes_renames_and_forced_closes(self):
        """Each row: the file made (relative to incoming, or None), the lines of one session
        of alice's, and the record and queue entries that must follow."""
        rows = [
            ("a closed upload", "alice/a.bin",
             ['open "/alice/a.bin" flags WRITE,CREATE,TRUNCATE mode 0644',
              'close "/alice/a.bin" bytes read 0 written 7'],
             {"alice/a.bin": "closed"}, ["alice/a.bin"]),
            ("a path sent relative to the start folder", "alice/rel.bin",
             ['open "rel.bin" flags WRITE,CREATE,TRUNCATE mode 0644',
              'close "rel.bin" bytes read 0 written 7'],
             {"alice/rel.bin": "closed"}, ["alice/rel.bin"]),
            ("an empty upload closed", "alice/empty.bin",
             ['open "/alice/empty.bin" flags WRITE,CREATE,TRUNCATE mode 0644',
              'close "/alice/empty.bin" bytes read 0 written 0'],
             {"alice/empty.bin": "closed"}, ["alice/empty.bin"]),
            ("a download closed: no upload", "alice/read.bin",
             ['open "/alice/read.bin" flags READ mode 0666',
              'close "/alice/read.bin" bytes read 7 written 0'],
             {"alice/read.bin": None}, []),
            ("a session cut off mid-file", "alice/cut.bin",
             ['open "/alice/cut.bin" flags WRITE,CREATE,TRUNCATE mode 0644',
              'forced close "/alice/cut.bin" bytes read 0 written 3'],
             {"alice/cut.bin": "cut"}, []),
            ("resumed after a cut, then closed", "alice/resumed.bin",
             ['forced close "/alice/resumed.bin" bytes read 0 written 3',
              'open "/alice/resumed.bin" flags WRITE,APPEND,CREATE mode 0644',
              'close "/alice/resumed.bin" bytes read 0 written 4'],
             {"alice/resumed.bin": "closed"}, ["alice/resumed.bin"]),
            ("a name with quotes and spaces", 'alice/say "hi" now.bin',
             ['close "/alice/say "hi" now.bin" bytes read 0 written 7'],
             {'alice/say "hi" now.bin': "closed"}, ['alice/say "hi" now.bin']),
            # Paths outside the user's own folder are none of its uploads.
            ("another user's folder named", "bob/b.bin",
             ['close "/bob/b.bin" bytes read 0 written 7'], {"bob/b.bin": None}, []),
            ("a way up out of its folder", "bob/up.bin",
             ['close "../bob/up.bin" bytes read 0 written 7'], {"bob/up.bin": None}, []),
            ("the chroot's own folder", "dev/x",
             ['close "/dev/x" bytes read 0 written 7'], {"dev/x": None}, []),
        ]
        for title, made, messages, records, queue in rows:
            with self.subTest(title):
                for folder in (os.path.join(self.spool, "queue"), self.records):
                    for name in os.listdir(folder):
                        os.unlink(os.path.join(folder, name))
                path = self.write(made)
                self.lines(2001, 100, *messages)
                for relative, state in records.items():
                    self.assertEqual(self.record_of(os.path.join(self.incoming, relative)), state)
                self.assertEqual(self.queued(), [os.path.join(self.incoming, q) for q in queue])
                os.unlink(path)

    def test_rename_into_place_queues_the_final_name_with_its_record(self):
        """A client's upload under a temporary name, closed, then renamed: by posix-rename (the
        sftp client's rename), and by SFTP's own rename, which internal-sftp does as a link and
        an unlink; also when the file was already renamed by the time its close is read."""
        for verb in ("posix-rename", "rename"):
            with self.subTest(verb):
                temporary = self.write("alice/f.%s.filepart" % verb)
                final = os.path.join(self.incoming, "alice/f.%s" % verb)
                self.lines(2001, 100, 'close "/alice/f.%s.filepart" bytes read 0 written 7' % verb)
                os.rename(temporary, final)
                self.lines(2001, 100, '%s old "/alice/f.%s.filepart" new "/alice/f.%s"' % (
                    verb, verb, verb))
                self.assertEqual(self.record_of(final), "closed")
                self.assertIn(final, self.queued())
        # Renamed before the close was read: the record follows the rename.
        late = os.path.join(self.incoming, "alice/late.bin")
        self.write("alice/late.bin.filepart")
        os.rename(late + ".filepart", late)
        self.lines(2001, 101, 'close "/alice/late.bin.filepart" bytes read 0 written 7',
                   'posix-rename old "/alice/late.bin.filepart" new "/alice/late.bin"')
        self.assertEqual(self.record_of(late), "closed")

    def test_lines_of_other_accounts_ignored(self):
        path = self.write("alice/spoofed.bin")
        self.lines(2003, 100, 'close "/alice/spoofed.bin" bytes read 0 written 7')
        self.lines(0, 1, 'close "/alice/spoofed.bin" bytes read 0 written 7')
        self.assertIsNone(self.record_of(path))
        self.assertEqual(self.queued(), [])


class LogWatchJournalTest(Scratch):
    """The watch as its unit runs it, over a journalctl of the test's (first on PATH): asked
    for the journal's last entry, it gives one; following, it notes its arguments and process,
    prints one entry and then waits, or ends at once."""

    FAKE = """#!/bin/sh
case " $* " in
  *" --follow "*) ;;
  *) printf '{"MESSAGE": "last", "__CURSOR": "s=last"}\\n'; exit 0 ;;
esac
printf '%s\\n' "$$" "$@" >"$FAKE_NOTES"
[ -n "$FAKE_END" ] && exit "$FAKE_END"
printf '{"MESSAGE": "x", "_UID": "0", "_PID": "1", "__CURSOR": "s=one;i=%s"}\\n' "$$"
exec sleep 600
"""

    def setUp(self):
        super().setUp()
        folder = os.path.join(self.scratch.name, "bin")
        os.makedirs(folder)
        with open(os.path.join(folder, "journalctl"), "w") as f:
            f.write(self.FAKE)
        os.chmod(os.path.join(folder, "journalctl"), 0o755)
        self.notes = os.path.join(self.scratch.name, "notes")
        self.cursor = os.path.join(self.spool, "cursor")
        self.env = dict(os.environ, PATH=folder + ":" + os.environ["PATH"], FAKE_NOTES=self.notes)

    def start(self, **env):
        process = subprocess.Popen(
            [sys.executable, os.path.join(FILES, "tolvane-sftp-log"), "--incoming", self.incoming,
             "--spool", self.spool, "--records", self.records, "--group", "no-such-group-here",
             "--cursor", self.cursor],
            env=dict(self.env, **env), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(process.stdout.close)
        return process

    def wait_for(self, condition):
        deadline = time.monotonic() + 10
        while not condition():
            self.assertLess(time.monotonic(), deadline, "waited 10 s in vain")
            time.sleep(0.02)

    def journalctl_notes(self):
        with open(self.notes) as f:
            return f.read().splitlines()

    def cursor_written(self):
        with open(self.cursor) as f:
            return f.read()

    def test_stopped_it_ends_journalctl_first_and_resumes_at_its_cursor(self):
        for run in ("first", "again"):
            if os.path.exists(self.notes):
                os.unlink(self.notes)
            process = self.start()
            self.wait_for(lambda: os.path.exists(self.cursor) and os.path.exists(self.notes)
                          and self.cursor_written().endswith(self.journalctl_notes()[0]))
            notes = self.journalctl_notes()
            # From a cursor, every entry after it: on its first start, the journal's last
            # entry's; then from where the first run left off.
            self.assertIn("--after-cursor=" + ("s=last" if run == "first" else cursor), notes)
            self.assertIn("--no-tail", notes)
            cursor = self.cursor_written()
            process.send_signal(signal.SIGTERM)
            self.assertEqual(0, process.wait(10))
            # Its journalctl has ended too: it was not left to systemd.
            try:
                os.kill(int(notes[0]), signal.SIGKILL)
                self.fail("the watch ended before its journalctl")
            except ProcessLookupError:
                pass

    def test_journalctl_ending_ends_it_failed(self):
        process = self.start(FAKE_END="1")
        self.assertEqual(1, process.wait(10))
        self.assertIn(b"<3>journalctl ended (exit status 1)", process.stdout.read())


class FilerChoiceTest(Scratch):
    """Which SFTP uploads the filer hands tolvane, from the queue and from its sweep, and which
    it names as waiting."""

    def setUp(self):
        super().setUp()
        # The filer's own command line, as its unit gives it, parsed by the filer itself.
        args = self.parsed_args([
            "--tolvane=/bin/false", "--storage=" + self.storage, "--spool=" + self.spool,
            "--state=" + os.path.join(self.spool, "state.json"), "--database=/nonexistent",
            "--settle=0", "--retry=300", "--attempts=3", "--stale=0", "--temporary=.*",
            "--temporary=*.filepart", "--sftp-records=" + self.records,
            "--not-uploads=" + os.path.join(self.incoming, "dev")])
        self.said = []
        reporter = filer.Reporter()
        reporter.journal = lambda priority, text: self.said.append((priority, text))
        reporter.both = reporter.journal
        self.filer = filer.Filer(args, reporter)

    @staticmethod
    def parsed_args(argv):
        """The arguments as the filer's main() parses them, caught where it makes its Filer."""
        caught = []

        class Caught(BaseException):  # past the filer's own report of its faults
            pass

        def catch(args, reporter):
            caught.append(args)
            raise Caught()

        with mock.patch.object(filer, "Filer", catch), \
                mock.patch.object(sys, "argv", ["tolvane-filer"] + argv), \
                mock.patch.object(filer.signal, "signal"):
            try:
                filer.main()
            except Caught:
                pass
        return caught[0]

    def record(self, path, state, **changed):
        st = os.lstat(path)
        entry = {"state": state, "path": path, "size": st.st_size, "mtime_ns": st.st_mtime_ns,
                 "ino": st.st_ino}
        entry.update(changed)
        with open(os.path.join(self.records, "%d-%d" % (st.st_dev, st.st_ino)), "w") as f:
            json.dump(entry, f)

    def test_sftp_upload_filed_only_as_closed(self):
        """Each row: the record the watch left (None: none), whether the upload is the filer's
        own account's (an FTP upload), whether it is taken, and what is named once stale."""
        rows = [
            ("closed, as it was then", "closed", {}, False, True, None),
            ("never closed: open still, or its close lost", None, {}, False, False,
             "not known to be complete, not filed: "),
            ("closed, then written again", "closed", {"size": 3}, False, False,
             "not known to be complete, not filed: "),
            ("closed, then its inode reused", "closed", {"ino": 1}, False, False,
             "not known to be complete, not filed: "),
            ("cut off", "cut", {}, False, False, "cut off, not filed: "),
            ("cut off, then resumed without a close yet", "cut", {"mtime_ns": 1}, False, False,
             "not known to be complete, not filed: "),
            ("an FTP upload: no record needed", None, {}, True, True, None),
        ]
        for title, state, changed, own, taken, named in rows:
            with self.subTest(title):
                self.said.clear()
                self.filer.state = filer.State(os.path.join(self.spool, "state-%d.json" % len(title)))
                path = self.write("alice/upload.bin", b"0123456789")
                old = time.time() - 10
                os.utime(path, (old, old))
                if state:
                    self.record(path, state, **changed)
                uid = os.geteuid() if own else os.geteuid() + 1
                with mock.patch.object(filer.os, "geteuid", return_value=uid):
                    self.assertEqual(self.filer.from_queue(path, False), path if taken else None)
                    self.assertEqual(self.filer.from_sweep(), [path] if taken else [])
                    self.filer.name_sftp_waiting()
                warned = [text for priority, text in self.said if priority == filer.WARNING]
                if named:
                    self.assertEqual(len(warned), 1, self.said)
                    self.assertTrue(warned[0].startswith(named + path + ": "), warned[0])
                else:
                    self.assertEqual(warned, [])
                os.unlink(path)
                for name in os.listdir(self.records):
                    os.unlink(os.path.join(self.records, name))

    def test_chroot_dev_is_no_upload(self):
        self.write("dev/log", b"")
        self.assertEqual(self.filer.uploads(), [])

    def test_records_of_gone_uploads_pruned_once_old(self):
        paths = {name: self.write("alice/%s.bin" % name) for name in ("kept", "gone", "fresh")}
        records = {}
        for name, path in paths.items():
            self.record(path, "closed")
            st = os.lstat(path)
            records[name] = os.path.join(self.records, "%d-%d" % (st.st_dev, st.st_ino))
        os.unlink(paths["gone"])
        os.unlink(paths["fresh"])
        self.filer.args.stale = 5
        old = time.time() - 10
        os.utime(records["gone"], (old, old))
        self.filer.prune_sftp_records()
        self.assertFalse(os.path.exists(records["gone"]))
        self.assertTrue(os.path.exists(records["fresh"]))  # may be of an upload just made
        self.assertTrue(os.path.exists(records["kept"]))

if __name__ == "__main__":
    unittest.main()
