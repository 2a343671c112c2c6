// The download run against a private Dovecot over implicit TLS: every file holds exactly
// the bytes the server was given, under the name of each of the six styles, and a second
// run beside the first keeps its files and adds numbered copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>

#include "DovecotFixture.h"
#include "DownloadCorpus.h"
#include "DownloadTestSupport.h"
#include "download/DownloadRun.h"
#include "download/ImapMessageSource.h"
#include "imap/ImapClient.h"

namespace {

using download::BoxIcon;
using download::FileNameStyle;
using downloadtest::corpusMailboxes;
using downloadtest::expectedFiles;
using downloadtest::filesIn;
using testsupport::DovecotFixture;

// The tests share one server and one stored corpus, while googletest builds a new fixture object
// for each test, so the output directory, the connection and the controls start fresh. A test that
// adds messages must use a mailbox outside the corpus, or the totals and sequence numbers the
// others count on would shift.
class DownloadDovecotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dovecot = DovecotFixture::start(&s_why).release();
        if (!s_dovecot)
            return;
        const QString failure = downloadtest::storeCorpus(*s_dovecot);
        // A server with part of the corpus would make the tests fail for a confusing reason, so it
        // is dropped here and s_why takes the cause to SetUp.
        if (!failure.isEmpty()) {
            s_why = failure;
            delete s_dovecot;
            s_dovecot = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete s_dovecot;
        s_dovecot = nullptr;
    }

    void SetUp() override {
        // Has to come first: the lines below dereference s_dovecot, which is null when the server
        // did not start or the corpus could not be stored.
        QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why);
        ASSERT_TRUE(m_out.isValid());
        client.setTimeouts(5000, 20000);
        client.setExtraCaFile(s_dovecot->caFile());
        imap::ConnectionSettings s;
        s.host = s_dovecot->host();
        s.port = s_dovecot->tlsPort();
        s.user = s_dovecot->user();
        s.password = s_dovecot->password();
        s.tls = imap::TlsMode::Implicit;
        client.connectAndLogin(s);
        for (const downloadtest::CorpusMailbox& m : corpusMailboxes())
            controls.rows.push_back({m.shown, true, 0});
    }
    void TearDown() override {
        // googletest calls TearDown even when SetUp stopped early, and one test disconnects by
        // itself, so there may be no connection left to close.
        if (client.connected())
            client.disconnect();
    }

    // Sets only destination and style; a range or rows that the test put into controls beforehand
    // stay in force, also for a later run in the same test. The caller gets the record of this run
    // alone.
    downloadtest::RecordingUi run(const QString& destination, FileNameStyle style) {
        controls.destination = destination;
        controls.style = style;
        downloadtest::RecordingUi ui;
        download::RunDownload(controls.inputs(), source, ui);
        return ui;
    }

    // One folder per mailbox and nothing else beside them.
    static void expectFolders(const QString& destination) {
        std::map<QString, QByteArray> folders;
        // filesIn lists a directory with a fixed marker as its value, so comparing whole maps
        // catches a missing folder and a stray file alike. The mailbox without messages must have
        // its folder too.
        for (const downloadtest::CorpusMailbox& m : corpusMailboxes())
            folders[m.folder] = "<folder>";
        EXPECT_EQ(filesIn(destination), folders);
    }

    static inline DovecotFixture* s_dovecot = nullptr;
    static inline QString s_why;

    // First member, so the pinned zone is in force before the others are built and is put back
    // last. The date parts of the corpus hold for UTC+2: 11:05:09 +0000 must give 13-05-09.
    downloadtest::PinnedTimeZone m_zone;
    QTemporaryDir m_out;
    // Declared before source, which is built on it: members are initialized in this order and
    // destroyed in the reverse one.
    imap::ImapClient client{[] {}, testsupport::localTransports()};
    download::ImapMessageSource source{client};
    downloadtest::Controls controls;
};

