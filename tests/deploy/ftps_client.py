#!/usr/bin/python3
"""The deployment tests' FTPS client, for what curl does not do: an upload that ends early, and
many uploads in one session without curl's occasional one-second stall on an EPSV data
connection. Logs in to 127.0.0.1:21 over TLS, with TLS on the data connections too.
  ftps_client.py CAFILE USER PASSWORD-FILE cut NAME SIZE CUT
      sends the first CUT of SIZE bytes as NAME, then closes the data connection without TLS's
      closing alert, as when a client dies or its network goes, and prints the server's reply
      to the transfer (e.g. "226 ...")
  ftps_client.py CAFILE USER PASSWORD-FILE slow NAME SIZE SECONDS
      uploads SIZE bytes as NAME, spread evenly over SECONDS, and ends the upload properly
  ftps_client.py CAFILE USER PASSWORD-FILE put FOLDER LOCAL-FOLDER
      uploads every file of LOCAL-FOLDER, by name, into FOLDER (made if missing), one after the
      other in one session, and fails unless each one is acknowledged"""

import ftplib
import os
import ssl
import sys
import time


def login(cafile, user, password_file):
    with open(password_file, encoding="utf-8") as f:
        password = f.read().strip()
    ftp = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=cafile), timeout=30)
    ftp.connect("127.0.0.1", 21)
    ftp.login(user, password)
    ftp.prot_p()
    return ftp


def cut(ftp, name, size, cut_at):
    data = ftp.transfercmd("STOR " + name)
    chunk = b"cut short " * 6554
    sent = 0
    while sent < cut_at:
        part = chunk[: min(len(chunk), cut_at - sent)]
        data.sendall(part)
        sent += len(part)
    data.close()  # no close_notify: only the TCP connection ends
    try:
        reply = ftp.voidresp()
    except ftplib.Error as err:
        reply = str(err)
    print(reply.splitlines()[-1], "after", sent, "of", size, "bytes")


def slow(ftp, name, size, seconds):
    data = ftp.transfercmd("STOR " + name)
    steps = 20
    for step in range(steps):
        data.sendall(b"s" * (size * (step + 1) // steps - size * step // steps))
        time.sleep(seconds / steps)
    data.unwrap().close()
    print(ftp.voidresp().splitlines()[-1])


def put(ftp, folder, local):
    files = sorted(os.path.join(local, name) for name in os.listdir(local))
    try:
        ftp.mkd(folder)
    except ftplib.error_perm:
        pass  # there already
    ftp.cwd(folder)
    for path in files:
        with open(path, "rb") as f:
            ftp.storbinary("STOR " + os.path.basename(path), f)  # raises unless 2xx
    print("stored", len(files), "files")


def main():
    cafile, user, password_file, mode = sys.argv[1:5]
    ftp = login(cafile, user, password_file)
    if mode == "cut":
        cut(ftp, sys.argv[5], int(sys.argv[6]), int(sys.argv[7]))
    elif mode == "slow":
        slow(ftp, sys.argv[5], int(sys.argv[6]), float(sys.argv[7]))
    elif mode == "put":
        put(ftp, sys.argv[5], sys.argv[6])
    else:
        sys.exit("unknown mode " + mode)
    ftp.quit()


if __name__ == "__main__":
    main()
