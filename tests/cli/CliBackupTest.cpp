// Backups run again and again against a private Dovecot: flags left alone, only new mail,
// files the user deleted, a renumbered mailbox, a run killed mid-way, --report and verify.
#include "cli/Cli.h"

#include "CliRunner.h"

#include "DovecotFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

using testsupport::DovecotFixture;

namespace {

using clitest::Outcome;

// The mailbox name and number go into the subject and the number into the body, so two calls give
// the same bytes only for the same arguments. Tests build a message again with the same arguments
// and look for its hash among the downloaded files. With the default padding of 0 the text still
// ends in one empty line, and with 200000 the body grows by that many letters.
QByteArray message(const char* mailbox, int i, qsizetype padding = 0) {
    return "From: Ann <ann@example.org>\r\nSubject: " + QByteArray(mailbox) + " note " + QByteArray::number(i) +
           "\r\nDate: Mon, 2 Jun 2025 10:00:00 +0000\r\n\r\nBody " + QByteArray::number(i) + "\r\n" +
           QByteArray(padding, 'p') + "\r\n";
}

// The raw 32-byte digest, used only as a map key; it is never printed.
QByteArray sha(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// How many files of a folder hold each content; hidden files are reported apart.
struct FolderContents {
    std::map<QByteArray, int> byContent;   // SHA-256 -> number of .eml files holding it
    QStringList names;
    QStringList hidden;   // besides the index
};

FolderContents contentsOf(const QString& folder) {
    FolderContents contents;
    // QDir leaves dot files out unless QDir::Hidden is given, and without it a left-over temporary
    // file would go unnoticed.
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        // Dot files never reach byContent or names. The index is expected and dropped silently,
        // while another dot file lands in hidden, where the tests can demand that there is none.
        if (info.fileName().startsWith(QLatin1Char('.'))) {
            if (info.fileName() != QLatin1String(".quarvel-index"))
                contents.hidden << info.fileName();
            continue;
        }
        QFile file(info.filePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // operator[] starts a new content at 0, so a second copy of a message raises its count to
        // 2 while the map keeps its size. The extension is not looked at: a stray visible file is
        // counted too and upsets the totals in the tests.
        ++contents.byContent[sha(file.readAll())];
        contents.names << info.fileName();
    }
    // Sorted by character code, so a space comes before a dot: "1 (2).eml" stands ahead of
    // "1.eml". Expected lists in the tests are written in that order.
    contents.names.sort();
    return contents;
}

// Maildir keeps the flags in the file name: ",S" once a message is seen.
QStringList seenFlags(const QString& mailDirectory) {
    QStringList flags;
    // Mail sits in new until a server session takes it up and moves it to cur, so both have to be
    // read to count the whole mailbox.
    for (const char* sub : {"new", "cur"}) {
        for (const QString& name : QDir(mailDirectory + u'/' + QLatin1String(sub)).entryList(QDir::Files)) {
            // In "x:2,FS" the flags are what follows the three characters ":2,", here "FS", which
            // holds an S and gives "seen". A name without that part, usual in new, gives -1 and
            // counts as unseen.
            const qsizetype info = name.lastIndexOf(QStringLiteral(":2,"));
            flags << (info >= 0 && name.mid(info + 3).contains(u'S') ? QStringLiteral("seen")
                                                                     : QStringLiteral("unseen"));
        }
    }
    // File names are dropped and the words sorted, so the result tells how many messages are in
    // which state, whatever order the directory gave, but not which message is which.
    flags.sort();
    return flags;
}

// One Dovecot serves the whole suite, while m_home is new for each test because gtest builds a
// fixture object per test. Server state therefore lasts from one test to the next and is kept
// apart by mailbox names; password file, destination and index start empty.
class CliBackupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QString why;
        // The static pointer owns the server from here on, and TearDownTestSuite deletes it. The
        // reason text is kept for SetUp, since the suite-wide set-up runs before any test that
        // could show it.
        s_dovecot = DovecotFixture::start(&why).release();
        s_why = why;
    }
    static void TearDownTestSuite() {
        delete s_dovecot;
        s_dovecot = nullptr;
    }

