/*
 * Checks the comparison of a mailbox with its folder on disk: missingUids finds the messages
 * without an indexed file, uidSetText shortens such a list, and verifyLine reports the outcome.
 */
#include "download/Verify.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(Verify, UidSets) {
    const struct {
        const char* name;
        // The text is sorted, without duplicates, and joins runs: 99, 100, 101 become 99:101. The
        // highest value needs care, since adding 1 to it wraps to 0.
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
        // The writer is destroyed at the end of this scope, before the index is read back.
        download::DownloadIndexWriter writer(dir.path(), QStringLiteral("INBOX"), 3);
        for (const quint32 uid : {10u, 11u, 12u})
            writer.record(uid, QStringLiteral("%1.eml").arg(uid));
    }
    for (const char* name : {"10.eml", "12.eml", "13.eml"}) {   // 13 is there but was never indexed
        QFile file(dir.path() + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const download::DownloadIndex index = download::DownloadIndex::read(dir.path(), QStringLiteral("INBOX"), 3);
    // A message needs both an index entry and a file: 11 has only the entry, 13 only the file.
    EXPECT_EQ(download::missingUids({10, 11, 12, 13}, index, dir.path()), (std::vector<quint32>{11, 13}));

    const download::DownloadIndex renumbered = download::DownloadIndex::read(dir.path(), QStringLiteral("INBOX"), 4);
    // The index was recorded under 3 and is read under 4, so its entries do not count, although
    // both files exist.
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
