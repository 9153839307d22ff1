#!/usr/bin/python3
"""Run in place of the filer, with all of its unit's settings: can tolvane's scanner child use
what it relies on there? Prints one line per facility, "NAME: ok" or "NAME: ERROR":
inotify, a read lease on a file of its own in the filer's state folder (ARGUMENT), and Landlock
(creating a ruleset and restricting itself)."""

import ctypes
import fcntl
import os
import sys

libc = ctypes.CDLL(None, use_errno=True)
SYS_LANDLOCK_CREATE_RULESET, SYS_LANDLOCK_RESTRICT_SELF = 444, 446


class RulesetAttr(ctypes.Structure):
    _fields_ = [("handled_access_fs", ctypes.c_uint64)]


def result(name, ok):
    print("%s: %s" % (name, "ok" if ok else os.strerror(ctypes.get_errno())), flush=True)
    ctypes.set_errno(0)


def main():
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
