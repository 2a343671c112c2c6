// quarvel-cli end to end against a private Dovecot: in-process through cli::run, and the
// real binary for signals.
#include "cli/Cli.h"

#include "CliRunner.h"

#include "DovecotFixture.h"
#include "HoldingRelay.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <csignal>
#include <map>

using testsupport::DovecotFixture;

namespace {

using clitest::Outcome;

// Builds a message from its arguments alone, so a test can call it again with the same values and
// compare hashes or sizes with what landed on disk. The body holds UTF-8 bytes, a line with a lone
// dot and a line starting with two dots, which a byte-exact download must leave as they are. Text
// passed as extra goes last and has to bring its own line end.
QByteArray message(int i, const QByteArray& extra = {}) {
    // The minute uses i % 10 after a fixed zero, so it stays two digits: 12 gives 10:02. The
    // literal is split after \x9f because a hex escape takes in every hex digit that follows, and
    // the letter e would become part of it.
    return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Note " + QByteArray::number(i) +
           "\r\nDate: Mon, 2 Jun 2025 10:0" + QByteArray::number(i % 10) +
           ":00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
           "Gr\xc3\xbc\xc3\x9f"
           "e " +
           QByteArray::number(i) + "\r\n.\r\n..dot line\r\n" + extra;
}

// Contents of every .eml below a folder, by folder name, as a multiset of SHA-256s.
std::map<QString, std::multiset<QByteArray>> downloaded(const QString& root) {
    // A multiset keeps equal files apart, so a message saved twice counts as two. The key is only
    // the last folder name: INBOX folders under two different roots would merge if both were
    // scanned in one call.
    std::map<QString, std::multiset<QByteArray>> byFolder;
    // Hidden files are listed too, so a leftover with a leading dot would show up as an extra
    // hash. That is also why the index has to be skipped by name.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName() == QLatin1String(".quarvel-index"))
            continue;   // the record of what was downloaded, not a message
        QFile f(path);
        // EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions
        // returning void. A file that fails to open is reported and still counted, with the hash
        // of no bytes.
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        byFolder[QFileInfo(path).dir().dirName()].insert(
            QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256));
    }
    return byFolder;
}

// Gives the raw 32 bytes, the same form downloaded() stores, so the two compare directly. Text
// output needs toHex() first.
QByteArray sha(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// One Dovecot serves the whole suite, while gtest builds a new fixture object, and so a new
// m_home, for each test. Files never carry over from one test to the next, but mail does: a
// message added to INBOX would change the counts other tests expect.
class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QString why;
        // release() passes ownership to the raw static pointer, which TearDownTestSuite deletes.
        s_dovecot = DovecotFixture::start(&why).release();
        s_why = why;
        // Without a server the pointer stays null and s_why holds the reason; SetUp hands both to
        // QUARVEL_REQUIRE_DOVECOT.
        if (!s_dovecot)
            return;
        // Five is the number the tests build on: "INBOX\t5" in the listing, "5 on the server" in
        // the summaries, and 5 of the 6 files of a full download.
        for (int i = 1; i <= 5; ++i)
            s_dovecot->addMessage("INBOX", message(i));
        // The server takes names in IMAP's modified UTF-7. &APw- is U+00FC: its 16 bits, padded to
        // 18, split into 0, 15 and 48, which are A, P and w in base64. The tool is expected to
        // print and create the decoded name, Entwürfe.
        s_dovecot->createMailbox("Entw&APw-rfe");
        // 300000 bytes without a line break, so one message is far larger than the others and has
        // a very long line. Its hash is checked after the download.
        s_dovecot->addMessage("Entw&APw-rfe", message(6, QByteArray(300000, 'x') + "\r\n"));
        // Separates a mailbox with no messages, listed with 0 and given a folder, from one that
        // cannot hold any, listed with a dash and given none.
        s_dovecot->createMailbox("Empty");
        // Only the child exists: Dovecot lists the parent "Archive" as \Noselect.
        s_dovecot->createMailbox("Archive/2024");
    }
    static void TearDownTestSuite() {
        delete s_dovecot;
        s_dovecot = nullptr;
    }

    void SetUp() override {
        // Has to stay first: the password written below is read through s_dovecot.
        QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why);
        // QFile does not create missing folders, so program has to exist before a test writes
        // program/settings.ini.
        QDir(m_home.path()).mkpath(QStringLiteral("program"));
        QDir(m_home.path()).mkpath(QStringLiteral("config"));
        QFile pw(m_home.path() + QStringLiteral("/pw"));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        // The file ends in a newline that is not part of the password, so each sign-in with it
        // also shows that the tool drops the line end. The data reaches the disk when pw goes out
        // of scope, before the test body runs.
        pw.write(s_dovecot->password().toUtf8() + "\n");
    }

    // Options for reaching the private server. Only "implicit" selects the TLS port; any other
    // word selects the plain one. Each value directly follows its option, and tests rely on that
    // when they remove or replace a pair by the option's index.
    QStringList connection(const char* tls = "implicit") const {
        const bool implicit = QByteArray(tls) == "implicit";
        return {QStringLiteral("--no-settings"),
                QStringLiteral("--server"),
                s_dovecot->host(),
                QStringLiteral("--port"),
                QString::number(implicit ? s_dovecot->tlsPort() : s_dovecot->port()),
                QStringLiteral("--tls"),
                QString::fromUtf8(tls),
                QStringLiteral("--user"),
                s_dovecot->user(),
                QStringLiteral("--password-file"),
                m_home.path() + QStringLiteral("/pw"),
                QStringLiteral("--ca-file"),
                s_dovecot->caFile()};
    }

    // Runs the tool inside the test process with m_home as its surroundings. passwordVariable is
    // read at the time of the call, so a test has to set it first.
    Outcome run(const QStringList& args, const QByteArray& input = {}, bool terminal = false) {
        cli::Surroundings where = clitest::surroundingsIn(m_home.path());
        where.passwordVariable = passwordVariable;
        return clitest::runCli(args, where, input, terminal);
    }

    // Not created by the fixture: the folder appears only when a run makes it.
    QString dest() const { return m_home.path() + QStringLiteral("/out"); }

    static DovecotFixture* s_dovecot;
    static QString s_why;
    QTemporaryDir m_home;
    // Left empty, it means no password variable is set; a test that wants one assigns it before
    // run().
    std::optional<QString> passwordVariable;
};

