#!/usr/bin/env python3
"""Answers Courier's authentication socket for one test account, so Courier-IMAP signs
users in without its authdaemond, which reads its configuration from fixed system paths.

    courier-auth.py SOCKET USER PASSWORD_FILE MAILDIR

Requests (one per connection, after optional KEY=value lines): "PRE . service user" looks the account up; "AUTH n" then
n bytes "service\\nlogin\\nuser\\npassword\\n" checks a password. Replies are KEY=value
lines closed by a line holding ".", or "FAIL"."""
import hmac
import os
import pwd
import re
import socket
import sys


def account(user, maildir):
    me = pwd.getpwuid(os.getuid())
    return (f"UID={me.pw_uid}\nGID={me.pw_gid}\nHOME={os.path.dirname(maildir)}\n"
            f"MAILDIR={maildir}\nADDRESS={user}\n.\n").encode()


def answer(conn, user, password, maildir):
    data = b""
    conn.settimeout(10)
    while True:
        # The client may put KEY=value lines (the peer's address) before the request.
        while b"\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        first, _, rest = data.partition(b"\n")
        if not re.fullmatch(rb"[A-Z_]+=.*", first):
            break
        data = rest
    words = first.decode("utf-8", "replace").split()
    reply = b"FAIL\n"
    if len(words) == 4 and words[0] == "PRE" and words[3] == user:
        reply = account(user, maildir)
    elif len(words) == 2 and words[0] == "AUTH" and words[1].isdigit():
        need = int(words[1])
        while len(rest) < need:
            chunk = conn.recv(4096)
            if not chunk:
                return
            rest += chunk
        lines = rest[:need].decode("utf-8", "replace").split("\n")
        if (len(lines) >= 4 and lines[1] == "login" and lines[2] == user
                and hmac.compare_digest(lines[3].encode(), password.encode())):
            reply = account(user, maildir)
    conn.sendall(reply)


def main():
    path, user, password_file, maildir = sys.argv[1:5]
    with open(password_file, encoding="utf-8") as f:
        password = f.read().strip()
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    os.chmod(path, 0o777)
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        with conn:
            try:
                answer(conn, user, password, maildir)
            except OSError:
                pass


if __name__ == "__main__":
    main()
