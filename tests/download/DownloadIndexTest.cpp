/*
 * Tests the hidden index a download leaves beside its message files: one line per file, tied to an
 * account, a mailbox, a UIDVALIDITY and a UID, with size and digest to tell whether the file is
 * still the same. Lines go in through DownloadIndexWriter, which holds them until flush(), and
 * come back through DownloadIndex::read, or through DownloadIndex::parse where the text is made up
 * in memory. In between, tests alter the message files or the index text. A damaged line must
 * vouch for nothing and leave the good lines around it in force.
 */
#include "download/DownloadIndex.h"

#include "download/Sha256.h"
#include "platform/Error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using download::DownloadIndex;
using download::downloadIndexLine;
using download::DownloadIndexWriter;
using download::FileCheck;
using download::IndexAccount;

namespace {

const QString kInbox = QStringLiteral("INBOX");
const IndexAccount kAlice{QStringLiteral("imap.example.org"), 993, QStringLiteral("alice")};
const IndexAccount kBob{QStringLiteral("imap.example.org"), 993, QStringLiteral("bob")};
// Digest of the one byte x; with size 1 it also fits the files that tests write with that content.
const QByteArray kDigest = download::Sha256::of("x");

class DownloadIndexTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString folder() const { return m_dir.path(); }
    QString indexPath() const { return folder() + QStringLiteral("/.quarvel-index"); }

