/*
 * Checks how mail::readMessageHeaders takes subject and date out of a raw message, and where
 * mail::headerBlock ends the header. The main table feeds in messages together with a fixed UTC
 * offset and compares the decoded subject and the wall clock at that offset, so the expected times
 * do not depend on the machine's own zone. The other tests cover the cut between header and body
 * with its size limit, and reading on several threads at once.
 */
#include "mail/MessageHeaders.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int kCet = 3600;   // a run's offset: one hour east of UTC

// "yyyy-MM-dd hh:mm:ss" of the wall clock, or "none" for no date.
std::string shown(const QDateTime& date) {
    // Gives a missing date a text of its own, so that rows with and without a date share one
    // comparison.
    if (!date.isValid())
        return "none";
    return date.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
}

}   // namespace

TEST(MessageHeaders, ReadsSubjectAndDate) {
    const struct {
        const char* name;
        QByteArray message;
        // White space between two encoded words is dropped, so a and b give ab, while the tab that
        // folds the line before plain text is kept. Raw 8-bit text is accepted both as UTF-8 and
        // as Latin-1.
        const char16_t* subject;
        // The time is converted, not copied: 13:05:09 -0500 is 18:05:09 UTC and so 19:05:09 here.
        // The offset is fixed and knows no summer time, so 12:00 UTC in July gives 13:00. Zone
        // -0000 counts as UTC. A date that cannot be read gives "none" and leaves the subject
        // unaffected.
        const char* date;   // wall clock at kCet
    } kCases[] = {
        {"plain", "Subject: Hello\r\nDate: Tue, 3 Dec 2024 13:05:09 +0100\r\n\r\nbody", u"Hello",
         "2024-12-03 13:05:09"},
        {"UTF-8 base64", "Subject: =?UTF-8?B?w6TDtsO8?=\r\n\r\n", u"äöü", "none"},
        {"ISO-8859-1 quoted-printable", "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\n\r\n", u"Grüße", "none"},
        {"Windows-1251", "Subject: =?windows-1251?B?z/Do4uXy?=\r\n\r\n", u"Привет", "none"},
        {"KOI8-R, lower case", "Subject: =?koi8-r?b?79Teo9Q=?=\r\n\r\n", u"Отчёт", "none"},
        {"ISO-2022-JP", "Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\r\n\r\n", u"日本語", "none"},
        {"ISO-8859-2", "Subject: =?iso-8859-2?B?WmG/87Pm?=\r\n\r\n", u"Zażółć", "none"},
        {"Shift_JIS", "Subject: =?Shift_JIS?B?jI+WvA==?=\r\n\r\n", u"件名", "none"},
        {"mixed words and text", "Subject: Re: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus =?windows-1251?B?z/Do4uXy?=\r\n\r\n",
         u"Re: Grüße aus Привет", "none"},
        {"adjacent encoded words join", "Subject: =?UTF-8?Q?a?= =?UTF-8?Q?b?=\r\n\r\n", u"ab", "none"},
        {"folded over lines", "Subject: =?UTF-8?Q?Hello?=\r\n =?UTF-8?Q?_World?=\r\n\tagain\r\n\r\n",
         u"Hello World\tagain", "none"},
        {"raw UTF-8",
         "Subject: Gr\xc3\xbc\xc3\x9f"
         "e\r\n\r\n",
         u"Grüße", "none"},
        {"raw Latin-1",
         "Subject: Gr\xfc\xdf"
         "e\r\n\r\n",
         u"Grüße", "none"},
        {"field names in any case", "SUBJECT: upper\r\ndate: Tue, 3 Dec 2024 13:05:09 +0100\r\n\r\n", u"upper",
         "2024-12-03 13:05:09"},
        {"space before the colon", "Subject : spaced\r\n\r\n", u"spaced", "none"},
        {"bare line feeds", "Subject: lf\nDate: Tue, 3 Dec 2024 13:05:09 +0100\n\nbody\n", u"lf",
         "2024-12-03 13:05:09"},
        {"first of two fields", "Subject: one\r\nSubject: two\r\n\r\n", u"one", "none"},
        {"fields in the body are not read",
         "From: a@example.test\r\n\r\nSubject: body\r\nDate: Tue, 3 Dec 2024 13:05:09 +0100\r\n", u"", "none"},
        {"message without a body", "Subject: headers only\r\nDate: Tue, 3 Dec 2024 13:05:09 +0100", u"headers only",
         "2024-12-03 13:05:09"},
        {"empty header block", "\r\nSubject: no", u"", "none"},
        {"empty message", "", u"", "none"},
        {"other zone to the run's offset", "Date: Tue, 3 Dec 2024 13:05:09 -0500\r\n\r\n", u"", "2024-12-03 19:05:09"},
        {"summer date at the run's offset", "Date: Mon, 1 Jul 2024 12:00:00 +0000\r\n\r\n", u"", "2024-07-01 13:00:00"},
        {"no weekday, two-digit year, no seconds", "Date: 3 Dec 24 13:05 GMT\r\n\r\n", u"", "2024-12-03 14:05:00"},
        {"obsolete zone name", "Date: Thu, 01 Jan 98 10:00:00 EST\r\n\r\n", u"", "1998-01-01 16:00:00"},
        {"zone -0000 and a comment", "Date: Tue, 3 Dec 2024 13:05:09 -0000 (UTC)\r\n\r\n", u"", "2024-12-03 14:05:09"},
        {"folded date", "Date: Tue, 3 Dec 2024\r\n 13:05:09 +0100\r\n\r\n", u"", "2024-12-03 13:05:09"},
        {"garbage date", "Date: next Tuesday\r\n\r\n", u"", "none"},
        {"impossible day", "Date: Mon, 32 Dec 2024 10:00:00 +0000\r\n\r\n", u"", "none"},
        {"empty date", "Date:\r\n\r\n", u"", "none"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const mail::MessageHeaders headers = mail::readMessageHeaders(c.message, kCet);
        EXPECT_EQ(headers.subject, QString::fromUtf16(c.subject));
        EXPECT_EQ(shown(headers.date), c.date);
        if (headers.date.isValid()) {
            // Needs its own check because shown() leaves the offset out, so a right wall clock
            // with a wrong offset would otherwise pass.
            EXPECT_EQ(headers.date.offsetFromUtc(), kCet);
        }
    }
}

TEST(MessageHeaders, HeaderBlockEndsAtTheFirstEmptyLine) {
    const struct {
        const char* name;
        QByteArray message;
        // Keeps the line end of the last field but not the empty line after it. CR LF and a bare
        // LF both end a line, while in "A: 1\r\r\n" the extra CR belongs to the line and does not
        // make an empty one. Without an empty line the whole input is header.
        QByteArray block;
    } kCases[] = {
        {"CRLF", "A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore", "A: 1\r\nB: 2\r\n"},
        {"LF", "A: 1\n\nbody", "A: 1\n"},
        {"empty at the start", "\r\nbody", ""},
        {"no empty line", "A: 1\r\nB: 2", "A: 1\r\nB: 2"},
        {"CR alone is no line end", "A: 1\r\r\nB: 2\r\n\r\n", "A: 1\r\r\nB: 2\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mail::headerBlock(c.message), c.block);
    }

    // A large body is never looked at: a header block without end stops at the limit.
    const QByteArray endless(mail::kMaxHeaderBytes + 10, 'x');
    EXPECT_EQ(mail::headerBlock(endless).size(), mail::kMaxHeaderBytes);
}

TEST(MessageHeaders, ReadsOnSeveralThreadsAtOnce) {
    // GMime is set up on first use, from whichever thread comes first.
    std::vector<std::thread> threads;
    // Sized before the threads start, so no element moves while they run. Each thread writes its
    // own element, which needs no lock.
    std::vector<QString> subjects(4);
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        // i is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&subjects, i] {
            subjects[i] = mail::readMessageHeaders("Subject: =?UTF-8?B?w6TDtsO8?=\r\n\r\n", 0).subject;
        });
    }
    // The results may be read only after the joins, and destroying a thread that is still joinable
    // would end the program.
    for (auto& t : threads)
        t.join();
    for (const QString& subject : subjects)
        EXPECT_EQ(subject, QString::fromUtf16(u"äöü"));
}