DovecotFixture* CliTest::s_dovecot = nullptr;
QString CliTest::s_why;

}   // namespace

TEST_F(CliTest, ListPrintsNamesAndCountsInListOrder) {
    // The first mode goes to the TLS port, the other two to the plain port; the listing must be
    // the same for all three.
    for (const char* tls : {"implicit", "require", "none"}) {
        SCOPED_TRACE(tls);
        const Outcome o = run(QStringList{QStringLiteral("list")} + connection(tls));
        EXPECT_EQ(o.status, 0) << o.err.toStdString();
        // Splitting first makes each check match a whole line: "INBOX\t5" would not be satisfied
        // by "INBOX\t50".
        const QStringList lines = o.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_TRUE(lines.contains(QStringLiteral("INBOX\t5"))) << o.out.toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Entwürfe\t1"))) << o.out.toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Empty\t0"))) << o.out.toStdString();
        // A dash instead of a count, because a \Noselect mailbox has no messages to count; its
        // child is listed on its own with 0.
        EXPECT_TRUE(lines.contains(QStringLiteral("Archive\t-"))) << o.out.toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Archive/2024\t0"))) << o.out.toStdString();
    }
}

TEST_F(CliTest, DownloadAllIsByteExactAndASecondRunAddsNumberedCopies) {
    // The same arguments serve both runs, so the second one meets the files of the first.
    const QStringList args = QStringList{QStringLiteral("download"), QStringLiteral("--all"), QStringLiteral("--quiet"),
                                         QStringLiteral("--dest"), dest()} +
                             connection();
    const Outcome first = run(args);
    ASSERT_EQ(first.status, 0) << first.err.toStdString();
    // One line per mailbox, in the server's order, then the summary.
    EXPECT_TRUE(first.out.endsWith(QStringLiteral("\nTotal Downloaded EML Files: 6\n"))) << first.out.toStdString();
    const QStringList lines = first.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains(QStringLiteral("INBOX: 5 on the server, 5 written, 0 already there, 0 not downloaded")))
        << first.out.toStdString();
    EXPECT_TRUE(
        lines.contains(QString::fromUtf16(u"Entwürfe: 1 on the server, 1 written, 0 already there, 0 not downloaded")))
        << first.out.toStdString();
    std::multiset<QByteArray> inbox;
    for (int i = 1; i <= 5; ++i)
        inbox.insert(sha(message(i)));
    auto files = downloaded(dest());
    // operator[] gives an empty multiset for a missing folder, so that case fails as a plain
    // mismatch and does not throw.
    EXPECT_EQ(files[QStringLiteral("INBOX")], inbox);
    EXPECT_EQ(files[QString::fromUtf16(u"Entwürfe")],
              std::multiset<QByteArray>{sha(message(6, QByteArray(300000, 'x') + "\r\n"))});
    EXPECT_TRUE(QFileInfo(dest() + QStringLiteral("/INBOX/1.eml")).isFile());
    // Checked separately, as downloaded() lists files and cannot see an empty folder.
    EXPECT_TRUE(QFileInfo(dest() + QStringLiteral("/Empty")).isDir());
    // A hierarchy parent that cannot hold messages: no folder, no refusal, a complete run.
    EXPECT_FALSE(QFileInfo::exists(dest() + QStringLiteral("/Archive")));
    EXPECT_FALSE(first.err.contains(QStringLiteral("not downloaded"))) << first.err.toStdString();

    const Outcome second = run(args);
    ASSERT_EQ(second.status, 0) << second.err.toStdString();
    EXPECT_TRUE(QFileInfo(dest() + QStringLiteral("/INBOX/1 (2).eml")).isFile());
    files = downloaded(dest());
    // 5 files from each run make 10. Each hash must occur exactly twice, which shows that the
    // second run neither replaced nor altered a first copy.
    EXPECT_EQ(files[QStringLiteral("INBOX")].size(), 10u);
    for (const QByteArray& h : inbox)
        EXPECT_EQ(files[QStringLiteral("INBOX")].count(h), 2u);
}

