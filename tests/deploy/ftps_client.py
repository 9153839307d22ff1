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
      other in one session, and fails unless each one is acknowledged
  ftps_client.py CAFILE USER PASSWORD-FILE try read|overwrite|rename|delete|list PATH...
      tries the operation on each PATH in turn and prints one line for each, "PATH: " and what
      came of it: "refused CODE", or for read "got SHA-256", for list the names listed, else
      "done"; overwrite writes "written by USER", rename renames to /renamed-by-USER.part
  ftps_client.py CAFILE USER PASSWORD-FILE delete-uploads SECONDS FOLDER...
      for SECONDS, lists each FOLDER (dot files too) again and again and deletes every
      .pureftpd-upload.* file it sees there (pure-ftpd's name for an upload under way),
      printing "deleted PATH" for each it could, and "round N" after each round
  ftps_client.py CAFILE USER PASSWORD-FILE hold COUNT STOP-FILE
      opens COUNT sessions one after the other, prints "session N: logged in" or "session N:
      refused REPLY" for each, and keeps those that logged in open until STOP-FILE exists
  ftps_client.py CAFILE USER PASSWORD-FILE guess COUNT
      tries COUNT wrong passwords, each in a session of its own, and prints "guess N: REPLY"
      for each, or "guess N: no connection (REASON)" once the server no longer answers
The environment variable FTP_SOURCE_ADDRESS, when set, is the client's own address (on the
control and the data connections)."""

import ftplib
import hashlib
import io
import os
import ssl
import sys
import time

SOURCE = (os.environ["FTP_SOURCE_ADDRESS"], 0) if os.environ.get("FTP_SOURCE_ADDRESS") else None


def connect(cafile):
    ftp = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=cafile), timeout=30,
                         source_address=SOURCE)
    ftp.connect("127.0.0.1", 21)
    return ftp


def login(cafile, user, password_file):
    with open(password_file, encoding="utf-8") as f:
        password = f.read().strip()
    ftp = connect(cafile)
    ftp.login(user, password)
    ftp.prot_p()
    return ftp


def reply_of(err):
    return str(err).splitlines()[-1] if str(err) else type(err).__name__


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


def attempt(ftp, user, operation, path):
    """What came of one operation on PATH, as a word or two."""
    try:
        if operation == "read":
            digest = hashlib.sha256()
            ftp.retrbinary("RETR " + path, digest.update)
            return "got " + digest.hexdigest()
        if operation == "overwrite":
            ftp.storbinary("STOR " + path, io.BytesIO(b"written by " + user.encode() + b"\n"))
        elif operation == "rename":
            ftp.rename(path, "/renamed-by-%s.part" % user)
        elif operation == "delete":
            ftp.delete(path)
        elif operation == "list":
            lines = []
            ftp.retrlines("LIST -a " + path, lines.append)
            return "listed " + " ".join(line.split()[-1] for line in lines if line.split())
        else:
            sys.exit("unknown operation " + operation)
        return "done"
    except (ftplib.Error, EOFError, OSError) as err:
        return "refused " + reply_of(err)


def try_paths(ftp, user, operation, paths):
    for path in paths:
        print("%s: %s" % (path, attempt(ftp, user, operation, path)), flush=True)


def delete_uploads(ftp, seconds, folders):
    deadline = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < deadline:
        for folder in folders:
            lines = []
            try:
                ftp.retrlines("LIST -a " + folder, lines.append)
            except (ftplib.Error, EOFError, OSError):
                continue
            for name in (line.split()[-1] for line in lines if line.split()):
                if name.startswith(".pureftpd-upload."):
                    path = folder.rstrip("/") + "/" + name
                    try:
                        ftp.delete(path)
                        print("deleted", path, flush=True)
                    except ftplib.Error:
                        pass
        rounds += 1
        print("round %d" % rounds, flush=True)
        time.sleep(0.1)


def hold(cafile, user, password_file, count, stop_file):
    sessions = []
    for number in range(1, count + 1):
        try:
            sessions.append(login(cafile, user, password_file))
            print("session %d: logged in" % number, flush=True)
        except (ftplib.Error, EOFError, OSError) as err:
            print("session %d: refused %s" % (number, reply_of(err)), flush=True)
    while not os.path.exists(stop_file):
        time.sleep(0.1)
    for ftp in sessions:
        try:
            ftp.quit()
        except (ftplib.Error, EOFError, OSError):
            pass


def guess(cafile, user, count):
    for number in range(1, count + 1):
        try:
            ftp = connect(cafile)
            ftp.login(user, "wrong guess %d" % number)
            print("guess %d: logged in" % number, flush=True)
            ftp.quit()
        except ftplib.Error as err:
            print("guess %d: %s" % (number, reply_of(err)), flush=True)
        except (EOFError, OSError) as err:
            print("guess %d: no connection (%s)" % (number, reply_of(err)), flush=True)


def main():
    cafile, user, password_file, mode = sys.argv[1:5]
    if mode == "hold":
        hold(cafile, user, password_file, int(sys.argv[5]), sys.argv[6])
        return
    if mode == "guess":
        guess(cafile, user, int(sys.argv[5]))
        return
    ftp = login(cafile, user, password_file)
    if mode == "try":
        try_paths(ftp, user, sys.argv[5], sys.argv[6:])
    elif mode == "delete-uploads":
        delete_uploads(ftp, float(sys.argv[5]), sys.argv[6:])
    elif mode == "cut":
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
