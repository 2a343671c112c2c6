#include "download/RunReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <vector>

namespace {

download::RunReport sample() {
    download::RunReport report;
    report.mailboxes.push_back({QStringLiteral("INBOX"), QStringLiteral("/home/ann/mail/INBOX"), 120, 3, 115, 2});
    report.mailboxes.push_back({QString::fromUtf16(u"Entwürfe \"alt\" \\ 50%2\t"),
                                QString::fromUtf16(u"/home/ann/mail/Entwürfe alt 50 2"), 4, 4, 0, 0});
    return report;
}

}   // namespace

TEST(RunReport, JsonHoldsEveryMailboxAndTheTotals) {
    const QByteArray json = download::reportJson(sample());
    EXPECT_EQ(json,
              QString::fromUtf16(
                  u"{\"mailboxes\":["
                  u"{\"name\":\"INBOX\",\"folder\":\"/home/ann/mail/INBOX\",\"on_server\":120,\"written\":3,"
                  u"\"skipped\":115,\"not_downloaded\":2},"
                  u"{\"name\":\"Entwürfe \\\"alt\\\" \\\\ 50%2\\t\",\"folder\":\"/home/ann/mail/Entwürfe alt 50 2\","
                  u"\"on_server\":4,\"written\":4,\"skipped\":0,\"not_downloaded\":0}],"
                  u"\"written\":7,\"not_downloaded\":2}\n")
                  .toUtf8());

    QJsonParseError error{};
    const QJsonObject parsed = QJsonDocument::fromJson(json, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(parsed[QStringLiteral("mailboxes")].toArray().at(1).toObject()[QStringLiteral("name")].toString(),
              QString::fromUtf16(u"Entwürfe \"alt\" \\ 50%2\t"));
}

TEST(RunReport, EmptyRun) {
    EXPECT_EQ(download::reportJson({}), QByteArray("{\"mailboxes\":[],\"written\":0,\"not_downloaded\":0}\n"));
}

TEST(RunReport, OneLinePerMailbox) {
    EXPECT_EQ(download::reportDetailsText(sample()),
              QString::fromUtf16(u"INBOX: 120 on the server, 3 written, 115 already there, 2 not downloaded\r"
                                 u"Entwürfe \"alt\" \\ 50%2\\t: 4 on the server, 4 written, 0 already there, "
                                 u"0 not downloaded"));
    download::MailboxReport steering{QStringLiteral("Evil\x1b]0;x\x07") + QChar(0x9b), QString(), 1, 0, 0, 1};
    EXPECT_EQ(download::mailboxReportLine(steering),
              QStringLiteral("Evil\\x1b]0;x\\x07\\x9b: 1 on the server, 0 written, 0 already there, 1 not downloaded"));
}

TEST(RunReport, NumbersThatFailedAlikeInARowShareALine) {
    using F = download::MessageFailure;
    const QString lost = QStringLiteral("connection lost");
    const QString gone = QStringLiteral("no longer on the server");
    const struct {
        const char* name;
        std::vector<F> failures;
        QStringList lines;
    } kCases[] = {
        {"one", {{3, gone}}, {QStringLiteral("Message 3 in INBOX not downloaded: no longer on the server")}},
        {"a run, then a gap",
         {{4, lost}, {5, lost}, {6, lost}, {9, lost}},
         {QStringLiteral("Messages 4 to 6 in INBOX not downloaded: connection lost"),
          QStringLiteral("Message 9 in INBOX not downloaded: connection lost")}},
        {"the reason changes inside a run",
         {{2, gone}, {3, lost}, {4, lost}},
         {QStringLiteral("Message 2 in INBOX not downloaded: no longer on the server"),
          QStringLiteral("Messages 3 to 4 in INBOX not downloaded: connection lost")}},
        {"hostile reason",
         {{7, QStringLiteral("NO \x1b[2J")}, {8, QStringLiteral("NO \x1b[2J")}},
         {QStringLiteral("Messages 7 to 8 in INBOX not downloaded: NO \\x1b[2J")}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        download::MailboxReport mailbox{QStringLiteral("INBOX"), QString(), 10, 0, 0, qint64(c.failures.size())};
        mailbox.failures = c.failures;
        EXPECT_EQ(download::messageFailureLines(mailbox), c.lines);
    }
    // A large mailbox whose connection went early: one line, not one per number.
    download::MailboxReport big{QStringLiteral("INBOX"), QString(), 100000, 1, 0, 99999};
    for (qint64 n = 2; n <= 100000; ++n)
        big.failures.push_back({n, lost});
    EXPECT_EQ(download::messageFailureLines(big),
              QStringList{QStringLiteral("Messages 2 to 100000 in INBOX not downloaded: connection lost")});
}