TEST_F(CliTest, RangeAndStyleChooseNumbersAndNames) {
    // The range is given backwards: 4:2 covers 4, 3 and 2, so 3 messages are written, starting
    // with the highest.
    const Outcome o = run(QStringList{QStringLiteral("download"), QStringLiteral("INBOX"), QStringLiteral("--range"),
                                      QStringLiteral("4:2"), QStringLiteral("--style"),
                                      QStringLiteral("ID Subject.eml"), QStringLiteral("--dest"), dest()} +
                          connection("explicit"));
    ASSERT_EQ(o.status, 0) << o.err.toStdString();
    EXPECT_EQ(o.out, QStringLiteral("INBOX: 5 on the server, 3 written, 0 already there, 0 not downloaded\n"
                                    "Total Downloaded EML Files: 3\n"));
    QStringList names = QDir(dest() + QStringLiteral("/INBOX")).entryList(QDir::Files | QDir::Hidden);
    names.removeAll(QStringLiteral(".quarvel-index"));
    ASSERT_EQ(names.size(), 3) << names.join(QLatin1Char(',')).toStdString();
    // The leading space requires something in front of the subject, namely the ID that the style
    // asks for.
    for (const QString& n : names)
        EXPECT_TRUE(n.contains(QStringLiteral(" Note "))) << n.toStdString();
    // Progress went to standard error, in walk order, downward.
    const qsizetype four = o.err.indexOf(QStringLiteral("Downloading 4 of 5 from INBOX..."));
    const qsizetype two = o.err.indexOf(QStringLiteral("Downloading 2 of 5 from INBOX..."));
    // indexOf gives -1 when the text is missing, so these two checks prove that both lines are
    // there as well as their order.
    EXPECT_GE(four, 0);
    EXPECT_GT(two, four);
    EXPECT_FALSE(QFileInfo::exists(dest() + QStringLiteral("/Entwrfe")));
}

