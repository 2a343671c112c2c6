#pragma once
// A small mail corpus for downloads from a real server: folders with a non-ASCII name, a
// hierarchy and no messages; messages with 8-bit bodies, lines of dots and "From ",
// encoded-word subjects, no Date, a folded Subject, no final line break and a
// multi-megabyte attachment. Each message comes with the date and subject parts its file
// names must carry, written out by hand.

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "DovecotFixture.h"
#include "download/MessageFileNaming.h"
#include "imap/ImapClient.h"
#include "platform/Error.h"

namespace downloadtest {

struct CorpusMailbox {
    QByteArray wire;   // as IMAP names it
    QString shown;     // as the mailbox list shows it
    QString folder;    // the folder a run makes for it
};

struct CorpusMessage {
    std::size_t mailbox;   // index into corpusMailboxes()
    int id;                // its sequence number there
    QByteArray bytes;      // CRLF lines, stored and served unchanged
    QString datePart;      // in the corpus time zone (see PinnedTimeZone)
    QString subjectPart;
};

// The time zone the date parts are written for: UTC+2 all year, so a conversion to local
// time shows and no daylight-saving rule interferes.
class PinnedTimeZone {
public:
    PinnedTimeZone() : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", "QRV-2");
        ::tzset();
    }
    ~PinnedTimeZone() {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        ::tzset();
    }
    PinnedTimeZone(const PinnedTimeZone&) = delete;
    PinnedTimeZone& operator=(const PinnedTimeZone&) = delete;

private:
    QByteArray m_old;
    bool m_had;
};

inline const std::vector<CorpusMailbox>& corpusMailboxes() {
    static const std::vector<CorpusMailbox> kMailboxes = {
        {"INBOX", QStringLiteral("INBOX"), QStringLiteral("INBOX")},
        {"Entw&APw-rfe", QString::fromUtf16(u"Entwürfe"), QString::fromUtf16(u"Entwürfe")},
        {"Archive/2025", QStringLiteral("Archive/2025"), QStringLiteral("Archive 2025")},
        {"Empty", QStringLiteral("Empty"), QStringLiteral("Empty")},
    };
    return kMailboxes;
}

// Header lines and body joined into one message; the body is taken as it is.
inline QByteArray corpusMessage(const std::vector<QByteArray>& headers, const QByteArray& body) {
    QByteArray bytes;
    for (const QByteArray& h : headers)
        bytes += h + "\r\n";
    return bytes + "\r\n" + body;
}

// A multipart message with a base64 attachment of `size` pseudo-random bytes.
inline QByteArray bigMessage(qsizetype size) {
    QByteArray blob(size, Qt::Uninitialized);
    QRandomGenerator random(20250314);
    for (qsizetype i = 0; i < size; ++i)
        blob[i] = char(random.bounded(256));
    const QByteArray encoded = blob.toBase64();
    QByteArray lines;
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        lines += encoded.mid(i, 76) + "\r\n";
    return corpusMessage(
        {"From: Ann <ann@example.org>", "To: bob@example.org",
         "Subject: =?UTF-8?Q?Bericht_=E2=80=93_Q1?=", "Date: Fri, 14 Mar 2025 23:59:59 +0100", "MIME-Version: 1.0",
         "Content-Type: multipart/mixed; boundary=\"=-=quarvel=-=\""},
        "This is a multi-part message in MIME format.\r\n"
        "--=-=quarvel=-=\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "Der Bericht h\xc3\xa4ngt an.\r\n.\r\n"
        "--=-=quarvel=-=\r\nContent-Type: application/octet-stream; name=\"report.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"report.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            lines + "--=-=quarvel=-=--\r\n");
}

