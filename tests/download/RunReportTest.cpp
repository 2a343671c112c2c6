/*
 * Checks the report on a run in its two forms, a single line of JSON and plain text with a line
 * for each mailbox. The tests fill a RunReport with mailbox entries, record messages given up on
 * through addFailure, which also raises the mailbox's count, and compare the complete output.
 * Names and reasons come from the server, so both forms have to escape them, each by its own
 * rules. Details such as failures, links or byte counts appear only when there is something to
 * tell.
 */
#include "download/RunReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

download::RunReport sample() {
    download::RunReport report;
    // The values are positional: name, folder, on the server, written, skipped, not downloaded.
    // Swapping two numbers would still compile. They add up, 3 + 115 + 2 = 120.
    report.mailboxes.push_back({QStringLiteral("INBOX"), QStringLiteral("/home/ann/mail/INBOX"), 120, 3, 115, 2});
    // One name with everything that could break the output: a letter outside ASCII, quotes, a
    // backslash, a tab, and "%2", which QString::arg would take for a place marker if the name
    // went into a text that is filled in further.
    report.mailboxes.push_back({QString::fromUtf16(u"Entwürfe \"alt\" \\ 50%2\t"),
                                QString::fromUtf16(u"/home/ann/mail/Entwürfe alt 50 2"), 4, 4, 0, 0});
    // The ending is left at its default, which the report shows as "complete".
    return report;
}

}   // namespace