// 0 stands for a path that stat cannot examine; a caller has to rule it out before comparing, or
// two missing files would look the same.
ino_t inodeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

}   // namespace

TEST_F(DownloadDovecotTest, EveryStyleHoldsTheServersBytes) {
    const struct {
        const char* caption;
        FileNameStyle style;
    } kStyles[] = {
        {"ID.eml", FileNameStyle::Id},
        {"Subject.eml", FileNameStyle::Subject},
        {"Datetime.eml", FileNameStyle::Datetime},
        {"ID Datetime Subject.eml", FileNameStyle::IdDatetimeSubject},
        {"ID Subject.eml", FileNameStyle::IdSubject},
        {"ID Datetime.eml", FileNameStyle::IdDatetime},
    };
    for (const auto& s : kStyles) {
        SCOPED_TRACE(s.caption);
        // A directory for each style keeps names of one style from meeting those of another and
        // gaining a number. Within a folder they still meet: messages 3 and 4 of the INBOX have no
        // Date, so Datetime gives 1899-12-30 00-00-00.eml and 1899-12-30 00-00-00 (2).eml.
        const QString destination = m_out.filePath(QLatin1String(s.caption));
        const downloadtest::RecordingUi ui = run(destination, s.style);

        expectFolders(destination);
        for (std::size_t i = 0; i < corpusMailboxes().size(); ++i) {
            SCOPED_TRACE(corpusMailboxes()[i].folder.toStdString());
            const std::map<QString, QByteArray> files = filesIn(destination + u'/' + corpusMailboxes()[i].folder);
            EXPECT_EQ(files, expectedFiles(s.style, i)) << downloadtest::namesOf(files).join(u'|').toStdString();
        }
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Total Downloaded EML Files: 9"));
        EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("Finished"));
        EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Information);
        EXPECT_EQ(ui.statuses.back(), QStringLiteral("Download finished"));
    }
}

TEST_F(DownloadDovecotTest, SecondRunKeepsTheFirstRunsFilesAndAddsCopies) {
    const QString destination = m_out.path();
    run(destination, FileNameStyle::IdDatetimeSubject);
    std::map<QString, ino_t> firstRun;
    for (std::size_t i = 0; i < corpusMailboxes().size(); ++i) {
        for (const auto& [name, bytes] : expectedFiles(FileNameStyle::IdDatetimeSubject, i)) {
            const QString path = destination + u'/' + corpusMailboxes()[i].folder + u'/' + name;
            firstRun[path] = inodeOf(path);
            EXPECT_NE(firstRun[path], ino_t(0)) << path.toStdString();
        }
    }

    const downloadtest::RecordingUi ui = run(destination, FileNameStyle::IdDatetimeSubject);

    expectFolders(destination);
    for (std::size_t i = 0; i < corpusMailboxes().size(); ++i) {
        SCOPED_TRACE(corpusMailboxes()[i].folder.toStdString());
        std::map<QString, QByteArray> expected;
        // This style puts the sequence number first, so names cannot meet within one run and each
        // (2) comes from the second. chopped(4) removes .eml before the number is added.
        for (const auto& [name, bytes] : expectedFiles(FileNameStyle::IdDatetimeSubject, i)) {
            expected[name] = bytes;
            expected[name.chopped(4) + QStringLiteral(" (2).eml")] = bytes;
        }
        const std::map<QString, QByteArray> files = filesIn(destination + u'/' + corpusMailboxes()[i].folder);
        EXPECT_EQ(files, expected) << downloadtest::namesOf(files).join(u'|').toStdString();
    }
    for (const auto& [path, inode] : firstRun)
        EXPECT_EQ(inodeOf(path), inode) << path.toStdString();   // the same file, not a replacement
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Total Downloaded EML Files: 9"));
}

