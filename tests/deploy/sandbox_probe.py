#!/usr/bin/python3
"""Run in place of the filer, with all of its unit's settings: can tolvane's scanner child use
what it relies on there? Writes one line per facility, "NAME: ok" or "NAME: ERROR", to standard
output and to the file probe-results in the filer's state folder (ARGUMENT), which the test
reads (the journal may take its time to show a service's last lines): inotify, a read lease on a
file of its own in that folder, and Landlock (creating a ruleset and restricting itself)."""

import ctypes
import fcntl
import os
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
    # Last: once restricted, the probe may no longer read files.
    attr = RulesetAttr(1 << 2)  # LANDLOCK_ACCESS_FS_READ_FILE
    ruleset = libc.syscall(SYS_LANDLOCK_CREATE_RULESET, ctypes.byref(attr),
                           ctypes.sizeof(attr), 0)
    result("landlock ruleset", ruleset >= 0)
    if ruleset >= 0:
        result("landlock restrict", libc.syscall(SYS_LANDLOCK_RESTRICT_SELF, ruleset, 0) == 0)


if __name__ == "__main__":
    main()
