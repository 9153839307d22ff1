#!/usr/bin/python3
"""Run in place of the filer, with all of its unit's settings: can tolvane's scanner child use
what it relies on there? Writes one line per facility, "NAME: ok" or "NAME: ERROR", to standard
output and to the file probe-results in the filer's state folder (ARGUMENT), which the test
reads (the journal may take its time to show a service's last lines): inotify, a read lease on a
file of its own in that folder, and Landlock (creating a ruleset and restricting itself); and,
when tolvane scans through clamd (TOLVANE_CLAMD), what tolvane needs of the network: clamd's
answer to PING at each of its places, and nothing else: an IPv4 socket, and with a pool a
connection to another address (PROBE_OTHER_ADDRESS, HOST:PORT)."""

import ctypes
import fcntl
import os
import socket
import sys

libc = ctypes.CDLL(None, use_errno=True)
SYS_LANDLOCK_CREATE_RULESET, SYS_LANDLOCK_RESTRICT_SELF = 444, 446


class RulesetAttr(ctypes.Structure):
    _fields_ = [("handled_access_fs", ctypes.c_uint64)]


RESULTS = None


def result(name, ok):
    line = "%s: %s\n" % (name, "ok" if ok else os.strerror(ctypes.get_errno()))
    sys.stdout.write(line)
    sys.stdout.flush()
    RESULTS.write(line)
    RESULTS.flush()
    ctypes.set_errno(0)


def ping(family, address):
    """clamd's answer to PING, or why there is none."""
    try:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(10)
            sock.connect(address)
            sock.sendall(b"zPING\0")
            reply = sock.recv(64)
    except OSError as err:
        return (err.strerror or str(err)).lower()
    return "ok" if reply == b"PONG\0" else "answered %r" % reply


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
    RESULTS.write(line + "\n")
    RESULTS.flush()


def network():
    setting = os.environ.get("TOLVANE_CLAMD", "")
    for place in filter(None, setting.split(",")):
        if place.startswith("/"):
            say("clamd %s: %s" % (place, ping(socket.AF_UNIX, place)))
        else:
            host, port = place[len("tcp:"):].rsplit(":", 1)
            say("clamd %s: %s" % (place, ping(socket.AF_INET, (host, int(port)))))
    other = os.environ.get("PROBE_OTHER_ADDRESS")
    if other:
        host, port = other.rsplit(":", 1)
        say("another address: %s" % ping(socket.AF_INET, (host, int(port))))
    try:
        socket.socket(socket.AF_INET, socket.SOCK_STREAM).close()
        say("inet socket: ok")
    except OSError as err:
        say("inet socket: %s" % (err.strerror or str(err)).lower())


def main():
    global RESULTS
    # Opened before Landlock restricts the probe; writing stays allowed after.
    RESULTS = open(os.path.join(sys.argv[1], "probe-results"), "w", encoding="ascii")
    result("inotify", libc.inotify_init1(0) >= 0)
    path = os.path.join(sys.argv[1], "lease-probe")
    with open(path, "w", encoding="ascii") as f:
        f.write("probe\n")
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.fcntl(fd, 1024, fcntl.F_RDLCK)  # F_SETLEASE
        result("lease", True)
    except OSError as err:
        ctypes.set_errno(err.errno)
        result("lease", False)
    finally:
        os.close(fd)
        os.unlink(path)
    network()
    # Last: once restricted, the probe may no longer read files.
    attr = RulesetAttr(1 << 2)  # LANDLOCK_ACCESS_FS_READ_FILE
    ruleset = libc.syscall(SYS_LANDLOCK_CREATE_RULESET, ctypes.byref(attr),
                           ctypes.sizeof(attr), 0)
    result("landlock ruleset", ruleset >= 0)
    if ruleset >= 0:
        result("landlock restrict", libc.syscall(SYS_LANDLOCK_RESTRICT_SELF, ruleset, 0) == 0)


if __name__ == "__main__":
    main()