    void SetUp() override {
        // Has to come first: the password line below and the helpers use s_dovecot without
        // checking it again.
        QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why);
        ASSERT_TRUE(m_home.isValid());
        QDir(m_home.path()).mkpath(QStringLiteral("program"));
        QDir(m_home.path()).mkpath(QStringLiteral("config"));
        // The file is closed, and its buffer written out, when pw goes out of scope at the end of
        // SetUp, so the password is on disk before a test body runs the CLI.
        QFile pw(m_home.path() + QStringLiteral("/pw"));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        pw.write(s_dovecot->password().toUtf8() + "\n");
    }

    // A mailbox of its own for each test, filled with `count` messages.
    QByteArray mailbox(const char* name, int count, qsizetype padding = 0) {
        s_dovecot->createMailbox(name);
        // Added in order, so message i of a new mailbox gets UID i. The tests count on it when
        // they delete "2.eml" or expect "UIDs 1:3".
        for (int i = 1; i <= count; ++i)
            s_dovecot->addMessage(name, message(name, i, padding));
        return name;
    }

    // An empty user means the fixture's own account. The password file is the same for either
    // account. Everything a test may want to replace, such as --dest or --port, is given here
    // first, so the same option placed after this list overrides it.
    QStringList connection(const QString& user = {}) const {
        return {QStringLiteral("--no-settings"),
                QStringLiteral("--server"),
                s_dovecot->host(),
                QStringLiteral("--port"),
                QString::number(s_dovecot->tlsPort()),
                QStringLiteral("--tls"),
                QStringLiteral("implicit"),
                QStringLiteral("--user"),
                user.isEmpty() ? s_dovecot->user() : user,
                QStringLiteral("--password-file"),
                m_home.path() + QStringLiteral("/pw"),
                QStringLiteral("--ca-file"),
                s_dovecot->caFile(),
                QStringLiteral("--dest"),
                dest()};
    }

    Outcome run(const QStringList& args, const QString& user = {}) {
        return clitest::runCli(connection(user) + args,
                               clitest::surroundingsIn(m_home.path()));   // a later option wins
    }
    // The options follow the mailbox name and thereby also the connection options, which lets them
    // override both.
    Outcome download(const QByteArray& name, const QStringList& options = {}) {
        return run(QStringList{QStringLiteral("download"), QStringLiteral("--quiet"), QString::fromLatin1(name)} +
                   options);
    }

    QString dest() const { return m_home.path() + QStringLiteral("/out"); }
    QString folder(const QByteArray& name) const { return dest() + QLatin1Char('/') + QString::fromLatin1(name); }

    // Static because SetUpTestSuite runs without a fixture object; both are shared by all tests of
    // the suite.
    static DovecotFixture* s_dovecot;
    static QString s_why;
    // Deleted with its contents when the test ends, including the destinations made beside dest().
    QTemporaryDir m_home;
};

DovecotFixture* CliBackupTest::s_dovecot = nullptr;
QString CliBackupTest::s_why;

const QStringList kNewOnly{QStringLiteral("--new-only")};

}   // namespace

