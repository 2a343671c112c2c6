#include "download/Verify.h"

#include "download/MessageFileNaming.h"
#include "download/MessageSource.h"
#include "download/Sha256.h"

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
    const download::IndexAccount account{QStringLiteral("localhost"), 143, QStringLiteral("quarvel")};
    const auto writeFile = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.path() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    {
        download::DownloadIndexWriter writer(dir.path(), account, QStringLiteral("INBOX"), 3);
        for (const quint32 uid : {10u, 11u, 12u, 14u}) {
            const QByteArray bytes = "message " + QByteArray::number(uid);
            writer.record(uid, QStringLiteral("%1.eml").arg(uid), quint64(bytes.size()), download::Sha256::of(bytes));
            if (uid != 11)
                writeFile(QStringLiteral("%1.eml").arg(uid), bytes);
        }
        writer.flush();
    }
    writeFile(QStringLiteral("13.eml"), "message 13");   // there, but never indexed
    writeFile(QStringLiteral("14.eml"), "message XY");   // the same size, other bytes
    const download::DownloadIndex index =
        download::DownloadIndex::read(dir.path(), account, QStringLiteral("INBOX"), 3);
    EXPECT_EQ(download::missingUids({10, 11, 12, 13, 14}, index, dir.path()), (std::vector<quint32>{11, 13, 14}));

    const download::DownloadIndex renumbered =
        download::DownloadIndex::read(dir.path(), account, QStringLiteral("INBOX"), 4);
    EXPECT_EQ(download::missingUids({10, 12}, renumbered, dir.path()), (std::vector<quint32>{10, 12}));
}

namespace {

download::VerifiedMailbox checked(const QString& name, bool refused, qint64 onServer, std::vector<quint32> missing,
                                  const QString& cannotVerify = {}, const QStringList& otherAccounts = {}) {
    download::VerifiedMailbox m;
    m.name = name;
    m.refused = refused;
    m.onServer = onServer;
    m.missing = std::move(missing);
    m.cannotVerify = cannotVerify;
    m.otherAccounts = otherAccounts;
    return m;
}

}   // namespace

TEST(Verify, Lines) {
    EXPECT_EQ(download::verifyLine(checked(QStringLiteral("INBOX"), false, 120, {})),
              QStringLiteral("INBOX: all 120 messages have their file"));
    EXPECT_EQ(download::verifyLine(checked(QStringLiteral("INBOX"), false, 120, {99, 4, 17, 100})),
              QStringLiteral("INBOX: 4 of 120 messages have no file: UIDs 4,17,99:100"));
    EXPECT_EQ(download::verifyLine(checked(QStringLiteral("Junk\r"), true, 0, {})),
              QStringLiteral("Junk\\r: the server refused to open it"));
    EXPECT_EQ(download::verifyLine(checked(QStringLiteral("INBOX"), false, 5, {}, download::uidCountMismatch(5, 2))),
              QStringLiteral("INBOX: cannot be verified: the server listed 2 UIDs for 5 messages"));
    EXPECT_EQ(download::verifyLine(checked(QStringLiteral("INBOX"), false, 3, {1, 2, 3}, {},
                                           {QStringLiteral("a@imap.example.org:993")})),
              QStringLiteral("INBOX: 3 of 3 messages have no file: UIDs 1:3 (the index there belongs to "
                             "a@imap.example.org:993)"));
    EXPECT_EQ(download::uidCountMismatch(5, 5), QString());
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
    const download::IndexAccount account{QStringLiteral("localhost"), 143, QStringLiteral("quarvel")};
    {
        download::DownloadIndexWriter writer(inbox, account, QStringLiteral("INBOX"), 7);
        for (const quint32 uid : {10u, 12u}) {
            QFile file(inbox + QStringLiteral("/%1.eml").arg(uid));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            writer.record(uid, QStringLiteral("%1.eml").arg(uid), 0, download::Sha256::of({}));
        }
        writer.flush();
    }
    UidSource source;
    source.mailboxes[QStringLiteral("INBOX")] = {{10, 11, 12}, 7};
    source.mailboxes[QStringLiteral("Empty")] = {{}, 7};
    source.mailboxes[QStringLiteral("Renumbered")] = {{10}, std::nullopt};   // no UIDVALIDITY: nothing vouched for
    QStringList lines;
    const auto check = [&](const QStringList& names) {
        lines.clear();
        return download::verifyMailboxes(source, account, names, destination.path(), {},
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
