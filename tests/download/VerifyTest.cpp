#include "download/Verify.h"

#include "download/MessageFileNaming.h"
#include "download/MessageSource.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

TEST(Verify, UidSets) {
    const struct {
        const char* name;
        std::vector<quint32> uids;
        const char* text;
    } kCases[] = {
        {"none", {}, ""},
        {"one", {7}, "7"},
        {"runs joined, out of order, twice", {99, 4, 100, 17, 101, 4}, "4,17,99:101"},
        {"two in a row", {1, 2}, "1:2"},
        {"top of the range", {4294967294u, 4294967295u}, "4294967294:4294967295"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(download::uidSetText(c.uids), QString::fromLatin1(c.text));
    }
}

TEST(Verify, MissingAreThoseTheIndexCannotVouchFor) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        download::DownloadIndexWriter writer(dir.path(), QStringLiteral("INBOX"), 3);
        for (const quint32 uid : {10u, 11u, 12u})
            writer.record(uid, QStringLiteral("%1.eml").arg(uid));
    }
    for (const char* name : {"10.eml", "12.eml", "13.eml"}) {   // 13 is there but was never indexed
        QFile file(dir.path() + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const download::DownloadIndex index = download::DownloadIndex::read(dir.path(), QStringLiteral("INBOX"), 3);
    EXPECT_EQ(download::missingUids({10, 11, 12, 13}, index, dir.path()), (std::vector<quint32>{11, 13}));

    const download::DownloadIndex renumbered = download::DownloadIndex::read(dir.path(), QStringLiteral("INBOX"), 4);
    EXPECT_EQ(download::missingUids({10, 12}, renumbered, dir.path()), (std::vector<quint32>{10, 12}));
}

TEST(Verify, Lines) {
    EXPECT_EQ(download::verifyLine({QStringLiteral("INBOX"), false, 120, {}}),
              QStringLiteral("INBOX: all 120 messages have their file"));
    EXPECT_EQ(download::verifyLine({QStringLiteral("INBOX"), false, 120, {99, 4, 17, 100}}),
              QStringLiteral("INBOX: 4 of 120 messages have no file: UIDs 4,17,99:100"));
    EXPECT_EQ(download::verifyLine({QStringLiteral("Junk\r"), true, 0, {}}),
              QStringLiteral("Junk\\r: the server refused to open it"));
}

namespace {

// A server of mailboxes with their UIDs; a mailbox without an entry is refused.
class UidSource : public download::MessageSource {
public:
    struct Mailbox {
        std::vector<quint32> uids;
        std::optional<quint32> validity;
    };
    std::map<QString, Mailbox> mailboxes;
    int searches = 0;

    bool connected() const override { return true; }
    std::optional<int> select(const QString&) override {
        ADD_FAILURE() << "verify selects nothing";
        return std::nullopt;
    }
    std::optional<int> examine(const QString& name) override {
        const auto it = mailboxes.find(name);
        m_open = it == mailboxes.end() ? nullptr : &it->second;
        return m_open ? std::optional<int>(int(m_open->uids.size())) : std::nullopt;
    }
    int messageCount() const override { return m_open ? int(m_open->uids.size()) : 0; }
    std::optional<QByteArray> fetchMessage(int) override {
        ADD_FAILURE() << "verify fetches nothing";
        return std::nullopt;
    }
    std::optional<quint32> uidValidity() const override { return m_open ? m_open->validity : std::nullopt; }
    std::optional<std::vector<quint32>> uidSearchAll() override {
        ++searches;
        return m_open->uids;
    }

private:
    Mailbox* m_open = nullptr;
};

}   // namespace

TEST(Verify, EachMailboxIsExaminedAndComparedWithItsFoldersIndex) {
    QTemporaryDir destination;
    ASSERT_TRUE(destination.isValid());
    const QString inbox = destination.path() + QLatin1Char('/') + download::mailboxFolderName(QStringLiteral("INBOX"));
    ASSERT_TRUE(QDir().mkpath(inbox));
    {
        download::DownloadIndexWriter writer(inbox, QStringLiteral("INBOX"), 7);
        for (const quint32 uid : {10u, 12u}) {
            QFile file(inbox + QStringLiteral("/%1.eml").arg(uid));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            writer.record(uid, QStringLiteral("%1.eml").arg(uid));
        }
    }
    UidSource source;
    source.mailboxes[QStringLiteral("INBOX")] = {{10, 11, 12}, 7};
    source.mailboxes[QStringLiteral("Empty")] = {{}, 7};
    source.mailboxes[QStringLiteral("Renumbered")] = {{10}, std::nullopt};   // no UIDVALIDITY: nothing vouched for
    QStringList lines;
    const auto check = [&](const QStringList& names) {
        lines.clear();
        return download::verifyMailboxes(source, names, destination.path(), {},
                                         [&](const download::VerifiedMailbox& m) { lines << download::verifyLine(m); });
    };

    EXPECT_FALSE(check(
        {QStringLiteral("INBOX"), QStringLiteral("Junk"), QStringLiteral("Empty"), QStringLiteral("Renumbered")}));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("INBOX: 1 of 3 messages have no file: UIDs 11"),
                                  QStringLiteral("Junk: the server refused to open it"),
                                  QStringLiteral("Empty: all 0 messages have their file"),
                                  QStringLiteral("Renumbered: 1 of 1 messages have no file: UIDs 10")}));
    EXPECT_EQ(source.searches, 2) << "an empty mailbox needs no search";

    source.mailboxes[QStringLiteral("INBOX")].uids = {10, 12};
    EXPECT_TRUE(check({QStringLiteral("INBOX"), QStringLiteral("Empty")}));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("INBOX: all 2 messages have their file"),
                                  QStringLiteral("Empty: all 0 messages have their file")}));
}