TEST_F(CliBackupTest, LeaveUnreadChangesNoFlagAndMarkReadSetsSeen) {
    const QByteArray unread = mailbox("Unread", 3);
    // A second mailbox, so that --mark-read cannot touch the messages whose flags must stay as
    // they are.
    const QByteArray read = mailbox("Read", 2);
    const QStringList unseen3{QStringLiteral("unseen"), QStringLiteral("unseen"), QStringLiteral("unseen")};

    const Outcome left = download(unread);   // leaving messages unread is the default
    ASSERT_EQ(left.status, 0) << left.err.toStdString();
    EXPECT_EQ(contentsOf(folder(unread)).names.size(), 3);
    // Reads the flags from the Maildir on disk, so the check opens no IMAP session that could
    // itself alter them.
    EXPECT_EQ(seenFlags(s_dovecot->mailDirectory(unread)), unseen3);
    const Outcome leftAgain = download(unread, {QStringLiteral("--leave-unread")});
    ASSERT_EQ(leftAgain.status, 0) << leftAgain.err.toStdString();
    EXPECT_EQ(seenFlags(s_dovecot->mailDirectory(unread)), unseen3);

    const Outcome marked = download(read, {QStringLiteral("--mark-read")});
    ASSERT_EQ(marked.status, 0) << marked.err.toStdString();
    EXPECT_EQ(seenFlags(s_dovecot->mailDirectory(read)), (QStringList{QStringLiteral("seen"), QStringLiteral("seen")}));
}

TEST_F(CliBackupTest, NewOnlyWritesWhatIsNewOrDeletedAndNothingElse) {
    const QByteArray name = mailbox("Nightly", 4);
    const Outcome first = download(name, kNewOnly);
    ASSERT_EQ(first.status, 0) << first.err.toStdString();
    EXPECT_EQ(first.out, QStringLiteral("Nightly: 4 on the server, 4 written, 0 already there, 0 not downloaded\n"
                                        "Total Downloaded EML Files: 4\n"));
    const QStringList firstNames = contentsOf(folder(name)).names;
    EXPECT_EQ(firstNames, (QStringList{QStringLiteral("1.eml"), QStringLiteral("2.eml"), QStringLiteral("3.eml"),
                                       QStringLiteral("4.eml")}));

    // Nothing new: nothing written.
    const Outcome second = download(name, kNewOnly);
    ASSERT_EQ(second.status, 0) << second.err.toStdString();
    EXPECT_EQ(second.out, QStringLiteral("Nightly: 4 on the server, 0 written, 4 already there, 0 not downloaded\n"
                                         "Total Downloaded EML Files: 0\n"));
    // Comparing names and not just the summary catches a needless copy such as "1 (2).eml".
    EXPECT_EQ(contentsOf(folder(name)).names, firstNames);

    // New mail, and a file the user deleted: exactly those come.
    s_dovecot->addMessage(name, message(name, 5));
    s_dovecot->addMessage(name, message(name, 6));
    // Takes away the file but leaves the index as it was, so the next run has to notice that a
    // message it once wrote is no longer there.
    ASSERT_TRUE(QFile::remove(folder(name) + QStringLiteral("/2.eml")));
    const Outcome third = download(name, kNewOnly);
    ASSERT_EQ(third.status, 0) << third.err.toStdString();
    // Of the six, 1, 3 and 4 still have their file, which makes 3 already there; 5 and 6 are new
    // and 2 was deleted, which makes 3 written.
    EXPECT_EQ(third.out, QStringLiteral("Nightly: 6 on the server, 3 written, 3 already there, 0 not downloaded\n"
                                        "Total Downloaded EML Files: 3\n"));
    const FolderContents after = contentsOf(folder(name));
    // The deleted message returns as plain "2.eml": its name was free again, so no numbered copy
    // is made.
    EXPECT_EQ(after.names, (QStringList{QStringLiteral("1.eml"), QStringLiteral("2.eml"), QStringLiteral("3.eml"),
                                        QStringLiteral("4.eml"), QStringLiteral("5.eml"), QStringLiteral("6.eml")}));
    // Six names and six different contents leave exactly one file per message, with the bytes the
    // server was given.
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(after.byContent.count(sha(message(name, i))), 1u) << i;
    EXPECT_TRUE(after.hidden.isEmpty()) << after.hidden.join(u' ').toStdString();

    // Without --new-only every message comes again, as numbered copies.
    const Outcome all = download(name, {QStringLiteral("--no-new-only")});
    ASSERT_EQ(all.status, 0) << all.err.toStdString();
    // Six files from before and six copies make 12; existing files are not overwritten.
    EXPECT_EQ(contentsOf(folder(name)).names.size(), 12);
}

