#!/usr/bin/python3
"""An SFTP client that takes its steps as told, over OpenSSH's ssh (its sftp subsystem): to
hold an upload open while the filer runs, or to cut the connection in the middle of one. The
sftp client cannot be made to wait between its writes.
  sftp_steps.py KEY USER@HOST STEP...
Steps: open:NAME (for writing, created, truncated), append:NAME (for writing, appended),
write:FILE:FROM:TO (bytes FROM to TO of FILE, at those offsets), sleep:SECONDS, close, cut (the
connection ends, ssh killed, with the file open). Prints "ok STEP" after each step done."""

import os
import struct
import subprocess
import sys
import time

SSH_FXP_INIT, SSH_FXP_VERSION, SSH_FXP_OPEN, SSH_FXP_CLOSE, SSH_FXP_WRITE = 1, 2, 3, 4, 6
SSH_FXP_STATUS, SSH_FXP_HANDLE = 101, 102
SSH_FXF_WRITE, SSH_FXF_APPEND, SSH_FXF_CREAT, SSH_FXF_TRUNC = 0x02, 0x04, 0x08, 0x10


def string(data):
    return struct.pack(">I", len(data)) + data


class Session:
    def __init__(self, key, login):
        self.ssh = subprocess.Popen(
            ["ssh", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "LogLevel=ERROR", "-s", login, "sftp"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 0
        self.send(SSH_FXP_INIT, struct.pack(">I", 3))
        kind, _ = self.receive()
        if kind != SSH_FXP_VERSION:
            sys.exit("no SFTP version from the server")

    def send(self, kind, payload):
        self.ssh.stdin.write(struct.pack(">IB", len(payload) + 1, kind) + payload)
        self.ssh.stdin.flush()

    def receive(self):
        head = self.ssh.stdout.read(5)
        if len(head) < 5:
            sys.exit("the server ended the session")
        length, kind = struct.unpack(">IB", head)
        return kind, self.ssh.stdout.read(length - 1)

    def request(self, kind, payload):
        self.next_id += 1
        self.send(kind, struct.pack(">I", self.next_id) + payload)
        answer, body = self.receive()
        if answer == SSH_FXP_STATUS:
            code = struct.unpack(">I", body[4:8])[0]
            if code != 0:
                sys.exit("refused: status %d" % code)
        return answer, body[4:]


def main():
    key, login, steps = sys.argv[1], sys.argv[2], sys.argv[3:]
    session = Session(key, login)
    handle = None
    for step in steps:
        verb, _, rest = step.partition(":")
        if verb in ("open", "append"):
            flags = SSH_FXF_WRITE | SSH_FXF_CREAT | (
                SSH_FXF_TRUNC if verb == "open" else SSH_FXF_APPEND)
            kind, body = session.request(SSH_FXP_OPEN, string(os.fsencode(rest))
                                         + struct.pack(">II", flags, 0))
            if kind != SSH_FXP_HANDLE:
                sys.exit("no handle for " + rest)
            handle = body[4:4 + struct.unpack(">I", body[:4])[0]]
        elif verb == "write":
            name, start, end = rest.rsplit(":", 2)
            with open(name, "rb") as f:
                f.seek(int(start))
                data = f.read(int(end) - int(start))
            session.request(SSH_FXP_WRITE, string(handle) + struct.pack(">Q", int(start))
                            + string(data))
        elif verb == "sleep":
            time.sleep(float(rest))
        elif verb == "close":
            session.request(SSH_FXP_CLOSE, string(handle))
        elif verb == "cut":
            session.ssh.kill()
            session.ssh.wait()
        else:
            sys.exit("no such step: " + step)
        print("ok " + step, flush=True)
    if session.ssh.poll() is None:
        session.ssh.stdin.close()
        session.ssh.wait()


if __name__ == "__main__":
    main()
