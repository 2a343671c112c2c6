#!/usr/bin/env python3
"""The interop test account, kept server independent by going through IMAP only.

    account.py corpus DIR                    write the messages the account holds
    account.py seed CONN CORPUS              create the mailboxes, APPEND the messages
    account.py snapshot CONN CORPUS OUT      save what the server serves (BODY.PEEK[])
    account.py check-list MANIFEST FILE      compare `quarvel-cli list` output with OUT
    account.py check-download MANIFEST DIR STDOUT STDERR STATUS [--allow-noselect-exit]
                                             (exits 3 when it passed only by that allowance)
    account.py create-user CONN MAILBOX      (Cyrus) an admin creates the user's INBOX
    account.py seed-copies CONN CORPUS       put some messages in two or three mailboxes (exits 4,
                                             saying why, when the server gives no shared ids)
    account.py snapshot ... --ids            also save each message's id (X-GM-MSGID or EMAILID)
    account.py check-copies MANIFEST DIR REPORT
                                             each id's files are one file, its body fetched once

CONN is --port N --user NAME --password-file FILE [--host H] (plain IMAP on the loopback).
Each check prints one line per finding and exits 1 when one fails."""
import argparse
import base64
import hashlib
import imaplib
import json
import os
import random
import re
import unicodedata
import sys

# Mailboxes in logical form: "/" stands for the server's hierarchy separator.
MAILBOXES = ["INBOX", "Entwürfe", "Archive/2024", "Q&A", "Empty"]


# --- modified UTF-7 (RFC 3501 section 5.1.3) -------------------------------------------

def mutf7_encode(text):
    out, pending = [], []

    def flush():
        if pending:
            raw = "".join(pending).encode("utf-16-be")
            out.append("&" + base64.b64encode(raw).decode().rstrip("=").replace("/", ",") + "-")
            pending.clear()

    for ch in text:
        if 0x20 <= ord(ch) <= 0x7e:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            pending.append(ch)
    flush()
    return "".join(out)


def mutf7_decode(name):
    out, i = [], 0
    while i < len(name):
        if name[i] == "&":
            j = name.index("-", i)
            if j == i + 1:
                out.append("&")
            else:
                b64 = name[i + 1:j].replace(",", "/")
                b64 += "=" * (-len(b64) % 4)
                out.append(base64.b64decode(b64).decode("utf-16-be"))
            i = j + 1
        else:
            out.append(name[i])
            i += 1
    return "".join(out)


# --- the messages ----------------------------------------------------------------------

def crlf(text):
    return text.replace("\n", "\r\n")


def message(subject, body, date="Mon, 02 Dec 2024 10:15:00 +0100", extra="", ending="\r\n"):
    head = "From: Ann Example <ann@example.com>\nTo: tester@example.com\n"
    if date:
        head += "Date: " + date + "\n"
    head += "Subject: " + subject + "\nMessage-ID: <" + hashlib.sha1(subject.encode()).hexdigest()[:16] + "@example.com>\n"
    return crlf(head + extra + "\n").encode("ascii") + body + ending.encode()