TEST_F(CliBackupTest, ChangedUidValidityStartsAfresh) {
    const QByteArray name = mailbox("Renumbered", 2);
    ASSERT_EQ(download(name, kNewOnly).status, 0);
    // The mailbox keeps its name but gets a new UIDVALIDITY, which in IMAP means that UIDs
    // remembered from before no longer identify the same messages.
    s_dovecot->recreateMailbox(name);
    // New messages under the old UIDs: only a line of the old numbering could skip them.
    s_dovecot->addMessage(name, message(name, 3));
    s_dovecot->addMessage(name, message(name, 4));
    const Outcome again = download(name, kNewOnly);
    ASSERT_EQ(again.status, 0) << again.err.toStdString();
    // If UIDs alone were compared, 1 and 2 would count as already there and messages 3 and 4 would
    // never be fetched.
    EXPECT_TRUE(again.out.startsWith(QStringLiteral("Renumbered: 2 on the server, 2 written, 0 already there")))
        << again.out.toStdString();
    // The old "1.eml" and "2.eml" stay, and the new messages with the same UIDs take the " (2)"
    // names next to them.
    EXPECT_EQ(contentsOf(folder(name)).names, (QStringList{QStringLiteral("1 (2).eml"), QStringLiteral("1.eml"),
                                                           QStringLiteral("2 (2).eml"), QStringLiteral("2.eml")}));
    // And the new numbering is the one vouched for from now on.
    const Outcome third = download(name, kNewOnly);
    EXPECT_TRUE(third.out.startsWith(QStringLiteral("Renumbered: 2 on the server, 0 written, 2 already there")))
        << third.out.toStdString();
}