TEST_F(CliTest, ExitStatusesOfEachClass) {
    QTemporaryDir scratch;
    QFile blocker(scratch.path() + QStringLiteral("/file"));
    // A regular file standing where a parent folder is needed: no directory can be made below it,
    // whatever rights the user has.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    const struct {
        const char* name;
        QStringList args;
        int status;
        const char* stream;
        const char* text;
    } kCases[] = {
        {"unknown mailbox",
         QStringList{QStringLiteral("download"), QStringLiteral("Nowhere"), QStringLiteral("--dest"), dest()} +
             connection(),
         2, "err", "no such mailbox: Nowhere"},
        {"usage points at help", {QStringLiteral("list"), QStringLiteral("--frobnicate")}, 2, "err", "--help"},
        {"missing password",
         {QStringLiteral("list"), QStringLiteral("--no-settings"), QStringLiteral("--server"),
          QStringLiteral("localhost")},
         2,
         "err",
         "no password"},
        {"destination cannot be made",
         QStringList{QStringLiteral("download"), QStringLiteral("--all"), QStringLiteral("--dest"),
                     scratch.path() + QStringLiteral("/file/sub")} +
             connection(),
         4, "err", "Directory not found: "},
        {"version", {QStringLiteral("--version")}, 0, "out", "Quarvel 2.1\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << o.err.toStdString();
        // Each case names the stream its text belongs on, so a message printed to the wrong one
        // fails.
        const QString& stream = QByteArray(c.stream) == "out" ? o.out : o.err;
        EXPECT_TRUE(stream.contains(QString::fromUtf8(c.text))) << stream.toStdString();
    }
}

TEST_F(CliTest, RefusedSignInExitsThreeWithTheErrorWindowsText) {
    QStringList args = QStringList{QStringLiteral("list")} + connection();
    const qsizetype at = args.indexOf(QStringLiteral("--password-file"));
    // Removes the option and its value together; the password now comes from standard input.
    args.remove(at, 2);
    args << QStringLiteral("--password-stdin") << QStringLiteral("--email") << QStringLiteral("someone@gmail.com");
    // --email fills the server settings, but explicit options win.
    const Outcome o = run(args, "wrong-password\n");
    EXPECT_EQ(o.status, 3);
    EXPECT_FALSE(o.err.startsWith(QLatin1Char('\n')));
    // The sign-in is refused by the local server, so the Gmail help can only have been picked by
    // the address in --email.
    EXPECT_TRUE(o.err.contains(QStringLiteral("/blog/how-to-download-emails-from-gmail/"))) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains(QStringLiteral("AUTHENTICATIONFAILED")) ||
                o.err.contains(QStringLiteral("Authentication failed")))
        << o.err.toStdString();
}

TEST_F(CliTest, EmailOptionWinsOverTheSettingsFilesAddress) {
    const QString gmailHelp = QStringLiteral("/blog/how-to-download-emails-from-gmail/");
    const struct {
        const char* name;
        const char* inSettings;
        const char* option;
        bool gmailHelp;
    } kCases[] = {
        {"Gmail address given on the command line", "ann@example.org", "someone@gmail.com", true},
        {"Gmail address only in the settings file", "ann@gmail.com", "someone@example.org", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QFile ini(m_home.path() + QStringLiteral("/program/settings.ini"));
        // Truncate matters because both cases write the same file, and the second must not keep
        // anything of the first.
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(QByteArray("[Settings]\r\nEmail=") + c.inSettings + "\r\n");
        // Closing flushes the text to disk before the tool reads it in the same process.
        ini.close();
        // The explicit options keep the attempt on the private server; --email picks the help.
        const Outcome o = run({QStringLiteral("list"), QStringLiteral("--email"), QString::fromLatin1(c.option),
                               QStringLiteral("--server"), s_dovecot->host(), QStringLiteral("--port"),
                               QString::number(s_dovecot->tlsPort()), QStringLiteral("--tls"),
                               QStringLiteral("implicit"), QStringLiteral("--user"), s_dovecot->user(),
                               QStringLiteral("--password-stdin"), QStringLiteral("--ca-file"), s_dovecot->caFile()},
                              "wrong-password\n");
        EXPECT_EQ(o.status, 3) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains(QStringLiteral("AUTHENTICATIONFAILED")) ||
                    o.err.contains(QStringLiteral("Authentication failed")))
            << o.err.toStdString();
        // Compared for equality, so the second case also fails if the settings file's Gmail
        // address brings up the help.
        EXPECT_EQ(o.err.contains(gmailHelp), c.gmailHelp) << o.err.toStdString();
    }
}