def big_message(size):
    raw = random.Random(20241202).randbytes(size * 3 // 4)
    b64 = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    head = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n"
    body = (b"--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nFive megabytes follow.\r\n"
            b"--b1\r\nContent-Type: application/octet-stream; name=\"noise.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"noise.bin\"\r\n\r\n"
            + b64 + b"--b1--")
    return message("Five megabytes", body, extra=head)


def corpus():
    """Logical mailbox name -> list of (file name, bytes)."""
    utf8 = "Grüße aus Köln, 10 € für das Café. Ελληνικά, 日本語.\n".encode("utf-8")
    inbox = [
        ("plain-ascii", message("Plain ASCII", b"Just text.\r\nSecond line.")),
        ("8bit-utf8-body", message("=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", utf8.replace(b"\n", b"\r\n").rstrip(b"\r\n"),
                                   extra="MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                                         "Content-Transfer-Encoding: 8bit\n")),
        ("latin1-body", message("Latin-1 body", "Café crème, Ärger, Øre, naïve ½.".encode("latin-1"),
                                extra="MIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n"
                                      "Content-Transfer-Encoding: 8bit\n")),
        ("8bit-header", crlf("From: Jörg Müller <joerg@example.com>\nTo: tester@example.com\n"
                             "Date: Tue, 03 Dec 2024 13:05:09 +0100\nSubject: Bücher für Ärzte\n\n").encode("latin-1")
         + b"Raw Latin-1 in the header, as some old clients send it.\r\n"),
        ("rfc2047-subject", message("=?ISO-8859-1?Q?Entw=FCrfe_=FCber_=C4pfel?=", b"Encoded words.\r\n")),
        ("no-date", message("No Date field", b"This message has no Date.\r\n", date=None)),
        ("no-final-newline", message("No final newline", b"The last line has no line break.", ending="")),
        ("dot-lines", message("Lines with dots", b".\r\n..\r\n.leading dot\r\n. \r\nend\r\n")),
        ("headers-only", crlf("From: ann@example.com\nSubject: Headers only\nDate: Wed, 04 Dec 2024 08:00:00 +0000\n\n").encode()),
        ("long-line", message("A long line", b"x" * 5000 + b"\r\n")),
        ("bare-lf", b"From: ann@example.com\nSubject: Bare LF line ends\nDate: Thu, 05 Dec 2024 09:00:00 +0000\n\nOne\nTwo\n"),
        ("five-megabytes", big_message(5 * 1024 * 1024)),
    ]
    for i in range(len(inbox), 50):
        inbox.append((f"filler-{i:02d}", message(f"Filler {i:02d}", f"Message {i}.\r\n".encode(),
                                                 date=f"Fri, {1 + i % 28:02d} Nov 2024 12:00:{i:02d} +0000")))
    return {
        "INBOX": inbox,
        "Entwürfe": [("draft-1", message("Entwurf eins", "Noch nicht fertig: Übermorgen.".encode("utf-8"),
                                          extra="Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n")),
                     ("draft-2", message("Entwurf zwei", b"Second draft.\r\n", date=None))],
        "Archive/2024": [("archived-1", message("Archived one", b"Old news.\r\n")),
                         ("archived-2", message("Archived two", b"Older news.\r\n"))],
        "Q&A": [("question", message("Question & answer", b"Q: why? A: because.\r\n"))],
        "Empty": [],
    }


def write_corpus(out):
    manifest = []
    for mailbox, messages in corpus().items():
        files = []
        for index, (name, data) in enumerate(messages, 1):
            fname = f"{index:02d}-{name}.eml"
            os.makedirs(os.path.join(out, "messages"), exist_ok=True)
            with open(os.path.join(out, "messages", clean_mailbox_name(mailbox) + "-" + fname), "wb") as f:
                f.write(data)
            files.append("messages/" + clean_mailbox_name(mailbox) + "-" + fname)
        manifest.append({"mailbox": mailbox, "files": files})
    with open(os.path.join(out, "corpus.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=1)


# --- folder names, as the download names them ------------------------------------------

def clean_mailbox_name(name):
    """Every unit that is not a letter, mark or digit (of any script) becomes a space; one
    left-to-right pass halves runs of spaces; ends trimmed; at most 200 UTF-16 units; empty
    gives "NoName"."""
    units = name.encode("utf-16-le", "surrogatepass")
    chars = [chr(int.from_bytes(units[i:i + 2], "little")) for i in range(0, len(units), 2)]
    chars = [c if (c.isalnum() or unicodedata.category(c).startswith("M")) else " " for c in chars]
    text = "".join(chars)
    out, i = [], 0
    while i < len(text):
        if text[i] == " " and i + 1 < len(text) and text[i + 1] == " ":
            out.append(" ")
            i += 2
        else:
            out.append(text[i])
            i += 1
    text = "".join(out).strip(" ")[:200]
    return text or "NoName"


# The same bytes in several mailboxes: logical mailbox -> corpus messages (mailbox, file) and
# messages of its own, by name. "plain-ascii" and the five megabytes also sit in INBOX.
COPIES = {
    "Copies A": [("INBOX", "plain-ascii"), "one", "two", "three"],
    "Copies B": ["one", "two", "four"],
    "Copies C": ["one", "four", ("INBOX", "five-megabytes")],
}


def copies_messages():
    own = {name: message(f"Copied {name}", f"This one is in more than one mailbox: {name}.\r\n".encode())
           for name in ("one", "two", "three", "four")}
    source = {(mailbox, name): data for mailbox, messages in corpus().items() for name, data in messages}
    return {mailbox: [(item if isinstance(item, str) else item[1],
                       own[item] if isinstance(item, str) else source[item]) for item in items]
            for mailbox, items in COPIES.items()}


# --- talking to the server -------------------------------------------------------------

def connect(args):
    with open(args.password_file, encoding="utf-8") as f:
        password = f.readline().rstrip("\r\n")
    imap = imaplib.IMAP4(args.host, args.port, timeout=60)
    imap.login(args.user, password)
    return imap


def quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def namespace(imap):
    """Personal namespace prefix and hierarchy separator."""
    typ, data = imap.namespace()
    m = re.match(rb'\(\("([^"]*)" (?:"(.)"|NIL)\)', data[0] or b"") if typ == "OK" else None
    if m:
        return m.group(1).decode(), (m.group(2) or b"/").decode()
    typ, data = imap.list('""', '""')
    m = re.match(rb'\([^)]*\) "(.)"', data[0] or b"")
    return "", (m.group(1).decode() if m else "/")


def server_name(prefix, sep, logical):
    if logical == "INBOX":
        return "INBOX"
    return prefix + mutf7_encode(logical.replace("/", sep))


LIST_LINE = re.compile(rb'\(([^)]*)\) (?:"((?:[^"\\]|\\.)*)"|NIL) (.*)$')


def list_mailboxes(imap):
    typ, data = imap.list('""', "*")
    if typ != "OK":
        raise SystemExit(f"LIST failed: {data}")
    result, i = [], 0
    while i < len(data):
        item = data[i]
        if isinstance(item, tuple):   # name sent as a literal
            head, name = item
            flags = re.match(rb'\(([^)]*)\)', head).group(1)
        elif not item:
            i += 1
            continue
        else:
            m = LIST_LINE.match(item)
            if not m:
                raise SystemExit(f"unreadable LIST line: {item!r}")
            flags, name = m.group(1), m.group(3)
            if name.startswith(b'"'):
                name = re.sub(rb'\\(.)', rb'\1', name[1:-1])
        i += 1
        flags = flags.decode().split()
        raw = name.decode()
        result.append({"name": raw, "decoded": mutf7_decode(raw), "flags": flags,
                       "selectable": not any(f.lower() in ("\\noselect", "\\nonexistent") for f in flags)})
    return result


def seed(args):
    with open(os.path.join(args.corpus, "corpus.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    imap = connect(args)
    prefix, sep = namespace(imap)
    print(f"  namespace: prefix {prefix!r}, separator {sep!r}")
    for entry in manifest:
        name = server_name(prefix, sep, entry["mailbox"])
        if name != "INBOX":
            typ, data = imap.create(quote(name))
            if typ != "OK":
                raise SystemExit(f"CREATE {name} refused: {data}")
        refused = 0
        for path in entry["files"]:
            with open(os.path.join(args.corpus, path), "rb") as f:
                body = f.read()
            try:
                typ, data = imap.append(quote(name), None, None, body)
            except imaplib.IMAP4.error as e:
                typ, data = "NO", [str(e).encode()]
            if typ != "OK":
                refused += 1
                print(f"  note: {name} refused {os.path.basename(path)}: {data[-1].decode(errors='replace')}")
        print(f"  {name}: {len(entry['files']) - refused} of {len(entry['files'])} appended")
    imap.logout()


def fetch_all(imap, name, count):
    """Message number -> bytes, as BODY.PEEK[] serves them."""
    messages = {}
    if count == 0:
        return messages
    typ, data = imap.fetch("1:*", "(BODY.PEEK[])")
    if typ != "OK":
        raise SystemExit(f"FETCH in {name} failed: {data}")
    for item in data:
        if isinstance(item, tuple):
            number = int(item[0].split()[0])
            messages[number] = item[1]
    if sorted(messages) != list(range(1, count + 1)):
        raise SystemExit(f"FETCH in {name} returned numbers {sorted(messages)[:5]}..., expected 1..{count}")
    return messages


def id_item(imap):
    """The FETCH item that names a message the same in every mailbox, or None; and CAPABILITY."""
    typ, data = imap.capability()
    caps = (data[0] or b"").decode().split() if typ == "OK" else []
    upper = {c.upper() for c in caps}
    return ("X-GM-MSGID" if "X-GM-EXT-1" in upper else "EMAILID" if "OBJECTID" in upper else None), caps


def fetch_ids(imap, name, count, item):
    """Message number -> id."""
    ids = {}
    if count == 0:
        return ids
    typ, data = imap.fetch("1:*", f"({item})")
    if typ != "OK":
        raise SystemExit(f"FETCH {item} in {name} failed: {data}")
    pattern = rb"EMAILID \(([^)\s]+)\)" if item == "EMAILID" else rb"X-GM-MSGID (\d+)"
    for line in data:
        line = line[0] if isinstance(line, tuple) else line
        m = re.match(rb"(\d+) \(.*?" + pattern, line or b"")
        if m:
            ids[int(m.group(1))] = m.group(2).decode()
    if sorted(ids) != list(range(1, count + 1)):
        raise SystemExit(f"FETCH {item} in {name} named numbers {sorted(ids)[:5]}..., expected 1..{count} "
                         f"(first line {data[0]!r})")
    return ids


def seed_copies(args):
    imap = connect(args)
    item, caps = id_item(imap)
    print(f"  CAPABILITY after login: {' '.join(caps)}")
    if item is None:
        print("  skipped: the server announces neither X-GM-EXT-1 nor OBJECTID, so it gives no message ids")
        imap.logout()
        return 4
    prefix, sep = namespace(imap)
    placed = {}   # bytes -> [(mailbox, number)]
    for mailbox, messages in copies_messages().items():
        name = server_name(prefix, sep, mailbox)
        typ, data = imap.create(quote(name))
        if typ != "OK":
            raise SystemExit(f"CREATE {name} refused: {data}")
        for number, (_label, body) in enumerate(messages, 1):
            typ, data = imap.append(quote(name), None, None, body)
            if typ != "OK":
                raise SystemExit(f"APPEND to {name} refused: {data}")
            placed.setdefault(body, []).append((name, number))
    for mailbox, messages in corpus().items():
        if mailbox == "INBOX":
            for number, (_label, body) in enumerate(messages, 1):
                if body in placed:
                    placed[body].append(("INBOX", number))
    ids = {}
    for name in {n for places in placed.values() for n, _ in places}:
        typ, data = imap.select(quote(name), readonly=True)
        if typ != "OK":
            raise SystemExit(f"SELECT {name} refused: {data}")
        ids[name] = fetch_ids(imap, name, int(data[0]), item)
        imap.close()
    imap.logout()
    split = [f"{' '.join(f'{n}:{i}' for n, i in places)} -> {' '.join(ids[n][i] for n, i in places)}"
             for places in placed.values() if len({ids[n][i] for n, i in places}) != 1]
    if split:
        print(f"  skipped: the server gives the same message a different {item} in each mailbox "
              f"(mailbox:number -> id): {'; '.join(split)}")
        return 4
    shared = [places for places in placed.values() if len(places) > 1]
    print(f"  {item}: {len(shared)} messages appended to 2 or 3 mailboxes each, every one with one {item} "
          f"in all of them (e.g. {ids[shared[0][0][0]][shared[0][0][1]]})")
    return 0


def snapshot(args):
    imap = connect(args)
    prefix, sep = namespace(imap)
    item = id_item(imap)[0] if args.ids else None
    if args.ids and item is None:
        raise SystemExit("snapshot --ids: the server gives no message ids")
    with open(os.path.join(args.corpus, "corpus.json"), encoding="utf-8") as f:
        seeded = {server_name(prefix, sep, e["mailbox"]): e["files"] for e in json.load(f)}
    boxes = list_mailboxes(imap)
    os.makedirs(args.out, exist_ok=True)
    altered = []
    for box in boxes:
        box["folder"] = clean_mailbox_name(box["decoded"])
        box["count"] = None
        if not box["selectable"]:
            continue
        typ, data = imap.select(quote(box["name"]), readonly=True)
        if typ != "OK":
            box["selectable"] = False
            box["refused"] = data[-1].decode(errors="replace")
            continue
        box["count"] = int(data[0])
        messages = fetch_all(imap, box["name"], box["count"])
        if item:
            box["ids"] = fetch_ids(imap, box["name"], box["count"], item)
        folder = os.path.join(args.out, box["folder"])
        os.makedirs(folder, exist_ok=True)
        for number, body in messages.items():
            with open(os.path.join(folder, f"{number}.eml"), "wb") as f:
                f.write(body)
        # What the server did to the appended bytes (a note, not a failure).
        files = [p for p in seeded.get(box["name"], [])]
        kept = []
        for path in files:
            with open(os.path.join(args.corpus, path), "rb") as f:
                kept.append((os.path.basename(path), f.read()))
        served = set(messages.values())
        for fname, data in kept:
            if data not in served:
                altered.append(f"{box['name']}/{fname}")
        imap.close()
    imap.logout()
    folders = [b["folder"] for b in boxes if b["selectable"]]
    if len(set(folders)) != len(folders):
        raise SystemExit(f"two selectable mailboxes share a folder name: {folders}")
    with open(os.path.join(args.out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(boxes, f, ensure_ascii=False, indent=1)
    for box in boxes:
        flags = " ".join(box["flags"])
        count = box["count"] if box["selectable"] else "-"
        print(f"  {box['decoded']:<22} {count!s:>4}  ({flags})")
    if altered:
        print(f"  note: served differently from what was appended (or refused): {', '.join(altered)}")
    else:
        print("  note: every appended message is served byte for byte as appended")


def load_manifest(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def check_list(args):
    boxes = load_manifest(args.manifest)
    with open(args.output, encoding="utf-8", errors="replace") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    failures = 0
    shown = {}
    for row in rows:
        if len(row) != 2:
            print(f"  FAIL unreadable list line: {row!r}")
            failures += 1
            continue
        shown[row[0]] = row[1]
    for box in boxes:
        want = str(box["count"]) if box["selectable"] else "-"
        got = shown.pop(box["decoded"], None)
        if got != want:
            print(f"  FAIL list shows {box['decoded']!r} as {got!r}, the server has {want}")
            failures += 1
    for name in shown:
        print(f"  FAIL list shows {name!r}, which the server does not list")
        failures += 1
    if not failures:
        print(f"  ok   list: {len(boxes)} mailboxes, names and counts as the server has them")
    return 1 if failures else 0


def check_download(args):
    boxes = load_manifest(args.manifest)
    expected_dir = os.path.dirname(args.manifest)
    failures = 0
    compared = 0
    mismatched = 0
    want_total = sum(b["count"] for b in boxes if b["selectable"])
    expected_folders = {b["folder"] for b in boxes if b["selectable"]}
    for box in boxes:
        if not box["selectable"]:
            continue
        folder = os.path.join(args.dest, box["folder"])
        if not os.path.isdir(folder):
            print(f"  FAIL no folder {box['folder']!r} for {box['decoded']!r}")
            failures += 1
            continue
        for number in range(1, box["count"] + 1):
            with open(os.path.join(expected_dir, box["folder"], f"{number}.eml"), "rb") as f:
                want = f.read()
            path = os.path.join(folder, f"{number}.eml")
            if not os.path.isfile(path):
                print(f"  FAIL {box['decoded']} message {number}: no file {box['folder']}/{number}.eml")
                failures += 1
                continue
            with open(path, "rb") as f:
                got = f.read()
            compared += 1
            if got != want:
                at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
                print(f"  FAIL {box['decoded']} message {number}: {len(got)} bytes written, server serves "
                      f"{len(want)}; first difference at byte {at}")
                mismatched += 1
                failures += 1
    for root, _dirs, files in os.walk(args.dest):
        folder = os.path.relpath(root, args.dest)
        for name in files:
            if name == ".quarvel-index":
                continue   # the folder's record of what was downloaded, not a message
            box = next((b for b in boxes if b["folder"] == folder and b["selectable"]), None)
            if box is None or not re.fullmatch(r"[1-9][0-9]*\.eml", name) or int(name[:-4]) > box["count"]:
                print(f"  FAIL unexpected file {os.path.join(folder, name)}")
                failures += 1
    noselect_folders = [b["folder"] for b in boxes if not b["selectable"] and b["folder"] not in expected_folders
                        and os.path.isdir(os.path.join(args.dest, b["folder"]))]
    if noselect_folders:
        # A mailbox that cannot hold messages gets no folder; tolerated with the known exit status.
        if args.allow_noselect_exit:
            print(f"  note: a folder was made for the unselectable {', '.join(noselect_folders)}")
        else:
            print(f"  FAIL a folder was made for the unselectable {', '.join(noselect_folders)}")
            failures += 1

    with open(args.stdout, encoding="utf-8", errors="replace") as f:
        out = f.read()
    with open(args.stderr, encoding="utf-8", errors="replace") as f:
        err = f.read()
    m = re.search(r"^Total Downloaded EML Files: (\d+)$", out, re.M)
    if not m or int(m.group(1)) != want_total:
        print(f"  FAIL summary says {m.group(0) if m else 'nothing'}; the server has {want_total} messages")
        failures += 1
    if re.search(r"^Not downloaded: ", out, re.M):
        print(f"  FAIL {re.search(r'^Not downloaded: .*$', out, re.M).group(0)}")
        failures += 1

    status = int(args.status)
    allowed = False
    refused = re.findall(r"^Mailbox not downloaded \(the server refused to select it\): (.*)$", err, re.M)
    noselect = {b["decoded"] for b in boxes if not b["selectable"]}
    if status == 0:
        print("  ok   exit status 0")
    elif (status == 1 and args.allow_noselect_exit and refused and set(refused) <= noselect
          and not re.search(r"^Not downloaded: ", out, re.M)):
        print(f"  ok   exit status 1, allowed: only the \\Noselect {', '.join(refused)} refused")
        allowed = True
    else:
        print(f"  FAIL exit status {status}" + (f" (refused: {', '.join(refused)})" if refused else ""))
        for line in err.splitlines()[-5:]:
            print(f"       stderr: {line}")
        failures += 1
    if compared:
        verdict = "FAIL" if mismatched else "ok  "
        print(f"  {verdict} bytes: {compared} files compared with BODY.PEEK[] of the server, {mismatched} differ")
    return 1 if failures else (3 if allowed else 0)


def check_copies(args):
    boxes = load_manifest(args.manifest)
    expected_dir = os.path.dirname(args.manifest)
    with open(args.report, encoding="utf-8") as f:
        report = json.load(f)
    groups = {}   # id -> [(box, number, size)]
    for box in boxes:
        if box["selectable"]:
            for number in range(1, box["count"] + 1):
                size = os.path.getsize(os.path.join(expected_dir, box["folder"], f"{number}.eml"))
                groups.setdefault(box["ids"][str(number)], []).append((box, number, size))
    shared = {i: places for i, places in groups.items() if len(places) > 1}
    failures = 0
    if not shared:
        print("  FAIL no id is shared by two messages: nothing to download once")
        return 1
    for message_id, places in shared.items():
        names = [f"{box['folder']}/{number}.eml" for box, number, _ in places]
        try:
            stats = [os.stat(os.path.join(args.dest, name)) for name in names]
        except OSError as e:
            print(f"  FAIL {message_id}: {e}")
            failures += 1
            continue
        inodes = {(s.st_dev, s.st_ino) for s in stats}
        if len(inodes) != 1 or min(s.st_nlink for s in stats) < len(places):
            print(f"  FAIL {message_id} is in {', '.join(names)}: {len(inodes)} separate files, "
                  f"link counts {[s.st_nlink for s in stats]}")
            failures += 1
    want_fetched = sum(places[0][2] for places in groups.values())
    want_not_fetched = sum(size for places in shared.values() for _box, _number, size in places[1:])
    want_placed = sum(len(places) - 1 for places in shared.values())
    got = (report.get("bytes_fetched"), report.get("bytes_not_fetched"))
    if got != (want_fetched, want_not_fetched):
        print(f"  FAIL report says bytes_fetched {got[0]}, bytes_not_fetched {got[1]}; each of the {len(groups)} "
              f"ids fetched once is {want_fetched} and {want_not_fetched}")
        failures += 1
    linked = sum(m.get("linked", 0) for m in report["mailboxes"])
    copied = sum(m.get("copied", 0) for m in report["mailboxes"])
    if (linked, copied) != (want_placed, 0):
        print(f"  FAIL report says {linked} linked and {copied} copied; {want_placed} files repeat a message "
              f"already on disk, and this file system takes hard links")
        failures += 1
    if not failures:
        print(f"  ok   {len(shared)} messages in {want_placed + len(shared)} files: one file each (hard links), "
              f"{want_fetched} bytes fetched, {want_not_fetched} not")
    return 1 if failures else 0


def create_user(args):
    imap = connect(args)
    typ, data = imap.create(quote(args.mailbox))
    imap.logout()
    if typ != "OK":
        raise SystemExit(f"CREATE {args.mailbox} refused: {data}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    def conn(p):
        p.add_argument("--host", default="127.0.0.1")
        p.add_argument("--port", type=int, required=True)
        p.add_argument("--user", required=True)
        p.add_argument("--password-file", required=True)

    p = sub.add_parser("corpus"); p.add_argument("out")
    p = sub.add_parser("seed"); conn(p); p.add_argument("corpus")
    p = sub.add_parser("snapshot"); conn(p); p.add_argument("corpus"); p.add_argument("out")
    p.add_argument("--ids", action="store_true")
    p = sub.add_parser("seed-copies"); conn(p); p.add_argument("corpus")
    p = sub.add_parser("check-copies")
    for name in ("manifest", "dest", "report"):
        p.add_argument(name)
    p = sub.add_parser("check-list"); p.add_argument("manifest"); p.add_argument("output")
    p = sub.add_parser("check-download")
    for name in ("manifest", "dest", "stdout", "stderr", "status"):
        p.add_argument(name)
    p.add_argument("--allow-noselect-exit", action="store_true")
    p = sub.add_parser("create-user"); conn(p); p.add_argument("mailbox")
    args = parser.parse_args()

    if args.command == "corpus":
        write_corpus(args.out)
    elif args.command == "seed":
        seed(args)
    elif args.command == "snapshot":
        snapshot(args)
    elif args.command == "check-list":
        return check_list(args)
    elif args.command == "check-download":
        return check_download(args)
    elif args.command == "seed-copies":
        return seed_copies(args)
    elif args.command == "check-copies":
        return check_copies(args)
    elif args.command == "create-user":
        create_user(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
