#!/usr/bin/env python3
"""Writes a small, realistic sample mailbox in Maildir++ form for the demo server.

    sample-mail.py --out DIR [--count 300] [--seed 7]

Folders (names in modified UTF-7 on disk, as Dovecot reads them): INBOX, Sent,
Archive, Archive/2025, Entwürfe, Projets été. Messages carry encoded-word subjects in
several charsets, 8-bit bodies, lines starting with ".", a few without Date, and
attachments up to a few hundred kilobytes. The same seed gives the same files.
"""

import argparse
import base64
import os
import random
import time

FOLDERS = [("INBOX", 0.45), ("Sent", 0.15), ("Archive", 0.05), ("Archive/2025", 0.2),
           ("Entwürfe", 0.08), ("Projets été", 0.07)]
PEOPLE = ["Alice Martin", "Bob Chen", "Carla Müller", "Dmitri Ivanov", "Élodie Durand",
          "Farid Haddad", "Grace Okafor", "Hiro Tanaka", "Ingrid Sørensen", "José García"]
TOPICS = ["Quarterly report", "Meeting notes", "Invoice 2025-{n}", "Holiday photos",
          "Re: project plan", "Server maintenance tonight", "Lunch on Friday?",
          "Budget draft v{n}", "Welcome aboard", "Your order #{n} has shipped"]
INTL = [("UTF-8", "Grüße aus München"), ("UTF-8", "Résumé de la réunion"),
        ("UTF-8", "Отчёт за квартал"), ("UTF-8", "会議の資料"), ("ISO-8859-1", "Café à côté"),
        ("UTF-8", "Emoji test 🎉 done")]
WORDS = ("the meeting project budget report quarter review schedule invoice release "
         "server mailbox folder backup archive message attachment update proposal "
         "deadline customer contract delivery estimate figures draft summary agenda").split()


def mutf7(name):
    out, buf = [], []

    def flush():
        if buf:
            raw = "".join(buf).encode("utf-16-be")
            out.append("&" + base64.b64encode(raw).decode().rstrip("=").replace("/", ",") + "-")
            buf.clear()
    for ch in name:
        if 0x20 <= ord(ch) <= 0x7e:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            buf.append(ch)
    flush()
    return "".join(out)


def encoded_word(charset, text):
    return "=?%s?B?%s?=" % (charset, base64.b64encode(text.encode(charset)).decode())


def address(name):
    user = name.split()[0].lower().encode("ascii", "ignore").decode() or "user"
    return "%s <%s@example.org>" % (encoded_word("UTF-8", name) if not name.isascii() else name, user)


def paragraph(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def body_text(rng):
    lines = []
    for _ in range(rng.randint(2, 8)):
        p = paragraph(rng, rng.randint(8, 40))
        while len(p) > 72:
            cut = p.rfind(" ", 0, 72)
            lines.append(p[:cut])
            p = p[cut + 1:]
        lines.append(p)
        lines.append("")
    if rng.random() < 0.2:
        lines.insert(1, ".a line that starts with a dot")
        lines.insert(2, ".")
    return "\n".join(lines)


def message(rng, idx, folder, ts):
    me = "Demo User <demo@example.org>"
    other = address(rng.choice(PEOPLE))
    frm, to = (me, other) if folder == "Sent" else (other, me)
    if rng.random() < 0.3:
        subject = encoded_word(*rng.choice(INTL))
    else:
        subject = rng.choice(TOPICS).format(n=idx)
    headers = ["From: " + frm, "To: " + to, "Subject: " + subject,
               "Message-ID: <demo.%d@example.org>" % idx, "MIME-Version: 1.0"]
    if rng.random() > 0.03:
        tz = rng.choice([0, 60, 120, -300, 330, 540])
        stamp = time.strftime("%a, %d %b %Y %H:%M:%S", time.gmtime(ts + tz * 60))
        headers.insert(3, "Date: %s %s%02d%02d" % (stamp, "+" if tz >= 0 else "-", abs(tz) // 60, abs(tz) % 60))
    text = body_text(rng)
    if rng.random() < 0.25:
        boundary = "=_demo_%d_%d" % (idx, rng.randint(0, 1 << 30))
        size = rng.choice([2_000, 20_000, 150_000, 400_000])
        blob = base64.encodebytes(rng.randbytes(size)).decode()
        name = rng.choice(["report.pdf", "photo.jpg", "Übersicht.xlsx", "notes.txt"])
        headers.append('Content-Type: multipart/mixed; boundary="%s"' % boundary)
        body = ("This is a multi-part message in MIME format.\n\n--%s\n"
                "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n%s\n"
                "Grüße, naïve café — ok\n\n--%s\nContent-Type: application/octet-stream\n"
                "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename*=UTF-8''%s\n\n"
                "%s\n--%s--\n") % (boundary, text, boundary, name.encode().hex(), blob, boundary)
    else:
        headers.append("Content-Type: text/plain; charset=UTF-8")
        headers.append("Content-Transfer-Encoding: 8bit")
        body = text + "\nGrüße — à bientôt\n"
    return ("\n".join(headers) + "\n\n" + body).encode("utf-8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    maildir = os.path.join(args.out, "Maildir")
    dirs = {}
    for name, _ in FOLDERS:
        d = maildir if name == "INBOX" else os.path.join(maildir, "." + ".".join(mutf7(p) for p in name.split("/")))
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        dirs[name] = d
    with open(os.path.join(maildir, "subscriptions"), "w") as f:
        f.write("".join(mutf7(n) + "\n" for n, _ in FOLDERS if n != "INBOX"))
    names = [n for n, _ in FOLDERS]
    weights = [w for _, w in FOLDERS]
    start = 1_735_689_600  # 2025-01-01
    for idx in range(1, args.count + 1):
        folder = rng.choices(names, weights)[0]
        ts = start + idx * 86_400 * 300 // args.count + rng.randint(0, 3600)
        data = message(rng, idx, folder, ts)
        path = os.path.join(dirs[folder], "cur", "%d.%d.demo:2,S" % (ts, idx))
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (ts, ts))
    print("sample mail: %d messages in %d folders under %s" % (args.count, len(FOLDERS), maildir))


if __name__ == "__main__":
    main()