TEST_F(CliTest, APinMeansThatCertificateAndNoOtherEvenOneThatVerifies) {
    // The server's certificate verifies against --ca-file; a pin still overrules that.
    const QString served = QString::fromLatin1(sha(s_dovecot->certificateDer()).toHex(':').toUpper());
    const QString other = QStringLiteral(
        "37:42:A6:6F:B1:06:EA:B5:AA:8F:8C:EB:85:56:F6:72:CE:91:77:06:6E:5F:4F:5D:24:91:3D:BB:AE:59:D6:3A");
    // Pins from both sources add up and one match is enough: a wrong pin in the file plus the
    // right one as an option signs in. A wrong pin alone gives 3, although the chain verifies.
    const struct {
        const char* name;
        QString settingsPin, optionPin;
        int status;
    } kCases[] = {
        {"no pin: the chain decides", {}, {}, 0},
        {"the window's pin for this server, in the settings file", served, {}, 0},
        {"another certificate pinned in the settings file", other, {}, 3},
        {"another certificate pinned on the command line", {}, other, 3},
        {"the option adds to the settings file's pin", other, served, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const QString ini = m_home.filePath(QStringLiteral("pins.ini"));
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[Settings]\r\n");
        // The key carries host and port, so a pin belongs to one server: port 10993 would give
        // TrustedCertificate_localhost_10993.
        if (!c.settingsPin.isEmpty())
            file.write(QStringLiteral("TrustedCertificate_localhost_%1=%2\r\n")
                           .arg(s_dovecot->tlsPort())
                           .arg(c.settingsPin)
                           .toUtf8());
        file.close();
        QStringList args = QStringList{QStringLiteral("list"), QStringLiteral("--settings"), ini} + connection();
        // connection() puts --no-settings in, and this test needs the file to be read.
        args.removeAll(QStringLiteral("--no-settings"));
        if (!c.optionPin.isEmpty())
            args << QStringLiteral("--trust-fingerprint") << c.optionPin;
        const Outcome o = run(args);
        EXPECT_EQ(o.status, c.status) << o.err.toStdString();
        if (c.status != 0) {
            EXPECT_TRUE(o.err.contains(QLatin1String("Trusted SHA-256 fingerprint: ") + other)) << o.err.toStdString();
            // The "Trusted" line also contains this label, but followed by the other fingerprint,
            // so the served one must be printed as well.
            EXPECT_TRUE(o.err.contains(QLatin1String("SHA-256 fingerprint: ") + served)) << o.err.toStdString();
        }
    }
}

TEST_F(CliTest, DefaultsComeFromTheWindowsSettingsFile) {
    QFile ini(m_home.path() + QStringLiteral("/program/settings.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // Server, port, TLS mode, user, folder and file name style all come from this file, as the run
    // below names only the command and the mailbox.
    ini.write(QStringLiteral("[Settings]\r\nEmail=demo@localhost\r\nManualSetup=ON\r\nServer=%1\r\nServerPort=%2\r\n"
                             "TLS=No TLS\r\nUsername=%3\r\nDirectory=%4\r\nFilenameStyle=Subject.eml\r\n")
                  .arg(s_dovecot->host())
                  .arg(s_dovecot->port())
                  .arg(s_dovecot->user(), dest())
                  .toUtf8());
    ini.close();
    // The file holds no password, so the variable has to supply it.
    passwordVariable = s_dovecot->password();
    const Outcome o = run({QStringLiteral("download"), QStringLiteral("INBOX")});
    ASSERT_EQ(o.status, 0) << o.err.toStdString();
    // Shows two settings at work: the folder comes from Directory, and the name, the subject "Note
    // 1", from FilenameStyle.
    EXPECT_TRUE(QFileInfo(dest() + QStringLiteral("/INBOX/Note 1.eml")).isFile());
    // The tool never writes the settings file.
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_FALSE(ini.readAll().contains("Password"));
}

TEST_F(CliTest, TerminalGetsOneLiveLineAndOneAtATimeTheSameFiles) {
    // Ends in --dest on purpose: each run appends its own folder first, then the connection
    // options.
    const QStringList args = QStringList{QStringLiteral("download"), QStringLiteral("INBOX"), QStringLiteral("--dest")};
    const Outcome plain = run(args + QStringList{dest() + QStringLiteral("/a")} + connection());
    ASSERT_EQ(plain.status, 0) << plain.err.toStdString();
    EXPECT_TRUE(plain.err.contains(QStringLiteral("Downloading 5 of 5 from INBOX...\n"))) << plain.err.toStdString();

    const Outcome live = run(args + QStringList{dest() + QStringLiteral("/b")} + connection(), {}, true);
    ASSERT_EQ(live.status, 0) << live.err.toStdString();
    EXPECT_FALSE(live.err.contains(QStringLiteral("Downloading"))) << live.err.toStdString();
    // The carriage return goes back to the start of the line and ESC [K erases the rest, so a
    // shorter text leaves nothing of a longer one behind.
    EXPECT_TRUE(live.err.contains(QStringLiteral("\r\x1b[K5 of 5 messages, "))) << live.err.toStdString();
    EXPECT_FALSE(live.err.contains(QLatin1Char('\n')));   // redrawn in place, then cleared
    EXPECT_EQ(live.out, plain.out);

    const Outcome one =
        run(args + QStringList{dest() + QStringLiteral("/c"), QStringLiteral("--one-at-a-time")} + connection());
    ASSERT_EQ(one.status, 0) << one.err.toStdString();
    // Fetching one at a time must not be visible in the output: progress lines and summary equal
    // those of the default run.
    EXPECT_EQ(one.err, plain.err);
    EXPECT_EQ(one.out, plain.out);
    // Each run's folder is scanned on its own. The maps are keyed by INBOX in all three cases, so
    // they can be compared directly.
    const auto files = downloaded(dest() + QStringLiteral("/a"));
    EXPECT_EQ(files.at(QStringLiteral("INBOX")).size(), 5u);
    EXPECT_EQ(downloaded(dest() + QStringLiteral("/b")), files);
    EXPECT_EQ(downloaded(dest() + QStringLiteral("/c")), files);
}

TEST_F(CliTest, InterruptStopsBetweenMessagesAndLeavesOnlyWholeFiles) {
    s_dovecot->createMailbox("Big");
    // With about 2 MB a message, the relay's limit of 3,000,000 bytes falls inside the second one.
    const QByteArray filler(2'000'000, 'y');
    // More than the first message and the window it opens ask for (32 MB of 2 MB messages):
    // however fast the program takes the first, it cannot have asked for the last.
    constexpr int kMessages = 20;
    for (int i = 1; i <= kMessages; ++i)
        s_dovecot->addMessage("Big", message(i, filler + "\r\n"));
    // The relay lets the first message and part of the second through, then holds the rest:
    // the interrupt lands while the run is mid-way, however fast the machine.
    testsupport::HoldingRelay relay(s_dovecot->tlsPort(), 3'000'000);
    QStringList args =
        QStringList{QStringLiteral("download"), QStringLiteral("Big"), QStringLiteral("--dest"), dest()} + connection();
    // Sends the program through the relay instead of straight to Dovecot, by replacing the value
    // right after --port.
    args[args.indexOf(QStringLiteral("--port")) + 1] = QString::number(relay.port());
    QProcess cli;
    cli.setProgram(QStringLiteral(QUARVEL_CLI_PATH));
    cli.setArguments(args);
    cli.start();
    ASSERT_TRUE(cli.waitForStarted());
    // Stored now and asserted only after the release: a failing ASSERT returns at once, and the
    // relay would then still be holding the bytes.
    const bool held = relay.held();
    ::kill(cli.processId(), SIGINT);   // pending before the held bytes can reach the program
    relay.release();
    ASSERT_TRUE(held);
    ASSERT_TRUE(cli.waitForFinished(60000));
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    // The program must end by itself with status 1 and print its message and summary, which a
    // process killed outright by the signal could not do.
    EXPECT_EQ(cli.exitCode(), 1) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Interrupted: the run stopped between messages."))) << err.toStdString();
    const QString folder = dest() + QStringLiteral("/Big");
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    files.removeAll(QStringLiteral(".quarvel-index"));
    // At least one file shows that the run had begun, fewer than 20 that it did not simply finish.
    EXPECT_GT(files.size(), 0);
    EXPECT_LT(files.size(), kMessages);
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(name.endsWith(QStringLiteral(".eml")));   // no temporary file left
        // Whole: as long as message n itself ("n.eml").
        const int n = QFileInfo(name).completeBaseName().toInt();
        // The number has to come from the name because sizes differ: it occurs twice in the text,
        // in the subject and in the body, so message 12 is two bytes longer than message 3.
        EXPECT_EQ(QFileInfo(folder + QLatin1Char('/') + name).size(), message(n, filler + "\r\n").size());
    }
    // The summary of an interrupted run must count exactly the files found on disk.
    EXPECT_TRUE(out.contains(QStringLiteral("Total Downloaded EML Files: %1").arg(files.size()))) << out.toStdString();
}