TEST_F(CliBackupTest, KilledRunThenRunAgainLeavesOneFilePerMessage) {
    constexpr int kMessages = 40;
    // Forty messages of about 200 kB, some 8 MB together, make the run long enough to be caught in
    // the middle.
    const QByteArray name = mailbox("Killed", kMessages, 200000);
    // inotify can only watch a directory that exists, so the folder is made here and not left to
    // the CLI. The watch is set before the process starts, or early files could be missed.
    ASSERT_TRUE(QDir().mkpath(folder(name)));
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A file can get its final name by being created or linked there, which reports IN_CREATE, or
    // by a rename, which reports IN_MOVED_TO. Watching both keeps the test independent of how the
    // CLI publishes.
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(folder(name)).constData(), IN_CREATE | IN_MOVED_TO), 0);

    QProcess cli;
    // A process of its own, since SIGKILL must end the backup and not the test.
    cli.setProgram(QStringLiteral(QUARVEL_CLI_PATH));
    cli.setArguments(QStringList{QStringLiteral("download"), QStringLiteral("--new-only"), QString::fromLatin1(name)} +
                     connection());
    cli.start();
    ASSERT_TRUE(cli.waitForStarted());
    // The third message file appearing under its final name is the moment to kill.
    int published = 0;
    char events[4096];
    // One read may bring several events, so published can pass 3, and more files may appear before
    // the signal arrives. The checks below therefore never assume an exact number.
    while (published < 3) {
        pollfd pfd{watch, POLLIN, 0};
        // poll gives 0 after 60 seconds without an event, so a CLI that hangs or fails early ends
        // the test instead of blocking it.
        ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "no message file appeared";
        const ssize_t n = ::read(watch, events, sizeof events);
        ASSERT_GT(n, 0);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            // The name is padded with NUL bytes and QByteArray stops at the first one. Events for
            // the index or other names without the ending do not count.
            if (event->len > 0 && QByteArray(event->name).endsWith(".eml"))
                ++published;
            // Events vary in length: a fixed header followed by len bytes of name. Stepping by the
            // header alone would read the name as the next event.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    ::kill(cli.processId(), SIGKILL);
    ::close(watch);
    // The folder is only looked at once the process is gone, so nothing can change while it is
    // being read.
    ASSERT_TRUE(cli.waitForFinished(60000));
    const FolderContents killed = contentsOf(folder(name));
    // Shows that the kill really came mid-way; after a finished run the rest of the test would
    // prove nothing.
    EXPECT_LT(int(killed.names.size()), kMessages);
    // Where the folder's file system has unnamed files, the message in flight left nothing.
    const int probe = ::open(QFile::encodeName(folder(name)).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // The kernel discards an unnamed file when its last descriptor closes, also on a kill. If the
    // file system refuses O_TMPFILE, open gives -1 and a hidden left-over is tolerated at this
    // point, though not after the second run.
    if (probe >= 0) {
        ::close(probe);
        EXPECT_TRUE(killed.hidden.isEmpty()) << killed.hidden.join(u' ').toStdString();
    }

    const Outcome again = download(name, kNewOnly);
    ASSERT_EQ(again.status, 0) << again.err.toStdString();
    const FolderContents after = contentsOf(folder(name));
    int twice = 0;
    for (int i = 1; i <= kMessages; ++i) {
        // The iterator is tested before it is used, because a message without a file would give
        // end().
        const auto it = after.byContent.find(sha(message(name, i, 200000)));
        ASSERT_NE(it, after.byContent.end()) << "message " << i << " has no file";
        // twice only counts contents found exactly two times, so three or more copies need this
        // check of their own.
        EXPECT_LE(it->second, 2) << "message " << i;
        twice += it->second == 2 ? 1 : 0;
    }
    EXPECT_EQ(twice, 0);   // what the killed run published is kept, not written again
    // A file cut off by the kill would have a hash of its own and make a 41st content.
    EXPECT_EQ(after.byContent.size(), std::size_t(kMessages));
    // Holds without the O_TMPFILE condition: whatever the killed run left under a hidden name must
    // be gone after the next run.
    EXPECT_TRUE(after.hidden.isEmpty()) << after.hidden.join(u' ').toStdString();   // no left-overs
    // And the next run finds everything there.
    const Outcome third = download(name, kNewOnly);
    // The leading space matters: "10 written" contains "0 written" but not " 0 written".
    EXPECT_TRUE(third.out.contains(QStringLiteral(" 0 written, %1 already there").arg(kMessages)))
        << third.out.toStdString();
}

TEST_F(CliBackupTest, ReportFileHoldsEveryMailbox) {
    const QByteArray name = mailbox("Reported", 3);
    ASSERT_EQ(download(name, kNewOnly).status, 0);
    // Gives the report something in both columns: one message to write again and two to skip.
    ASSERT_TRUE(QFile::remove(folder(name) + QStringLiteral("/3.eml")));
    const QString reportPath = m_home.path() + QStringLiteral("/report.json");
    const Outcome o = download(name, {QStringLiteral("--new-only"), QStringLiteral("--report"), reportPath});
    ASSERT_EQ(o.status, 0) << o.err.toStdString();
    QFile file(reportPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared byte for byte, so the order of the keys, the missing spaces and the final newline
    // are all part of what is promised to readers of the report.
    EXPECT_EQ(file.readAll(), QStringLiteral("{\"mailboxes\":[{\"name\":\"Reported\",\"folder\":\"%1\",\"on_server\":3,"
                                             "\"written\":1,\"skipped\":2,\"not_downloaded\":0}],"
                                             "\"written\":1,\"not_downloaded\":0,\"ended\":\"complete\"}\n")
                                  .arg(folder(name))
                                  .toUtf8());
}

TEST_F(CliBackupTest, VerifySaysWhatIsMissing) {
    const QByteArray name = mailbox("Verified", 3);
    const QStringList verify{QStringLiteral("verify"), QString::fromLatin1(name)};

    // The destination does not exist yet. That is an ordinary answer with status 1, every message
    // missing, and not a failure of the command.
    const Outcome nothingYet = run(verify);
    EXPECT_EQ(nothingYet.status, 1) << nothingYet.err.toStdString();
    // Consecutive UIDs are printed as a range, 1:3, while a single one stands alone, as in "UIDs
    // 2" further down.
    EXPECT_EQ(nothingYet.out, QStringLiteral("Verified: 3 of 3 messages have no file: UIDs 1:3\n"));

    ASSERT_EQ(download(name).status, 0);
    const Outcome complete = run(verify);
    EXPECT_EQ(complete.status, 0) << complete.err.toStdString();
    EXPECT_EQ(complete.out, QStringLiteral("Verified: all 3 messages have their file\n"));

    ASSERT_TRUE(QFile::remove(folder(name) + QStringLiteral("/2.eml")));
    const Outcome missing = run(verify);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, QStringLiteral("Verified: 1 of 3 messages have no file: UIDs 2\n"));
    // verify downloads nothing and changes no flag.
    EXPECT_FALSE(QFileInfo::exists(folder(name) + QStringLiteral("/2.eml")));
    // Covers the plain download in between as well as the verify runs, since none of them may set
    // a flag.
    EXPECT_EQ(seenFlags(s_dovecot->mailDirectory(name)),
              (QStringList{QStringLiteral("unseen"), QStringLiteral("unseen"), QStringLiteral("unseen")}));

    // The later --server and --port replace those of connection(). Nothing is expected to listen
    // on port 1, so no connection comes about, and status 3 keeps that apart from status 1 for
    // missing files.
    const Outcome noServer = run(verify + QStringList{QStringLiteral("--server"), QStringLiteral("127.0.0.1"),
                                                      QStringLiteral("--port"), QStringLiteral("1")});
    EXPECT_EQ(noServer.status, 3) << noServer.err.toStdString();
}

// Two accounts whose mailboxes got the same UIDVALIDITY (made in the same second), one
// destination: each account's run fetches and keeps its own mail.
TEST_F(CliBackupTest, TwoAccountsShareADestination) {
    static const QString kSecond = QStringLiteral("quarvel-second");
    static const bool added = (s_dovecot->addUser(kSecond), true);
    (void)added;
    const QByteArray name = "Shared";
    const QString users[] = {s_dovecot->user(), kSecond};
    for (const QString& user : users) {
        // The value is set by hand, as two mailboxes made one after the other would share it only
        // by luck. With UIDs 1 to 3 in both, only the account tells the messages apart.
        s_dovecot->presetUidValidity(name, 1765000000, user);
        // The user name takes the place of the mailbox name in the text, so the two accounts'
        // messages differ in content and a mix-up shows in the hashes.
        for (int i = 1; i <= 3; ++i)
            s_dovecot->addMessage(name, message(user.toUtf8().constData(), i), user);
    }
    const QStringList newOnly{QStringLiteral("download"), QStringLiteral("--quiet"), QStringLiteral("--new-only"),
                              QString::fromLatin1(name)};
    const QStringList verify{QStringLiteral("verify"), QString::fromLatin1(name)};
    for (const QString& user : users) {
        SCOPED_TRACE(user.toStdString());
        const Outcome o = run(newOnly, user);
        ASSERT_EQ(o.status, 0) << o.err.toStdString();
        // The second account finds 1.eml to 3.eml already in the folder, with the same UIDs and
        // UIDVALIDITY, and must still write its own three.
        EXPECT_TRUE(o.out.contains(QStringLiteral("3 written, 0 already there"))) << o.out.toStdString();
    }
    // A loop of its own, after both downloads: the first account is checked only once the second
    // has written to the same folder and could have disturbed its records.
    for (const QString& user : users) {
        SCOPED_TRACE(user.toStdString());
        const Outcome again = run(newOnly, user);
        EXPECT_TRUE(again.out.contains(QStringLiteral("0 written, 3 already there"))) << again.out.toStdString();
        const Outcome checked = run(verify, user);
        EXPECT_EQ(checked.status, 0) << checked.out.toStdString();
        EXPECT_EQ(checked.out, QStringLiteral("Shared: all 3 messages have their file\n"));
    }
    FolderContents contents = contentsOf(folder(name));
    EXPECT_EQ(contents.names.size(), 6);
    // A content that is missing is inserted with count 0 by operator[] and fails the comparison.
    for (const QString& user : users)
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(contents.byContent[sha(message(user.toUtf8().constData(), i))], 1) << user.toStdString() << i;
}

// Killed with SIGKILL at points spread over a whole run, then run again and verified: every
// message ends in exactly one file that holds it, and verify vouches for all of them.
TEST_F(CliBackupTest, KilledAnywhereThenRunAgainEndsWithEveryMessageOnce) {
    constexpr int kMessages = 200;
    constexpr int kPoints = 20;
    const QByteArray name = mailbox("Every", kMessages, 20000);
    for (int point = 1; point <= kPoints; ++point) {
        SCOPED_TRACE(point);
        // Each point starts from an empty destination and is killed once `files` have come.
        const int files = point * kMessages / kPoints;
        // The mailbox on the server is the same throughout, so a fresh destination is what makes
        // every point start from nothing.
        const QString destination = dest() + QStringLiteral("-killed-") + QString::number(point);
        const QString target = destination + QLatin1Char('/') + QString::fromLatin1(name);
        ASSERT_TRUE(QDir().mkpath(target));
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0700), 0);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(target).constData(), IN_CREATE | IN_MOVED_TO), 0);
        QProcess cli;
        cli.setProgram(QStringLiteral(QUARVEL_CLI_PATH));
        // connection() already names a --dest; the one appended after it wins.
        cli.setArguments(
            QStringList{QStringLiteral("download"), QStringLiteral("--new-only"), QString::fromLatin1(name)} +
            connection() + QStringList{QStringLiteral("--dest"), destination});
        cli.start();
        ASSERT_TRUE(cli.waitForStarted());
        int published = 0;
        char events[4096];
        while (published < files) {
            pollfd pfd{watch, POLLIN, 0};
            ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "no message file appeared";
            const ssize_t n = ::read(watch, events, sizeof events);
            ASSERT_GT(n, 0);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && QByteArray(event->name).endsWith(".eml"))
                    ++published;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        ::kill(pid_t(cli.processId()), SIGKILL);
        ::close(watch);
        ASSERT_TRUE(cli.waitForFinished(60000));

        // The repeat run and verify must look at the destination of the killed run, not at the
        // default one.
        const QStringList there{QStringLiteral("--dest"), destination};
        const Outcome again = run(QStringList{QStringLiteral("download"), QStringLiteral("--quiet"),
                                              QStringLiteral("--new-only"), QString::fromLatin1(name)} +
                                  there);
        ASSERT_EQ(again.status, 0) << again.err.toStdString();
        const Outcome verified = run(QStringList{QStringLiteral("verify"), QString::fromLatin1(name)} + there);
        EXPECT_EQ(verified.status, 0) << verified.out.toStdString();
        FolderContents after = contentsOf(target);
        // Together with the loop below, 200 files and 200 contents found once each leave no room
        // for a partial or extra file.
        EXPECT_EQ(after.names.size(), kMessages);
        for (int i = 1; i <= kMessages; ++i)
            EXPECT_EQ(after.byContent[sha(message(name, i, 20000))], 1) << "message " << i;
        EXPECT_TRUE(after.hidden.isEmpty()) << after.hidden.join(u' ').toStdString();
        // Each point leaves about 4 MB, 200 messages of 20 kB; removing them keeps 20 points from
        // piling up.
        QDir(destination).removeRecursively();
    }
}