TEST(RunReport, JsonHoldsEveryMailboxAndTheTotals) {
    const QByteArray json = download::reportJson(sample());
    // The bytes are compared as a whole, so the order of the keys and the newline at the end
    // belong to the format. QJsonObject sorts its keys and could not produce this order.
    EXPECT_EQ(json,
              QString::fromUtf16(
                  u"{\"mailboxes\":["
                  u"{\"name\":\"INBOX\",\"folder\":\"/home/ann/mail/INBOX\",\"on_server\":120,\"written\":3,"
                  u"\"skipped\":115,\"not_downloaded\":2},"
                  u"{\"name\":\"Entwürfe \\\"alt\\\" \\\\ 50%2\\t\",\"folder\":\"/home/ann/mail/Entwürfe alt 50 2\","
                  u"\"on_server\":4,\"written\":4,\"skipped\":0,\"not_downloaded\":0}],"
                  u"\"written\":7,\"not_downloaded\":2,\"ended\":\"complete\"}\n")
                  .toUtf8());

    QJsonParseError error{};
    // A failed parse gives an empty object, so it does no harm that the error is looked at only
    // afterwards.
    const QJsonObject parsed = QJsonDocument::fromJson(json, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    // Reading the name back shows that the escapes stand for the original characters, whatever the
    // expected text above says.
    EXPECT_EQ(parsed[QStringLiteral("mailboxes")].toArray().at(1).toObject()[QStringLiteral("name")].toString(),
              QString::fromUtf16(u"Entwürfe \"alt\" \\ 50%2\t"));
}

TEST(RunReport, EmptyRun) {
    // Even without mailboxes the list and the totals are written, so a reader of the JSON finds
    // these keys in an empty run too.
    EXPECT_EQ(download::reportJson({}),
              QByteArray("{\"mailboxes\":[],\"written\":0,\"not_downloaded\":0,\"ended\":\"complete\"}\n"));
}

// One message keeps "number"; a run has "first" and "last". A mailbox not opened says why and
// counts in the totals; the ending and its error close the report.
TEST(RunReport, JsonHoldsRunsRefusalsAndHowTheRunEnded) {
    download::RunReport report;
    // Uses the largest signed 32-bit number as the mailbox size to show that the counts hold up
    // there. The last value, not downloaded, starts at 0 and is raised by the two calls below.
    report.mailboxes.push_back({QStringLiteral("INBOX"), QStringLiteral("/m/INBOX"), 2147483647, 2, 0, 0});
    download::addFailure(report.mailboxes[0], 3, 3, QStringLiteral("no longer on the server"));
    // Takes a whole range in one call. It follows on from 3 but has another reason, so it stays a
    // separate entry. The count becomes 1 + 2147483644 = 2147483645, which together with the 2
    // written makes up the mailbox.
    download::addFailure(report.mailboxes[0], 4, 2147483647, QStringLiteral("run stopped"));
    report.mailboxes.push_back({QStringLiteral("Shelf"), QStringLiteral("/m/Shelf"), 0, 0, 0, 0});
    // A refused mailbox has no message counts to show for it. It is counted in
    // "mailboxes_not_downloaded" instead, which comes to 2 with the one below.
    report.mailboxes.back().refused = QStringLiteral("[CANNOT] not \"now\"");
    report.mailboxes.push_back({QStringLiteral("Archive"), QStringLiteral("/m/Archive"), 0, 0, 0, 0});
    report.mailboxes.back().notSelectable = true;
    report.ended = download::RunEnding::Error;
    report.error = QStringLiteral("Disk full");
    EXPECT_EQ(download::reportJson(report),
              QByteArray("{\"mailboxes\":["
                         "{\"name\":\"INBOX\",\"folder\":\"/m/INBOX\",\"on_server\":2147483647,\"written\":2,"
                         "\"skipped\":0,\"not_downloaded\":2147483645,\"failures\":["
                         "{\"number\":3,\"reason\":\"no longer on the server\"},"
                         "{\"first\":4,\"last\":2147483647,\"reason\":\"run stopped\"}]},"
                         "{\"name\":\"Shelf\",\"folder\":\"/m/Shelf\",\"on_server\":0,\"written\":0,\"skipped\":0,"
                         "\"not_downloaded\":0,\"refused\":\"[CANNOT] not \\\"now\\\"\"},"
                         "{\"name\":\"Archive\",\"folder\":\"/m/Archive\",\"on_server\":0,\"written\":0,"
                         "\"skipped\":0,\"not_downloaded\":0,\"not_selectable\":true}],"
                         "\"written\":2,\"not_downloaded\":2147483645,\"mailboxes_not_downloaded\":2,"
                         "\"ended\":\"error\",\"error\":\"Disk full\"}\n"));
    // In plain text the quotes in the server's reason stay as they are, while the JSON above has
    // to escape them.
    EXPECT_EQ(download::mailboxReportLine(report.mailboxes[1]),
              QStringLiteral("Shelf: 0 on the server, 0 written, 0 already there, 0 not downloaded "
                             "(the server refused to select it: [CANNOT] not \"now\")"));
    EXPECT_EQ(download::mailboxReportLine(report.mailboxes[2]),
              QStringLiteral("Archive: 0 on the server, 0 written, 0 already there, 0 not downloaded "
                             "(it cannot be selected)"));
}

TEST(RunReport, OneLinePerMailbox) {
    // Lines are separated by a carriage return, with none after the last. Only the tab in the name
    // is escaped here; the quotes and the backslash are printable and stay single, unlike in the
    // JSON.
    EXPECT_EQ(download::reportDetailsText(sample()),
              QString::fromUtf16(u"INBOX: 120 on the server, 3 written, 115 already there, 2 not downloaded\r"
                                 u"Entwürfe \"alt\" \\ 50%2\\t: 4 on the server, 4 written, 0 already there, "
                                 u"0 not downloaded"));
    // ESC ] begins a terminal command that sets the window title, BEL ends it, and 0x9b is the
    // one-character form of ESC [. Printed raw, a mailbox name could steer the user's terminal, so
    // each has to come out as visible text.
    download::MailboxReport steering{QStringLiteral("Evil\x1b]0;x\x07") + QChar(0x9b), QString(), 1, 0, 0, 1};
    EXPECT_EQ(download::mailboxReportLine(steering),
              QStringLiteral("Evil\\x1b]0;x\\x07\\x9b: 1 on the server, 0 written, 0 already there, 1 not downloaded"));
}

TEST(RunReport, FilesPlacedFromDiskAndTheBytesSavedAreShown) {
    download::RunReport report;
    download::MailboxReport labels{QStringLiteral("Work"), QStringLiteral("/m/Work"), 5, 4, 1, 0};
    // Linked and copied files are part of the 4 written, not added to them: 4 written and 1
    // already there make the 5 on the server.
    labels.linked = 2;
    labels.copied = 1;
    report.mailboxes = {download::MailboxReport{QStringLiteral("INBOX"), QStringLiteral("/m/INBOX"), 3, 3, 0, 0},
                        labels};
    // Setting the byte counts brings in the closing text line and the two JSON keys; the reports
    // in the tests above leave them unset and show neither.
    report.bytesFetched = 12345;
    report.bytesNotFetched = 6789;
    EXPECT_EQ(download::reportDetailsText(report),
              QStringLiteral("INBOX: 3 on the server, 3 written, 0 already there, 0 not downloaded\r"
                             "Work: 5 on the server, 4 written (2 linked, 1 copied), 1 already there, 0 not "
                             "downloaded\r"
                             "12345 bytes fetched, 6789 bytes already on disk not fetched again"));
    // INBOX has no linked or copied files and so gets neither key, while Work gets both.
    EXPECT_EQ(download::reportJson(report),
              QByteArray("{\"mailboxes\":["
                         "{\"name\":\"INBOX\",\"folder\":\"/m/INBOX\",\"on_server\":3,\"written\":3,"
                         "\"skipped\":0,\"not_downloaded\":0},"
                         "{\"name\":\"Work\",\"folder\":\"/m/Work\",\"on_server\":5,\"written\":4,"
                         "\"skipped\":1,\"not_downloaded\":0,\"linked\":2,\"copied\":1}],"
                         "\"written\":7,\"not_downloaded\":0,\"bytes_fetched\":12345,\"bytes_not_fetched\":6789,"
                         "\"ended\":\"complete\"}\n"));
}

TEST(RunReport, NumbersThatFailedAlikeInARowShareALine) {
    using N = std::pair<qint64, QString>;   // a number given up on, in the run's order
    const QString lost = QStringLiteral("connection lost");
    const QString gone = QStringLiteral("no longer on the server");
    const struct {
        const char* name;
        // The order matters: numbers are joined only with their neighbours in this list.
        std::vector<N> given;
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
        {"a walk downwards",
         {{9, lost}, {8, lost}, {7, lost}},
         {QStringLiteral("Messages 7 to 9 in INBOX not downloaded: connection lost")}},
        {"the same number again is not a run",
         {{5, lost}, {5, lost}},
         {QStringLiteral("Message 5 in INBOX not downloaded: connection lost"),
          QStringLiteral("Message 5 in INBOX not downloaded: connection lost")}},
        {"hostile reason",
         {{7, QStringLiteral("NO \x1b[2J")}, {8, QStringLiteral("NO \x1b[2J")}},
         {QStringLiteral("Messages 7 to 8 in INBOX not downloaded: NO \\x1b[2J")}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        download::MailboxReport mailbox{QStringLiteral("INBOX"), QString(), 10, 0, 0, 0};
        for (const auto& [number, reason] : c.given)
            download::addFailure(mailbox, number, number, reason);
        // Counts what was given, not the lines: 5 recorded twice counts as 2.
        EXPECT_EQ(mailbox.notDownloaded, qint64(c.given.size()));
        EXPECT_EQ(download::messageFailureLines(mailbox), c.lines);
    }
    // A large mailbox whose connection went early: one entry and one line, not one per number.
    download::MailboxReport big{QStringLiteral("INBOX"), QString(), 100000, 1, 0, 0};
    // Calls addFailure 99999 times, once for each number, as a run would that gives up on them one
    // by one.
    for (qint64 n = 2; n <= 100000; ++n)
        download::addFailure(big, n, n, lost);
    EXPECT_EQ(big.failures.size(), 1u);
    // 2 to 100000 are 99999 numbers; joining them into one entry must not lose any from the count.
    EXPECT_EQ(big.notDownloaded, 99999);
    EXPECT_EQ(download::messageFailureLines(big),
              QStringList{QStringLiteral("Messages 2 to 100000 in INBOX not downloaded: connection lost")});
}