    // Empty for a missing index as well as for an empty one; a test that must tell them apart asks
    // QFile::exists.
    QByteArray indexText() const {
        QFile file(indexPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Replaces the whole index, so a caller that wants to append passes indexText() plus the
    // addition. The text is written out by the time this returns, as the QFile closes at the end
    // of its scope. A failed ASSERT leaves only this helper, and the test runs on.
    void setIndexText(const QByteArray& text) const {
        QFile file(indexPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    void writeFile(const QString& name, const QByteArray& bytes) const {
        QFile file(folder() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A message file with its line, as a run leaves them.
    void recordFile(DownloadIndexWriter& writer, quint32 uid, const QString& name, const QByteArray& bytes) const {
        // File first, then the line, with size and digest taken from the same bytes. The line
        // waits in the writer until flush().
        writeFile(name, bytes);
        writer.record(uid, name, quint64(bytes.size()), download::Sha256::of(bytes));
    }

    QTemporaryDir m_dir;
};

// A whole line with its check and newline. UIDVALIDITY 5 matches the parse calls below; with
// another value the line would be ignored, and a test for damage would pass for the wrong reason.
QByteArray line(quint32 uid, const QByteArray& name, const IndexAccount& account = kAlice) {
    return downloadIndexLine(account, kInbox, 5, uid, name, 1, kDigest);
}

// Lets a case spoil one field and still pass the check, so that the field itself has to be what
// gets the line refused.
QByteArray withCheck(const QByteArray& body) {
    // A line whose check is right but whose fields may not be.
    quint32 hash = 2166136261u;
    for (const char c : body) {
        // The cast matters for bytes from 0x80 up: where char is signed, 0xc3 would widen to
        // 0xffffffc3 and change the upper bits too. The product below wraps modulo 2^32, as
        // quint32 is unsigned.
        hash ^= quint8(c);
        hash *= 16777619u;
    }
    // Padded to eight digits: a hash of 0x2a is written as 0000002a.
    return body + ' ' + QByteArray::number(hash, 16).rightJustified(8, '0') + '\n';
}

std::optional<QByteArray> nameOf(const DownloadIndex& index, quint32 uid) {
    const auto file = index.file(uid);
    return file ? std::optional<QByteArray>(file->name) : std::nullopt;
}

}   // namespace

TEST_F(DownloadIndexTest, ReadsBackWhatWasRecorded) {
    {
        DownloadIndexWriter writer(folder(), kAlice, kInbox, 1700000000);
        recordFile(writer, 1, QStringLiteral("1.eml"), "one");
        // A line is split at spaces and uses the percent sign for escapes, so both have to be
        // escaped in the name and restored on reading.
        recordFile(writer, 7, QString::fromUtf16(u"7 Grüße 100% fertig.eml"), "seven");
        // The largest 32-bit UID, a name that starts with a dot and a file of zero bytes, whose
        // size of 0 must not pass for a missing file.
        recordFile(writer, 4294967295u, QStringLiteral(".hidden subject.eml"), "");
        writer.flush();
    }
    EXPECT_TRUE(indexText().startsWith("quarvel-index 2\nA "));
    EXPECT_EQ(indexText().count('\n'), 5);          // header, account, three files
    EXPECT_TRUE(indexText().contains(" alice "));   // the account line names the account
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(indexPath()).constData(), &st), 0);
    // For the owner alone, since the index holds the account name and the subjects that appear in
    // file names.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const DownloadIndex index = DownloadIndex::read(folder(), kAlice, kInbox, 1700000000);
    EXPECT_EQ(index.size(), 3);
    EXPECT_EQ(nameOf(index, 1), QByteArray("1.eml"));
    EXPECT_EQ(index.file(1)->size, 3u);
    EXPECT_EQ(index.file(1)->sha256, download::Sha256::of("one"));
    EXPECT_EQ(nameOf(index, 7), QString::fromUtf16(u"7 Grüße 100% fertig.eml").toUtf8());
    EXPECT_EQ(nameOf(index, 4294967295u), QByteArray(".hidden subject.eml"));
    EXPECT_EQ(index.file(2), std::nullopt);
    for (const quint32 uid : {1u, 7u, 4294967295u})
        EXPECT_TRUE(index.hasFile(folder(), uid, FileCheck::Digest)) << uid;
}

// The S line: after the lines it stands on, per account, mailbox and UIDVALIDITY, the
// later one winning; it says nothing of the files, which are checked each time.
TEST_F(DownloadIndexTest, KeepsTheMailboxStateAfterItsLines) {
    // The third value of second is above 4294967295, so it shows that this field is kept with more
    // than 32 bits.
    const download::MailboxState first{13, 2, std::nullopt};
    const download::MailboxState second{14, 3, 9000000000u};
    {
        DownloadIndexWriter writer(folder(), kAlice, kInbox, 5);
        recordFile(writer, 11, QStringLiteral("1.eml"), "one");
        writer.recordState(first);
        recordFile(writer, 12, QStringLiteral("2.eml"), "two");
        // Two files and one state: a state counts as pending too.
        EXPECT_EQ(writer.pending(), 3);
        writer.flush();
        // The state was recorded before 2.eml but has to stand last in the file. right(9) takes
        // the check, eight digits and a newline, from the text itself, so only the fields before
        // it are compared.
        EXPECT_TRUE(indexText().endsWith(" messages=2 " + indexText().right(9)));   // held until the lines
        writer.recordState(second);
        writer.flush();
    }
    EXPECT_EQ(DownloadIndex::read(folder(), kAlice, kInbox, 5).lastState(), second);
    EXPECT_EQ(DownloadIndex::read(folder(), kBob, kInbox, 5).lastState(), std::nullopt);
    EXPECT_EQ(DownloadIndex::read(folder(), kAlice, QStringLiteral("Sent"), 5).lastState(), std::nullopt);
    EXPECT_EQ(DownloadIndex::read(folder(), kAlice, kInbox, 6).lastState(), std::nullopt);

    const DownloadIndex index = DownloadIndex::read(folder(), kAlice, kInbox, 5);
    EXPECT_TRUE(index.allFilesThere(folder()));
    writeFile(QStringLiteral("2.eml"), "changed");
    EXPECT_FALSE(index.allFilesThere(folder()));
    writeFile(QStringLiteral("2.eml"), "two");
    ASSERT_TRUE(QFile::remove(folder() + QStringLiteral("/1.eml")));
    EXPECT_FALSE(index.allFilesThere(folder()));

    // A damaged S line is no state: the one before stands.
    QByteArray text = indexText();
    // Cuts the newline and the last digit of the check. With the newline put back below, the line
    // is complete in form but its check has seven digits.
    text.chop(2);
    setIndexText(text + "\n");
    EXPECT_EQ(DownloadIndex::read(folder(), kAlice, kInbox, 5).lastState(), first);
}

TEST_F(DownloadIndexTest, NothingIsWrittenBeforeFlush) {
    DownloadIndexWriter writer(folder(), kAlice, kInbox, 5);
    recordFile(writer, 1, QStringLiteral("1.eml"), "one");
    EXPECT_EQ(writer.pending(), 1);
    EXPECT_FALSE(QFile::exists(indexPath()));
    writer.flush();
    EXPECT_EQ(writer.pending(), 0);
    EXPECT_TRUE(DownloadIndex::read(folder(), kAlice, kInbox, 5).hasFile(folder(), 1));
}

TEST_F(DownloadIndexTest, VouchesOnlyForFilesThatMatch) {
    {
        DownloadIndexWriter writer(folder(), kAlice, kInbox, 5);
        // Each content is nine bytes, message 1 to message 5, which lets message X below keep the
        // size and change the digest.
        for (quint32 uid = 1; uid <= 5; ++uid)
            recordFile(writer, uid, QStringLiteral("%1.eml").arg(uid), "message " + QByteArray::number(uid));
        writer.flush();
    }
    ASSERT_TRUE(QFile::remove(folder() + QStringLiteral("/2.eml")));   // deleted by the user
    ASSERT_TRUE(QFile::remove(folder() + QStringLiteral("/3.eml")));
    ASSERT_TRUE(QDir(folder()).mkdir(QStringLiteral("3.eml")));   // a folder is no message file
    writeFile(QStringLiteral("4.eml"), "");                       // cut short by a power cut
    writeFile(QStringLiteral("5.eml"), "message X");              // same size, other bytes
    const DownloadIndex index = DownloadIndex::read(folder(), kAlice, kInbox, 5);
    // UID 5 is where the two checks part: Size accepts it, Digest does not. UID 6 has no line at
    // all.
    const struct {
        quint32 uid;
        bool bySize;
        bool byDigest;
    } kCases[] = {{1, true, true},   {2, false, false}, {3, false, false},
                  {4, false, false}, {5, true, false},  {6, false, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(index.hasFile(folder(), c.uid, FileCheck::Size), c.bySize);
        EXPECT_EQ(index.hasFile(folder(), c.uid, FileCheck::Digest), c.byDigest);
    }
}

TEST_F(DownloadIndexTest, KeptPerAccountMailboxNameAndUidValidity) {
    // Both names clean to the folder "Archive 2025".
    const QString slash = QStringLiteral("Archive/2025");
    const QString space = QStringLiteral("Archive 2025");
    // Each call opens a writer of its own on the same folder, so all six lines end up in one
    // index. The UIDs differ throughout; one that turns up in a wrong lookup tells which call
    // leaked.
    const auto recordOne = [&](const IndexAccount& account, const QString& mailbox, quint32 validity, quint32 uid) {
        DownloadIndexWriter writer(folder(), account, mailbox, validity);
        recordFile(writer, uid, QStringLiteral("%1.eml").arg(uid), "x");
        writer.flush();
    };
    recordOne(kAlice, slash, 9, 1);
    recordOne(kAlice, space, 9, 2);
    recordOne(kAlice, slash, 10, 3);
    recordOne(kBob, slash, 9, 4);
    // Another port or server is another account; a host name's case is not.
    recordOne(IndexAccount{kAlice.server, 143, kAlice.user}, slash, 9, 5);
    // The same account as kAlice but for the case of the host, so UID 6 must join UID 1 in the
    // lookup for slash and UIDVALIDITY 9.
    recordOne(IndexAccount{QStringLiteral("IMAP.Example.ORG"), 993, kAlice.user}, slash, 9, 6);

    const DownloadIndex alice = DownloadIndex::read(folder(), kAlice, slash, 9);
    EXPECT_EQ(alice.size(), 2);
    EXPECT_TRUE(alice.file(1));
    EXPECT_TRUE(alice.file(6));
    EXPECT_FALSE(DownloadIndex::read(folder(), kAlice, space, 9).file(1));
    EXPECT_TRUE(DownloadIndex::read(folder(), kAlice, space, 9).file(2));
    // A new UIDVALIDITY: the server renumbered, so the old lines vouch for nothing.
    const DownloadIndex renumbered = DownloadIndex::read(folder(), kAlice, slash, 10);
    EXPECT_EQ(renumbered.size(), 1);
    EXPECT_TRUE(renumbered.file(3));
    // Unlike the host, the mailbox name is compared with its case.
    EXPECT_EQ(DownloadIndex::read(folder(), kAlice, QStringLiteral("archive/2025"), 9).size(), 0);

    // Bob's lines are his alone, and each side can name the other.
    const DownloadIndex bob = DownloadIndex::read(folder(), kBob, slash, 9);
    EXPECT_EQ(bob.size(), 1);
    EXPECT_TRUE(bob.file(4));
    // One account under either spelling of its host: named as it last signed in.
    EXPECT_EQ(bob.otherAccounts(), (QStringList{QStringLiteral("alice@IMAP.Example.ORG:993"),
                                                QStringLiteral("alice@imap.example.org:143")}));
    EXPECT_TRUE(alice.otherAccounts().contains(QStringLiteral("bob@imap.example.org:993")));
    EXPECT_FALSE(alice.otherAccounts().contains(QStringLiteral("alice@IMAP.Example.ORG:993")));
}

TEST_F(DownloadIndexTest, LaterLineForTheSameUidWins) {
    // Both lines are for UID 8. With the last one winning, a new copy can be recorded without
    // touching the earlier line.
    DownloadIndexWriter writer(folder(), kAlice, kInbox, 5);
    recordFile(writer, 8, QStringLiteral("8.eml"), "x");
    recordFile(writer, 8, QStringLiteral("8 (2).eml"), "x");
    writer.flush();
    EXPECT_EQ(nameOf(DownloadIndex::read(folder(), kAlice, kInbox, 5), 8), QByteArray("8 (2).eml"));
}

TEST_F(DownloadIndexTest, OlderFormVouchesForNothingButNamesItsFile) {
    // The last version's line: mailbox key, UIDVALIDITY, UID, name; no account, size or digest.
    QByteArray units;
    for (const QChar c : kInbox)
        units.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
    const QByteArray olderKey = QCryptographicHash::hash(units, QCryptographicHash::Sha256).toHex().left(16);
    setIndexText("quarvel-index 1\n" + withCheck("U " + olderKey + " 5 1 1.eml") +
                 withCheck("U " + olderKey + " 6 2 2.eml"));
    // The file exists, so a missing file cannot be the reason that hasFile says no below.
    writeFile(QStringLiteral("1.eml"), "x");
    const DownloadIndex index = DownloadIndex::read(folder(), kAlice, kInbox, 5);
    EXPECT_EQ(index.size(), 0);
    EXPECT_FALSE(index.hasFile(folder(), 1));
    EXPECT_TRUE(index.hasOlderLines());
    EXPECT_EQ(index.olderName(1), QByteArray("1.eml"));
    EXPECT_EQ(index.olderName(2), std::nullopt);   // another UIDVALIDITY
}

TEST(DownloadIndexParse, DamagedLinesVouchForNothing) {
    const QByteArray good = line(1, "1.eml");
    const QByteArray line2 = line(2, "2.eml");
    QByteArray flipped = line2;
    flipped[flipped.indexOf("2.eml")] = '3';
    QByteArray badCheck = line2;
    // The last digit of the check stands just before the newline. Putting 1 for 0 and 0 for
    // anything else makes sure that it changes.
    badCheck[badCheck.size() - 2] = badCheck[badCheck.size() - 2] == '0' ? '1' : '0';
    // The fields of a valid line for UID 2 up to the name: real key, UIDVALIDITY 5, UID, size and
    // digest, then a space. The cases append a name, good or bad, and withCheck() closes the line.
    const QByteArray head = "M " + good.split(' ').at(1) + " 5 2 1 " + kDigest.toHex() + ' ';

    // None of these lines is for UID 1, so the good line's entry must stay as it is. The cases
    // built with withCheck() have a right check and can only fail on their fields. 4294967296 is
    // 2^32 and would come out as 0 if it were cut to 32 bits. The garbage needs its length of 12
    // because it begins with a zero byte.
    const struct {
        const char* name;
        QByteArray line;
    } kCases[] = {
        {"torn: no newline", line2.chopped(1)},
        {"torn inside the name", line2.left(line2.indexOf("2.eml") + 2)},
        {"a changed byte", flipped},
        {"a wrong check", badCheck},
        {"CRLF", line2.chopped(1) + "\r\n"},
        {"binary garbage", QByteArray("\x00\xff\x01 M M M M\n", 12)},
        {"name with a slash", line(2, "../2.eml")},
        {"name ..", line(2, "..")},
        {"empty name", withCheck(head)},
        {"raw space in the name", withCheck(head + "a b.eml")},
        {"bad escape", withCheck(head + "a%zz.eml")},
        {"cut escape", withCheck(head + "a%2")},
        {"UID 0", withCheck("M " + good.split(' ').at(1) + " 5 0 1 " + kDigest.toHex() + " 2.eml")},
        {"UID beyond 32 bits",
         withCheck("M " + good.split(' ').at(1) + " 5 4294967296 1 " + kDigest.toHex() + " 2.eml")},
        {"signed UID", withCheck("M " + good.split(' ').at(1) + " 5 +2 1 " + kDigest.toHex() + " 2.eml")},
        {"no size", withCheck("M " + good.split(' ').at(1) + " 5 2 " + kDigest.toHex() + " 2.eml")},
        {"short digest", withCheck("M " + good.split(' ').at(1) + " 5 2 1 abcd 2.eml")},
        {"digest not hex", withCheck("M " + good.split(' ').at(1) + " 5 2 1 " + QByteArray(64, 'g') + " 2.eml")},
        {"a field without a name", withCheck(head + "2.eml extra")},
        {"unknown kind", withCheck("V " + good.split(' ').at(1) + " 5 2 2.eml")},
        {"another account's", line(2, "2.eml", kBob)},
        {"overlong", withCheck(head + QByteArray(20000, 'a'))},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const DownloadIndex index = DownloadIndex::parse("quarvel-index 2\n" + good + c.line, kAlice, kInbox, 5);
        EXPECT_EQ(index.file(2), std::nullopt);
        EXPECT_EQ(nameOf(index, 1), QByteArray("1.eml"));   // the good line still counts
        // And a good line after the damage still counts.
        if (c.line.endsWith('\n')) {
            // Only for lines that end in a newline, as a torn one would run into the line after
            // it. This text has no header, so the parser has to do without one.
            EXPECT_EQ(nameOf(DownloadIndex::parse(c.line + line2, kAlice, kInbox, 5), 2), QByteArray("2.eml"));
        }
    }
}

TEST(DownloadIndexParse, RoomForLaterFields) {
    // What a later version may add: fields on M lines, the mailbox's state on S lines.
    const QByteArray key = line(1, "1.eml").split(' ').at(1);
    // An extra field has the form name=value; a bare word, such as the one in the damage cases,
    // spoils the line. The S line does not count in size().
    const QByteArray text = withCheck("M " + key + " 5 1 1 " + kDigest.toHex() + " 1.eml id=1234%20x") +
                            withCheck("S " + key + " 5 uidnext=9 messages=1");
    const DownloadIndex index = DownloadIndex::parse(text, kAlice, kInbox, 5);
    EXPECT_EQ(index.size(), 1);
    EXPECT_EQ(nameOf(index, 1), QByteArray("1.eml"));
}

TEST(DownloadIndexParse, KilledAtAnyByteLosesNoWholeLine) {
    const QByteArray first = line(1, "1.eml");
    const QByteArray second = line(2, "2 Grüße.eml");
    const QByteArray text = "quarvel-index 2\n" + first + second;
    // 16 is the length of the header line with its newline. The first line counts from the cut
    // that includes its newline; one byte less loses it, although all its fields and the check are
    // there.
    const qsizetype firstEnd = 16 + first.size();
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        const DownloadIndex index = DownloadIndex::parse(text.left(cut), kAlice, kInbox, 5);
        EXPECT_EQ(index.file(1).has_value(), cut >= firstEnd);
        EXPECT_EQ(index.file(2).has_value(), cut == text.size());
    }
}

TEST_F(DownloadIndexTest, WriterClosesOffATornLine) {
    {
        DownloadIndexWriter writer(folder(), kAlice, kInbox, 5);
        recordFile(writer, 1, QStringLiteral("1.eml"), "x");
        writer.flush();
    }
    setIndexText(indexText() + line(2, "2.eml").left(20));
    {
        // The new writer has to end the torn line before its own text. If it appended right after
        // the 20 bytes, its first line would merge with them and be lost.
        DownloadIndexWriter writer(folder(), kAlice, kInbox, 5);
        recordFile(writer, 3, QStringLiteral("3.eml"), "x");
        writer.flush();
    }
    const DownloadIndex index = DownloadIndex::read(folder(), kAlice, kInbox, 5);
    EXPECT_EQ(nameOf(index, 1), QByteArray("1.eml"));
    EXPECT_EQ(index.file(2), std::nullopt);
    EXPECT_EQ(nameOf(index, 3), QByteArray("3.eml"));
}

TEST_F(DownloadIndexTest, ReadsLargeIndexesAcrossItsPieces) {
    {
        DownloadIndexWriter writer(folder(), kAlice, kInbox, 5);
        // Lines only, without files, as the test looks up nothing but names. With 64 digest digits
        // and a name of over 40 characters, 3000 lines come to more than 300000 bytes.
        for (quint32 uid = 1; uid <= 3000; ++uid)
            writer.record(uid, QStringLiteral("%1 %2.eml").arg(uid).arg(QString(40, QLatin1Char('s'))), 1, kDigest);
        writer.flush();
    }
    // An overlong line that spans several read pieces, then one more good line.
    setIndexText(indexText() + QByteArray(200000, 'x') + '\n' + line(3001, "3001.eml"));
    const DownloadIndex index = DownloadIndex::read(folder(), kAlice, kInbox, 5);
    EXPECT_EQ(index.size(), 3001);
    EXPECT_EQ(nameOf(index, 2999), "2999 " + QByteArray(40, 's') + ".eml");
    EXPECT_EQ(nameOf(index, 3001), QByteArray("3001.eml"));
}

TEST_F(DownloadIndexTest, MissingOrForeignIndexVouchesForNothing) {
    EXPECT_EQ(DownloadIndex::read(folder(), kAlice, kInbox, 5).size(), 0);
    // A directory under the index's name can be neither read nor appended to. Reading treats it as
    // no index, while flush() has to report it, or the caller would believe its lines are kept.
    ASSERT_TRUE(QDir(folder()).mkdir(QStringLiteral(".quarvel-index")));
    EXPECT_EQ(DownloadIndex::read(folder(), kAlice, kInbox, 5).size(), 0);
    DownloadIndexWriter writer(folder(), kAlice, kInbox, 5);
    writer.record(1, QStringLiteral("1.eml"), 1, kDigest);
    EXPECT_THROW(writer.flush(), platform::Error);
    EXPECT_EQ(writer.pending(), 1);   // kept: nothing was appended
}

TEST_F(DownloadIndexTest, NeverWritesThroughALink) {
    const QString elsewhere = folder() + QStringLiteral("/elsewhere.txt");
    writeFile(QStringLiteral("elsewhere.txt"), "mine\n");
    // A relative target is resolved from the folder the link lies in, so it leads to elsewhere.txt
    // beside it.
    ASSERT_EQ(::symlink("elsewhere.txt", QFile::encodeName(indexPath()).constData()), 0);
    try {
        DownloadIndexWriter writer(folder(), kAlice, kInbox, 5);
        writer.record(1, QStringLiteral("1.eml"), 1, kDigest);
        writer.flush();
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

TEST_F(DownloadIndexTest, RefusesAFolderOrIndexNotOurs) {
    const passwd* nobody = ::getpwnam("nobody");
    // Giving a file away takes root, and the account nobody may not exist; without both, the cases
    // with otherUser are skipped and the others still run.
    const bool canChown = ::geteuid() == 0 && nobody;
    const struct {
        const char* name;
        bool index;       // the index is the culprit, else the folder
        bool otherUser;   // owned by another user, else writable by others
        mode_t mode;
        const char* why;
    } kCases[] = {
        {"folder of another user", false, true, 0700, "belongs to another user"},
        {"folder others can write to", false, false, 0777, "other users can write to it"},
        {"folder its group can write to", false, false, 0770, "other users can write to it"},
        {"index of another user", true, true, 0600, "belongs to another user"},
        {"index others can write to", true, false, 0666, "other users can write to it"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !canChown)
            continue;   // needs root to make a file another user's
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString folder = dir.path() + QStringLiteral("/INBOX");
        ASSERT_TRUE(QDir().mkdir(folder));
        const QString index = folder + QStringLiteral("/.quarvel-index");
        // A well-formed line for kAlice, so the refusal rests on owner and mode and not on the
        // text.
        const QByteArray forged = "quarvel-index 2\n" + line(1, "1.eml");
        {
            QFile file(index);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(forged);
        }
        const QString culprit = c.index ? index : folder;
        ASSERT_EQ(::chmod(QFile::encodeName(culprit).constData(), c.mode), 0);
        if (c.otherUser) {
            ASSERT_EQ(::chown(QFile::encodeName(culprit).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        try {
            download::requireOwnFolder(folder);
            ADD_FAILURE() << "not refused";
        } catch (const platform::Error& e) {
            // The quotes on both sides matter: the index path begins with the folder path, and
            // without the closing quote a message about the index would pass for one about the
            // folder.
            EXPECT_TRUE(e.userText.contains(QLatin1Char('"') + culprit + QLatin1Char('"'))) << e.what();
            EXPECT_TRUE(e.userText.contains(QLatin1String(c.why))) << e.what();
        }
        if (c.index) {
            // Nor does a writer append to it.
            DownloadIndexWriter writer(folder, kAlice, kInbox, 5);
            writer.record(2, QStringLiteral("2.eml"), 1, kDigest);
            EXPECT_THROW(writer.flush(), platform::Error);
            QFile file(index);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), forged);
        }
    }
    // Ours and private: used.
    QTemporaryDir dir;
    // QTemporaryDir makes its directory for the owner alone. It holds no index, which is no reason
    // to refuse it.
    EXPECT_NO_THROW(download::requireOwnFolder(dir.path()));
}

TEST_F(DownloadIndexTest, MessageIdsAreReadForTheOwnAccountOnly) {
    {
        DownloadIndexWriter alice(folder(), kAlice, kInbox, 5);
        writeFile(QStringLiteral("1.eml"), "one");
        alice.record(1, QStringLiteral("1.eml"), 3, download::Sha256::of("one"), "x-gm-msgid=1278455344230334865");
        writeFile(QStringLiteral("2 a b.eml"), "two!");
        alice.record(2, QStringLiteral("2 a b.eml"), 4, download::Sha256::of("two!"), "emailid=M6d99 ac3");
        recordFile(alice, 3, QStringLiteral("3.eml"), "no id");
        alice.flush();
        // A second mailbox of the same account in the same folder, whose line points at the same
        // 1.eml. identifiedFiles() is given neither mailbox nor UIDVALIDITY, so both lines must
        // come back.
        DownloadIndexWriter archive(folder(), kAlice, QStringLiteral("Archive"), 9);
        archive.record(4, QStringLiteral("1.eml"), 3, download::Sha256::of("one"), "x-gm-msgid=1278455344230334865");
        archive.flush();
        DownloadIndexWriter bob(folder(), kBob, kInbox, 5);
        bob.record(1, QStringLiteral("1.eml"), 3, download::Sha256::of("one"), "x-gm-msgid=42");
        bob.flush();
    }
    // The line as written: the id after the name, percent-encoded.
    EXPECT_TRUE(indexText().contains(" 2%20a%20b.eml emailid=M6d99%20ac3 "));
    // A damaged line and a foreign A line claiming alice's key vouch for nothing more.
    const QByteArray key = line(1, "1.eml").split(' ').at(1);
    // The first line has a right check but a digest that is not hex, so UID 7 is dropped. The A
    // line ties alice's key to a different account, yet the good line for UID 8 after it must
    // still be hers.
    setIndexText(indexText() + withCheck("M " + key + " 5 7 3 " + QByteArray(64, 'z') + " 1.eml x-gm-msgid=7") +
                 withCheck("A " + key + " other.example 993 mallory INBOX") +
                 withCheck("M " + key + " 5 8 3 " + download::Sha256::of("one").toHex() + " 1.eml x-gm-msgid=8"));

    const std::vector<download::IdentifiedFile> files = download::identifiedFiles(folder(), kAlice);
    const QString prefix = folder() + QLatin1Char('/');
    // UIDs 1, 2 and 8 from the INBOX and 4 from Archive. UID 3 has no id, UID 7 is damaged and
    // bob's line belongs to another account. ASSERT, because the elements are indexed below.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].idKey, QByteArray("x-gm-msgid=1278455344230334865"));
    EXPECT_EQ(files[0].path, prefix + QStringLiteral("1.eml"));
    EXPECT_EQ(files[0].size, 3u);
    EXPECT_EQ(files[0].sha256, download::Sha256::of("one"));
    EXPECT_EQ(files[1].idKey, QByteArray("emailid=M6d99 ac3"));
    EXPECT_EQ(files[1].path, prefix + QStringLiteral("2 a b.eml"));
    EXPECT_EQ(files[2].idKey, QByteArray("x-gm-msgid=1278455344230334865"));   // the Archive line
    EXPECT_EQ(files[3].idKey, QByteArray("x-gm-msgid=8"));   // alice's key, whichever A line came later
    EXPECT_EQ(download::identifiedFiles(folder(), kBob).size(), 1u);
    // The lines with ids vouch for their files as any other.
    EXPECT_TRUE(DownloadIndex::read(folder(), kAlice, kInbox, 5).hasFile(folder(), 2, FileCheck::Digest));
}