inline const std::vector<CorpusMessage>& corpusMessages() {
    static const std::vector<CorpusMessage> kMessages = {
        {0, 1,
         corpusMessage(
             {"From: Ann Example <ann@example.org>", "To: Bob <bob@example.org>", "Subject: Re: Invoice [#123]",
              "Date: Tue, 03 Dec 2024 11:05:09 +0000", "Message-ID: <inv-123@example.org>"},
             "Please find the invoice below.\r\n\r\nTotal: 12.00 EUR\r\n"),
         QStringLiteral("2024-12-03 13-05-09"), QStringLiteral("Re Invoice #123")},
        {0, 2,
         corpusMessage(
             {"From: =?UTF-8?Q?J=C3=B6rg?= <joerg@example.org>", "To: ann@example.org",
              "Subject: =?UTF-8?B?R3LDvMOfZQ==?= aus =?ISO-8859-1?Q?K=F6ln?=", "Date: Mon, 2 Jun 2025 10:00:00 +0200",
              "MIME-Version: 1.0", "Content-Type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: 8bit"},
             "Gr\xc3\xbc\xc3\x9f"
             "e aus K\xc3\xb6ln!\r\n.\r\n..\r\n.leading dot\r\nFrom the desk of J\xc3\xb6rg\r\n"
             ">From quoted\r\n"),
         QStringLiteral("2025-06-02 10-00-00"), QString::fromUtf16(u"Grüße aus Köln")},
        {0, 3, corpusMessage({"From: c@example.org", "Subject: a:::b"}, ".\r\n..\r\nFrom here on\r\n\r\n.\r\n"),
         QStringLiteral("1899-12-30 00-00-00"), QStringLiteral("a  b")},
        {0, 4, corpusMessage({"From: c@example.org", "To: d@example.org"}, "Nothing to say.\r\n"),
         QStringLiteral("1899-12-30 00-00-00"), QStringLiteral("NoSubject")},
        {0, 5, bigMessage(3 * 1024 * 1024 + 17), QStringLiteral("2025-03-15 00-59-59"),
         QString::fromUtf16(u"Bericht – Q1")},
        {1, 1,
         corpusMessage(
             {"From: ann@example.org", "Subject: =?ISO-8859-1?Q?Entw=FCrfe?=", "Date: Sun, 31 Dec 2023 22:30:00 -0500",
              "MIME-Version: 1.0", "Content-Type: text/plain; charset=ISO-8859-1", "Content-Transfer-Encoding: 8bit"},
             "Sch\xf6ne Gr\xfc\xdf"
             "e, \xe4\xf6\xfc\r\n"),
         QStringLiteral("2024-01-01 05-30-00"), QString::fromUtf16(u"Entwürfe")},
        {1, 2,
         corpusMessage(
             {"From: ann@example.org", "Subject: =?UTF-8?B?RW50d8O8cmZl?=", "Date: Wed, 01 Jan 2025 00:00:00 GMT"},
             "Zweiter Entwurf\r\n"),
         QStringLiteral("2025-01-01 02-00-00"), QString::fromUtf16(u"Entwürfe")},
        {2, 1,
         corpusMessage({"From: ann@example.org", "Subject: Quarterly report / Q1?",
                        "Date: Thu, 17 Apr 2025 08:15:30 +0000 (UTC)"},
                       "Figures attached.\r\n"),
         QStringLiteral("2025-04-17 10-15-30"), QStringLiteral("Quarterly report  Q1")},
        {2, 2,
         corpusMessage({"From: ann@example.org", "Subject: A folded\r\n subject line"},
                       "From the archive\r\nlast line without a break"),
         QStringLiteral("1899-12-30 00-00-00"), QStringLiteral("A folded subject line")},
    };
    return kMessages;
}

// Stores the corpus in the server, one message at a time, and has an observer select the
// mailbox after each one, so the server numbers them in the order of the list. Returns
// "" or what went wrong.
inline QString storeCorpus(testsupport::DovecotFixture& dovecot) {
    imap::ImapClient observer([] {});
    observer.setTimeouts(5000, 20000);
    imap::ConnectionSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = dovecot.port();
    s.user = dovecot.user();
    s.password = dovecot.password();
    s.tls = imap::TlsMode::NoTls;
    try {
        observer.connectAndLogin(s);
        for (const CorpusMailbox& m : corpusMailboxes())
            dovecot.createMailbox(m.wire);
        for (const CorpusMessage& m : corpusMessages()) {
            const CorpusMailbox& box = corpusMailboxes().at(m.mailbox);
            dovecot.addMessage(box.wire, m.bytes);
            const std::optional<int> count = observer.select(box.shown);
            if (count != m.id)
                return QStringLiteral("%1 holds %2 messages, expected %3")
                    .arg(box.shown)
                    .arg(count.value_or(-1))
                    .arg(m.id);
        }
    } catch (const platform::Error& e) {
        return QStringLiteral("storing the corpus: ") + e.userText;
    }
    observer.disconnect();
    return {};
}

// The files a run in `style` must leave in the folder of mailbox `index`: name -> bytes.
// Names that meet in one folder take " (2)", " (3)", ... in message order.
inline std::map<QString, QByteArray> expectedFiles(download::FileNameStyle style, std::size_t index) {
    using download::FileNameStyle;
    std::map<QString, QByteArray> files;
    for (const CorpusMessage& m : corpusMessages()) {
        if (m.mailbox != index)
            continue;
        const QString id = QString::number(m.id);
        QString base;
        switch (style) {
            case FileNameStyle::Id:
                base = id;
                break;
            case FileNameStyle::Subject:
                base = m.subjectPart;
                break;
            case FileNameStyle::Datetime:
                base = m.datePart;
                break;
            case FileNameStyle::IdDatetimeSubject:
                base = id + u' ' + m.datePart + u' ' + m.subjectPart;
                break;
            case FileNameStyle::IdSubject:
                base = id + u' ' + m.subjectPart;
                break;
            case FileNameStyle::IdDatetime:
                base = id + u' ' + m.datePart;
                break;
        }
        QString name = base + QStringLiteral(".eml");
        for (int n = 2; files.count(name); ++n)
            name = base + QStringLiteral(" (%1).eml").arg(n);
        files[name] = m.bytes;
    }
    return files;
}

inline qint64 corpusSize() {
    return qint64(corpusMessages().size());
}

}   // namespace downloadtest