TEST_F(DownloadDovecotTest, RangeOverTheRealServer) {
    // Down from 4 to 2 in every mailbox: the INBOX gives 4, 3, 2; a mailbox of two
    // messages gives nothing (Start beyond N).
    controls.rangeOn = true;
    controls.start = 4;
    controls.stop = 2;
    const downloadtest::RecordingUi ui = run(m_out.path(), FileNameStyle::Id);
    std::map<QString, QByteArray> inbox;
    // In Id style the file name is the sequence number, so dropping 1.eml and 5.eml from the full
    // set leaves what 4 down to 2 must give.
    for (const auto& [name, bytes] : expectedFiles(FileNameStyle::Id, 0)) {
        if (name != QLatin1String("1.eml") && name != QLatin1String("5.eml"))
            inbox[name] = bytes;
    }
    EXPECT_EQ(filesIn(m_out.filePath(QStringLiteral("INBOX"))), inbox);
    EXPECT_TRUE(filesIn(m_out.filePath(QString::fromUtf16(u"Entwürfe"))).empty());
    EXPECT_TRUE(filesIn(m_out.filePath(QStringLiteral("Archive 2025"))).empty());
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Total Downloaded EML Files: 3"));
}

TEST_F(DownloadDovecotTest, RefusedSelectionOnTheRealServer) {
    // "Archive" exists only as the parent of "Archive/2025": the server refuses to select it.
    controls.rows = {{QStringLiteral("Archive"), true, 0}, {QStringLiteral("INBOX"), true, 5}};
    // Start and stop of 2 pick one message, the second of the INBOX, which is
    // corpusMessages().at(1). The one file and the one closing box show that the run goes on after
    // the refusal and raises no box for it.
    controls.rangeOn = true;
    controls.start = 2;
    controls.stop = 2;
    const downloadtest::RecordingUi ui = run(m_out.path(), FileNameStyle::Id);
    EXPECT_TRUE(filesIn(m_out.filePath(QStringLiteral("Archive"))).empty());
    EXPECT_EQ(filesIn(m_out.filePath(QStringLiteral("INBOX"))),
              (std::map<QString, QByteArray>{{QStringLiteral("2.eml"), downloadtest::corpusMessages().at(1).bytes}}));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Total Downloaded EML Files: 1"));
}

TEST_F(DownloadDovecotTest, FetchingMarksTheMessagesRead) {
    // Maildir keeps the flags in the file name: ",S" once a message is seen.
    const auto seenFlags = [](const QString& mailDirectory) {
        QStringList flags;
        for (const char* sub : {"new", "cur"}) {
            for (const QString& name : QDir(mailDirectory + u'/' + QLatin1String(sub)).entryList(QDir::Files)) {
                const qsizetype info = name.lastIndexOf(QStringLiteral(":2,"));
                // Only the part after :2, is searched, as an S may also occur earlier in the name.
                // A name without that mark counts as unseen.
                flags << (info >= 0 && name.mid(info + 3).contains(u'S') ? QStringLiteral("seen")
                                                                         : QStringLiteral("unseen"));
            }
        }
        return flags;
    };
    s_dovecot->addMessage("Fresh", "Subject: one\r\n\r\nbody\r\n");
    s_dovecot->addMessage("Fresh", "Subject: two\r\n\r\nbody\r\n");
    const QString mailDirectory = s_dovecot->mailDirectory("Fresh");
    EXPECT_EQ(seenFlags(mailDirectory), (QStringList{QStringLiteral("unseen"), QStringLiteral("unseen")}));
    controls.rows = {{QStringLiteral("Fresh"), true, 2}};
    run(m_out.path(), FileNameStyle::Id);
    client.disconnect();   // the server writes the flags out by the end of the session at the latest
    EXPECT_EQ(filesIn(m_out.filePath(QStringLiteral("Fresh"))).size(), 2u);
    EXPECT_EQ(seenFlags(mailDirectory), (QStringList{QStringLiteral("seen"), QStringLiteral("seen")}));
}
