#include "download/RunReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

download::RunReport sample() {
    download::RunReport report;
    report.mailboxes.push_back({QStringLiteral("INBOX"), QStringLiteral("/home/ann/mail/INBOX"), 120, 3, 115, 2});
    report.mailboxes.push_back({QString::fromUtf16(u"Entwürfe \"alt\" \\ 50%2\t"),
                                QString::fromUtf16(u"/home/ann/mail/Entwürfe alt 50 2"), 4, 4, 0, 0});
    return report;
}

}  // namespace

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
                                 u"Entwürfe \"alt\" \\ 50%2?: 4 on the server, 4 written, 0 already there, "
                                 u"0 not downloaded"));
    download::MailboxReport steering{QStringLiteral("Evil\x1b]0;x\x07") + QChar(0x9b), QString(), 1, 0, 0, 1};
    EXPECT_EQ(download::mailboxReportLine(steering),
              QStringLiteral("Evil?]0;x??: 1 on the server, 0 written, 0 already there, 1 not downloaded"));
}
