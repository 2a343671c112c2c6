#include "download/DownloadIndex.h"

#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using download::DownloadIndex;
using download::downloadIndexLine;
using download::DownloadIndexWriter;

namespace {

class DownloadIndexTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString folder() const { return m_dir.path(); }
    QString indexPath() const { return folder() + QStringLiteral("/.quarvel-index"); }

    QByteArray indexText() const {
        QFile file(indexPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void setIndexText(const QByteArray& text) const {
        QFile file(indexPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    void touch(const QString& name) const {
        QFile file(folder() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }

    QTemporaryDir m_dir;
};

const QString kInbox = QStringLiteral("INBOX");

}   // namespace

TEST_F(DownloadIndexTest, ReadsBackWhatWasRecorded) {
    {
        DownloadIndexWriter writer(folder(), kInbox, 1700000000);
        writer.record(1, QStringLiteral("1.eml"));
        writer.record(7, QString::fromUtf16(u"7 Grüße 100% fertig.eml"));
        writer.record(4294967295u, QStringLiteral(".hidden subject.eml"));
    }
    EXPECT_TRUE(indexText().startsWith("quarvel-index 1\n"));
    EXPECT_EQ(indexText().count('\n'), 4);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(indexPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const DownloadIndex index = DownloadIndex::read(folder(), kInbox, 1700000000);
    EXPECT_EQ(index.size(), 3);
    EXPECT_EQ(index.fileName(1), QStringLiteral("1.eml"));
    EXPECT_EQ(index.fileName(7), QString::fromUtf16(u"7 Grüße 100% fertig.eml"));
    EXPECT_EQ(index.fileName(4294967295u), QStringLiteral(".hidden subject.eml"));
    EXPECT_EQ(index.fileName(2), std::nullopt);
}

TEST_F(DownloadIndexTest, VouchesOnlyForFilesStillThere) {
    {
        DownloadIndexWriter writer(folder(), kInbox, 5);
        writer.record(1, QStringLiteral("1.eml"));
        writer.record(2, QStringLiteral("2.eml"));
        writer.record(3, QStringLiteral("3.eml"));
    }
    touch(QStringLiteral("1.eml"));
    ASSERT_TRUE(QDir(folder()).mkdir(QStringLiteral("3.eml")));   // a folder is no message file
    const DownloadIndex index = DownloadIndex::read(folder(), kInbox, 5);
    EXPECT_TRUE(index.hasFile(folder(), 1));
    EXPECT_FALSE(index.hasFile(folder(), 2));   // deleted by the user: download again
    EXPECT_FALSE(index.hasFile(folder(), 3));
    EXPECT_FALSE(index.hasFile(folder(), 4));   // never downloaded
}

TEST_F(DownloadIndexTest, KeptPerMailboxNameAndUidValidity) {
    // Both names clean to the folder "Archive 2025".
    const QString slash = QStringLiteral("Archive/2025");
    const QString space = QStringLiteral("Archive 2025");
    DownloadIndexWriter(folder(), slash, 9).record(1, QStringLiteral("1.eml"));
    DownloadIndexWriter(folder(), space, 9).record(2, QStringLiteral("2.eml"));
    DownloadIndexWriter(folder(), slash, 10).record(3, QStringLiteral("3.eml"));

    const DownloadIndex slashIndex = DownloadIndex::read(folder(), slash, 9);
    EXPECT_EQ(slashIndex.size(), 1);
    EXPECT_EQ(slashIndex.fileName(1), QStringLiteral("1.eml"));
    EXPECT_EQ(DownloadIndex::read(folder(), space, 9).fileName(1), std::nullopt);
    EXPECT_EQ(DownloadIndex::read(folder(), space, 9).fileName(2), QStringLiteral("2.eml"));
    // A new UIDVALIDITY: the server renumbered, so the old lines vouch for nothing.
    const DownloadIndex renumbered = DownloadIndex::read(folder(), slash, 10);
    EXPECT_EQ(renumbered.size(), 1);
    EXPECT_EQ(renumbered.fileName(3), QStringLiteral("3.eml"));
    EXPECT_EQ(DownloadIndex::read(folder(), QStringLiteral("archive/2025"), 9).size(), 0);
}

TEST_F(DownloadIndexTest, LaterLineForTheSameUidWins) {
    DownloadIndexWriter writer(folder(), kInbox, 5);
    writer.record(8, QStringLiteral("8.eml"));
    writer.record(8, QStringLiteral("8 (2).eml"));
    EXPECT_EQ(DownloadIndex::read(folder(), kInbox, 5).fileName(8), QStringLiteral("8 (2).eml"));
}

TEST(DownloadIndexParse, DamagedLinesVouchForNothing) {
    const QByteArray good = downloadIndexLine(kInbox, 5, 1, "1.eml");
    const QByteArray line2 = downloadIndexLine(kInbox, 5, 2, "2.eml");
    QByteArray flipped = line2;
    flipped[flipped.indexOf("2.eml")] = '3';
    QByteArray badCheck = line2;
    badCheck[badCheck.size() - 2] = badCheck[badCheck.size() - 2] == '0' ? '1' : '0';
    const auto withCheck = [](const QByteArray& body) {
        // A line whose check is right but whose fields are not.
        quint32 hash = 2166136261u;
        for (const char c : body) {
            hash ^= quint8(c);
            hash *= 16777619u;
        }
        return body + ' ' + QByteArray::number(hash, 16).rightJustified(8, '0') + '\n';
    };
    const QByteArray key = good.split(' ').at(1);

    const struct {
        const char* name;
        QByteArray line;
    } kCases[] = {
        {"torn: no newline", line2.chopped(1)},
        {"torn inside the name", line2.left(line2.indexOf("2.eml") + 2)},
        {"a changed byte", flipped},
        {"a wrong check", badCheck},
        {"CRLF", line2.chopped(1) + "\r\n"},
        {"binary garbage", QByteArray("\x00\xff\x01 U U U U\n", 12)},
        {"name with a slash", downloadIndexLine(kInbox, 5, 2, "../2.eml")},
        {"name ..", downloadIndexLine(kInbox, 5, 2, "..")},
        {"empty name", withCheck("U " + key + " 5 2 ")},
        {"raw space in the name", withCheck("U " + key + " 5 2 a b.eml")},
        {"bad escape", withCheck("U " + key + " 5 2 a%zz.eml")},
        {"cut escape", withCheck("U " + key + " 5 2 a%2")},
        {"UID 0", withCheck("U " + key + " 5 0 2.eml")},
        {"UID beyond 32 bits", withCheck("U " + key + " 5 4294967296 2.eml")},
        {"signed UID", withCheck("U " + key + " 5 +2 2.eml")},
        {"a sixth field", withCheck("U " + key + " 5 2 2.eml extra")},
        {"unknown kind", withCheck("V " + key + " 5 2 2.eml")},
        {"overlong", withCheck("U " + key + " 5 2 " + QByteArray(5000, 'a'))},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const DownloadIndex index = DownloadIndex::parse("quarvel-index 1\n" + good + c.line, kInbox, 5);
        EXPECT_EQ(index.fileName(2), std::nullopt);
        EXPECT_EQ(index.fileName(1), QStringLiteral("1.eml"));   // the good line still counts
        // And a good line after the damage still counts.
        if (c.line.endsWith('\n')) {
            EXPECT_EQ(DownloadIndex::parse(c.line + line2, kInbox, 5).fileName(2), QStringLiteral("2.eml"));
        }
    }
}

TEST(DownloadIndexParse, KilledAtAnyByteLosesNoWholeLine) {
    const QByteArray first = downloadIndexLine(kInbox, 5, 1, "1.eml");
    const QByteArray second = downloadIndexLine(kInbox, 5, 2, "2 Grüße.eml");
    const QByteArray text = "quarvel-index 1\n" + first + second;
    const qsizetype firstEnd = 16 + first.size();
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        const DownloadIndex index = DownloadIndex::parse(text.left(cut), kInbox, 5);
        EXPECT_EQ(index.fileName(1).has_value(), cut >= firstEnd);
        EXPECT_EQ(index.fileName(2).has_value(), cut == text.size());
    }
}

TEST_F(DownloadIndexTest, WriterClosesOffATornLine) {
    {
        DownloadIndexWriter writer(folder(), kInbox, 5);
        writer.record(1, QStringLiteral("1.eml"));
    }
    const QByteArray torn = downloadIndexLine(kInbox, 5, 2, "2.eml").left(20);
    setIndexText(indexText() + torn);
    DownloadIndexWriter(folder(), kInbox, 5).record(3, QStringLiteral("3.eml"));

    const DownloadIndex index = DownloadIndex::read(folder(), kInbox, 5);
    EXPECT_EQ(index.fileName(1), QStringLiteral("1.eml"));
    EXPECT_EQ(index.fileName(2), std::nullopt);
    EXPECT_EQ(index.fileName(3), QStringLiteral("3.eml"));
}

TEST_F(DownloadIndexTest, ReadsLargeIndexesAcrossItsPieces) {
    {
        DownloadIndexWriter writer(folder(), kInbox, 5);
        for (quint32 uid = 1; uid <= 3000; ++uid)
            writer.record(uid, QStringLiteral("%1 %2.eml").arg(uid).arg(QString(40, QLatin1Char('s'))));
    }
    // An overlong line that spans several read pieces, then one more good line.
    setIndexText(indexText() + QByteArray(200000, 'x') + '\n' + downloadIndexLine(kInbox, 5, 3001, "3001.eml"));
    const DownloadIndex index = DownloadIndex::read(folder(), kInbox, 5);
    EXPECT_EQ(index.size(), 3001);
    EXPECT_EQ(index.fileName(2999), QStringLiteral("2999 ") + QString(40, QLatin1Char('s')) + QStringLiteral(".eml"));
    EXPECT_EQ(index.fileName(3001), QStringLiteral("3001.eml"));
}

TEST_F(DownloadIndexTest, MissingOrForeignIndexVouchesForNothing) {
    EXPECT_EQ(DownloadIndex::read(folder(), kInbox, 5).size(), 0);
    ASSERT_TRUE(QDir(folder()).mkdir(QStringLiteral(".quarvel-index")));
    EXPECT_EQ(DownloadIndex::read(folder(), kInbox, 5).size(), 0);
    EXPECT_THROW(DownloadIndexWriter(folder(), kInbox, 5).record(1, QStringLiteral("1.eml")), platform::Error);
}

TEST_F(DownloadIndexTest, NeverWritesThroughALink) {
    const QString elsewhere = folder() + QStringLiteral("/elsewhere.txt");
    {
        QFile file(elsewhere);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mine\n");
    }
    ASSERT_EQ(::symlink("elsewhere.txt", QFile::encodeName(indexPath()).constData()), 0);
    try {
        DownloadIndexWriter(folder(), kInbox, 5).record(1, QStringLiteral("1.eml"));
        ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.userText.startsWith(QStringLiteral("Cannot write the download index \"") + indexPath() +
                                          QStringLiteral("\". ")))
            << e.what();
    }
    QFile file(elsewhere);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "mine\n");
}
