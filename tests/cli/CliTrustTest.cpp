// What a backup may trust, against the scripted server: an index vouches only for its own
// account's files, verify says so when the server's answer does not add up, and folders,
// indexes and report paths of someone else's making are refused.
#include "cli/Cli.h"

#include "CliRunner.h"

#include "ScriptedImapServer.h"
#include "download/DownloadIndex.h"
#include "download/Sha256.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::ScriptedImapServer;
using Script = std::vector<std::string>;

namespace {

using clitest::Outcome;

std::string body(const std::string& user, int n) {
    return "From: " + user + "@example.org\r\nSubject: " + user + " " + std::to_string(n) + "\r\n\r\nHello " +
           std::to_string(n) + "\r\n";
}

class CliTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFile pw(m_home.filePath(QStringLiteral("pw")));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        pw.write("secret\n");
    }

    Outcome run(const std::string& user, std::initializer_list<const char*> command) {
        QStringList all;
        for (const char* word : command)
            all << QString::fromUtf8(word);
        all << QStringList{QStringLiteral("--no-settings"),
                           QStringLiteral("--server"),
                           QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"),
                           QString::number(server.port()),
                           QStringLiteral("--tls"),
                           QStringLiteral("none"),
                           QStringLiteral("--user"),
                           QString::fromStdString(user),
                           QStringLiteral("--password-file"),
                           m_home.filePath(QStringLiteral("pw")),
                           QStringLiteral("--dest"),
                           dest(),
                           QStringLiteral("--quiet")};
        // The scripts pin the wire of a run that does not connect again (which asks the
        // UIDs up front); connecting again has its own tests.
        if (all.first() == QLatin1String("download") || all.first() == QLatin1String("verify"))
            all << QStringLiteral("--no-retries");
        return clitest::runCli(all, clitest::surroundingsIn(m_home.path()));
    }

    static Script signIn(const std::string& user) {
        return {"S: * OK ready",
                "C: C1 LOGIN " + user + " \"secret\"",
                "S: * CAPABILITY IMAP4rev1",
                "S: C1 OK in",
                "C: C2 LIST \"\" *",
                "S: * LIST () \"/\" INBOX",
                "S: C2 OK done"};
    }
    // A run that skips what is there asks every mailbox's STATUS first.
    static Script status(int tag, int exists) {
        const std::string t = "C" + std::to_string(tag);
        return {"C: " + t + " STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY)",
                "S: * STATUS INBOX (MESSAGES " + std::to_string(exists) + " UIDNEXT " + std::to_string(exists + 1) +
                    " UIDVALIDITY 7)",
                "S: " + t + " OK done"};
    }
    static Script examine(int tag, int exists) {
        const std::string t = "C" + std::to_string(tag);
        return {"C: " + t + " EXAMINE \"INBOX\"", "S: * " + std::to_string(exists) + " EXISTS",
                "S: * OK [UIDVALIDITY 7] same on every account", "S: " + t + " OK [READ-ONLY] done"};
    }
    static Script fetch(int tag, int n, const std::string& bytes) {
        const std::string t = "C" + std::to_string(tag);
        return {"C: " + t + " FETCH " + std::to_string(n) + " (UID BODY.PEEK[])",
                "S: * " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " BODY[] {" +
                    std::to_string(bytes.size()) + "}",
                "B:" + bytes, "S: )", "S: " + t + " OK done"};
    }
    static Script search(int tag, const std::string& uids) {
        const std::string t = "C" + std::to_string(tag);
        return {"C: " + t + " UID SEARCH ALL", "S: * SEARCH " + uids, "S: " + t + " OK done"};
    }
    // A pipelined download asks the UIDs with the sizes where STATUS tells none: messages
    // 1..count with UIDs 1..count.
    static Script uidsAndSizes(int tag, int count) {
        const std::string t = "C" + std::to_string(tag);
        Script lines{"C: " + t + " FETCH 1:* (UID RFC822.SIZE)"};
        for (int n = 1; n <= count; ++n)
            lines.push_back("S: * " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " RFC822.SIZE 100)");
        lines.push_back("S: " + t + " OK done");
        return lines;
    }
    static Script logout(int tag) {
        const std::string t = "C" + std::to_string(tag);
        return {"C: " + t + " LOGOUT", "S: * BYE", "S: " + t + " OK"};
    }
    static Script join(std::initializer_list<Script> parts) {
        Script all;
        for (const Script& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }

    QString dest() const { return m_home.filePath(QStringLiteral("out")); }
    QString inbox() const { return dest() + QStringLiteral("/INBOX"); }

    QStringList messageFiles() const { return QDir(inbox()).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name); }
    QByteArray read(const QString& path) const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir m_home;
    ScriptedImapServer server;
};

}   // namespace

// Two accounts of one server, one destination, the same UIDVALIDITY: each fetches and keeps
// its own mail, and verify tells each account's files apart.
TEST_F(CliTrustTest, TwoAccountsShareADestination) {
    server.play(join({signIn("ann"), status(3, 3), examine(4, 3), fetch(5, 1, body("ann", 1)),
                      fetch(6, 2, body("ann", 2)), fetch(7, 3, body("ann", 3)), logout(8)}));
    const Outcome ann = run("ann", {"download", "--new-only", "INBOX"});
    ASSERT_EQ(ann.status, 0) << ann.err.toStdString();
    EXPECT_EQ(server.finish(), "");

    // Bob's index part is empty, Ann's record of the mailbox is not his: no UID SEARCH,
    // every message fetched.
    server.play(join({signIn("bob"), status(3, 3), examine(4, 3), fetch(5, 1, body("bob", 1)),
                      fetch(6, 2, body("bob", 2)), fetch(7, 3, body("bob", 3)), logout(8)}));
    const Outcome bob = run("bob", {"download", "--new-only", "INBOX"});
    ASSERT_EQ(bob.status, 0) << bob.err.toStdString();
    EXPECT_TRUE(bob.out.contains(QStringLiteral("3 written, 0 already there"))) << bob.out.toStdString();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(messageFiles(),
              (QStringList{QStringLiteral("1 (2).eml"), QStringLiteral("1.eml"), QStringLiteral("2 (2).eml"),
                           QStringLiteral("2.eml"), QStringLiteral("3 (2).eml"), QStringLiteral("3.eml")}));
    EXPECT_EQ(read(inbox() + QStringLiteral("/2 (2).eml")), QByteArray::fromStdString(body("bob", 2)));

    // And each account's next run finds the mailbox as it left it, its own files there: the
    // mailbox is not even opened.
    for (const std::string user : {"ann", "bob"}) {
        SCOPED_TRACE(user);
        server.play(join({signIn(user), status(3, 3), logout(4)}));
        const Outcome again = run(user, {"download", "--new-only", "INBOX"});
        EXPECT_EQ(again.status, 0) << again.err.toStdString();
        EXPECT_TRUE(again.out.contains(QStringLiteral("0 written, 3 already there"))) << again.out.toStdString();
        EXPECT_EQ(server.finish(), "");
    }

    // verify counts only the account's own files, and names whose the index is.
    ASSERT_TRUE(QFile::remove(inbox() + QStringLiteral("/2 (2).eml")));
    server.play(join({signIn("bob"), examine(3, 3), search(4, "1 2 3"), logout(5)}));
    const Outcome bobVerify = run("bob", {"verify", "INBOX"});
    EXPECT_EQ(bobVerify.status, 1);
    EXPECT_EQ(bobVerify.out, QStringLiteral("INBOX: 1 of 3 messages have no file: UIDs 2\n"));
    EXPECT_EQ(server.finish(), "");
    server.play(join({signIn("cy"), examine(3, 3), search(4, "1 2 3"), logout(5)}));
    const Outcome cyVerify = run("cy", {"verify", "INBOX"});
    EXPECT_EQ(cyVerify.status, 1);
    EXPECT_EQ(cyVerify.out, QStringLiteral("INBOX: 3 of 3 messages have no file: UIDs 1:3 (the index there belongs "
                                           "to ann@127.0.0.1:%1, bob@127.0.0.1:%1)\n")
                                .arg(server.port()));
    EXPECT_EQ(server.finish(), "");
}

// Fewer UIDs listed than messages: nothing can be vouched for.
TEST_F(CliTrustTest, VerifyCannotVouchWhenTheUidsDoNotAddUp) {
    server.play(join({signIn("ann"), status(3, 2), examine(4, 2), fetch(5, 1, body("ann", 1)),
                      fetch(6, 2, body("ann", 2)), logout(7)}));
    ASSERT_EQ(run("ann", {"download", "--new-only", "INBOX"}).status, 0);
    EXPECT_EQ(server.finish(), "");

    const struct {
        const char* name;
        int exists;
        std::string uids;
        int status;
        QString out;
    } kCases[] = {
        {"fewer UIDs than messages", 5, "1 2", 1,
         QStringLiteral("INBOX: cannot be verified: the server listed 2 UIDs for 5 messages\n")},
        {"more UIDs than messages", 1, "1 2", 1,
         QStringLiteral("INBOX: cannot be verified: the server listed 2 UIDs for 1 messages\n")},
        {"in step", 2, "1 2", 0, QStringLiteral("INBOX: all 2 messages have their file\n")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.play(join({signIn("ann"), examine(3, c.exists), search(4, c.uids), logout(5)}));
        const Outcome o = run("ann", {"verify", "INBOX"});
        EXPECT_EQ(o.status, c.status) << o.err.toStdString();
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(server.finish(), "");
    }
    // A file that no longer holds what was downloaded is no file.
    QFile changed(inbox() + QStringLiteral("/1.eml"));
    ASSERT_TRUE(changed.open(QIODevice::ReadWrite));
    ASSERT_TRUE(changed.seek(0));
    changed.write("X");
    changed.close();
    server.play(join({signIn("ann"), examine(3, 2), search(4, "1 2"), logout(5)}));
    const Outcome o = run("ann", {"verify", "INBOX"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, QStringLiteral("INBOX: 1 of 2 messages have no file: UIDs 1\n"));
    EXPECT_EQ(server.finish(), "");
}

// A mailbox folder or index another user made, or that others can write to: refused,
// named, nothing read from it, nothing appended to it.
TEST_F(CliTrustTest, FoldersAndIndexesNotOursAreRefused) {
    const passwd* nobody = ::getpwnam("nobody");
    const bool canChown = ::geteuid() == 0 && nobody;
    const struct {
        const char* name;
        bool index;
        bool otherUser;
        mode_t mode;
    } kCases[] = {
        {"folder of another user", false, true, 0700},
        {"folder everyone can write to", false, false, 0777},
        {"index of another user", true, true, 0600},
        {"index everyone can write to", true, false, 0666},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !canChown)
            continue;   // needs root to make a file another user's
        QDir(dest()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(inbox()));
        ASSERT_EQ(::chmod(QFile::encodeName(inbox()).constData(), 0700), 0);
        // A forged index: ann's key, vouching for a planted file, so a run that trusted it
        // would skip message 1 and append ann's lines (which hold subjects) to it.
        const QByteArray planted = "planted";
        {
            QFile file(inbox() + QStringLiteral("/1.eml"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(planted);
        }
        const download::IndexAccount ann{QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("ann")};
        const QByteArray forged =
            "quarvel-index 2\n" + download::downloadIndexLine(ann, QStringLiteral("INBOX"), 7, 1, "1.eml",
                                                              quint64(planted.size()), download::Sha256::of(planted));
        const QString index = inbox() + QStringLiteral("/.quarvel-index");
        {
            QFile file(index);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(forged);
        }
        const QString culprit = c.index ? index : inbox();
        ASSERT_EQ(::chmod(QFile::encodeName(culprit).constData(), c.mode), 0);
        if (c.otherUser) {
            ASSERT_EQ(::chown(QFile::encodeName(culprit).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }

        server.play(join({signIn("ann"), status(3, 1), logout(4)}));
        const Outcome o = run("ann", {"download", "--new-only", "INBOX"});
        EXPECT_EQ(o.status, 4) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains(QStringLiteral("\"%1\"").arg(culprit))) << o.err.toStdString();
        EXPECT_EQ(read(index), forged);
        EXPECT_EQ(messageFiles(), QStringList{QStringLiteral("1.eml")});
        EXPECT_EQ(server.finish(), "");

        server.play(join({signIn("ann"), examine(3, 1), search(4, "1"), logout(5)}));
        const Outcome verify = run("ann", {"verify", "INBOX"});
        EXPECT_EQ(verify.status, 4) << verify.err.toStdString();
        EXPECT_TRUE(verify.err.contains(QStringLiteral("\"%1\"").arg(culprit))) << verify.err.toStdString();
        EXPECT_FALSE(verify.out.contains(QStringLiteral("have their file"))) << verify.out.toStdString();
        EXPECT_EQ(server.finish(), "");
    }
}

// The report is written like the mail: private, replaced whole, never through a link; the
// destination folder the run makes is private too.
TEST_F(CliTrustTest, ReportAndDestinationArePrivateAndNoLinkIsFollowed) {
    const QString report = m_home.filePath(QStringLiteral("report.json"));
    const QString target = m_home.filePath(QStringLiteral("precious.txt"));
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(report).constData()), 0);
    server.play(join({signIn("ann"), examine(3, 1), fetch(4, 1, body("ann", 1)), logout(5)}));
    const Outcome linked = run("ann", {"download", "--report", report.toUtf8().constData(), "INBOX"});
    EXPECT_EQ(linked.status, 4) << linked.err.toStdString();
    EXPECT_TRUE(linked.err.contains(QStringLiteral("cannot write the report %1: it is a symbolic link").arg(report)))
        << linked.err.toStdString();
    EXPECT_EQ(read(target), "keep me");
    EXPECT_TRUE(QFileInfo(report).isSymLink());
    EXPECT_EQ(server.finish(), "");

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dest()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A report left by an earlier, longer run is replaced whole, and private.
    ASSERT_TRUE(QFile::remove(report));
    {
        QFile file(report);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(5000, ' ') + "stale");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(report).constData(), 0644), 0);
    server.play(join({signIn("ann"), examine(3, 1), fetch(4, 1, body("ann", 1)), logout(5)}));
    const Outcome plain = run("ann", {"download", "--report", report.toUtf8().constData(), "INBOX"});
    EXPECT_EQ(plain.status, 0) << plain.err.toStdString();
    EXPECT_EQ(server.finish(), "");
    const QByteArray json = read(report);
    EXPECT_TRUE(json.startsWith("{\"mailboxes\":[{\"name\":\"INBOX\"")) << json.constData();
    EXPECT_FALSE(json.contains("stale"));
    ASSERT_EQ(::lstat(QFile::encodeName(report).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir(m_home.path()).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral("report")),
              QStringList{QStringLiteral("report.json")});   // no temporary file left
}

// An index of the previous version names no account: it vouches for nothing, so the first
// run fetches again, and keeps each file that holds exactly the message it fetched.
TEST_F(CliTrustTest, AnOlderIndexIsTakenOverByContent) {
    ASSERT_TRUE(QDir().mkpath(inbox()));
    ASSERT_EQ(::chmod(QFile::encodeName(inbox()).constData(), 0700), 0);
    const auto withCheck = [](const QByteArray& body) {
        quint32 hash = 2166136261u;
        for (const char c : body) {
            hash ^= quint8(c);
            hash *= 16777619u;
        }
        return body + ' ' + QByteArray::number(hash, 16).rightJustified(8, '0') + '\n';
    };
    QByteArray units;
    for (const QChar c : QStringLiteral("INBOX"))
        units.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
    const QByteArray key = QCryptographicHash::hash(units, QCryptographicHash::Sha256).toHex().left(16);
    // Message 1 is in the file its line names; message 2's file was changed since.
    QByteArray older = "quarvel-index 1\n";
    for (int n = 1; n <= 2; ++n) {
        const QString file = QStringLiteral("/old %1.eml").arg(n);
        QFile out(inbox() + file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(n == 1 ? QByteArray::fromStdString(body("ann", n)) : QByteArray("edited"));
        older += withCheck("U " + key + " 7 " + QByteArray::number(n) + " old%20" + QByteArray::number(n) + ".eml");
    }
    {
        QFile index(inbox() + QStringLiteral("/.quarvel-index"));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write(older);
    }
    server.play(join({signIn("ann"), status(3, 2), examine(4, 2), fetch(5, 1, body("ann", 1)),
                      fetch(6, 2, body("ann", 2)), logout(7)}));
    const Outcome first = run("ann", {"download", "--new-only", "INBOX"});
    EXPECT_EQ(first.status, 0) << first.err.toStdString();
    EXPECT_TRUE(first.out.contains(QStringLiteral("1 written, 1 already there"))) << first.out.toStdString();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(messageFiles(),
              (QStringList{QStringLiteral("2.eml"), QStringLiteral("old 1.eml"), QStringLiteral("old 2.eml")}));
    EXPECT_EQ(read(inbox() + QStringLiteral("/2.eml")), QByteArray::fromStdString(body("ann", 2)));

    // From now on the new lines vouch for both, and the mailbox is as the run left it.
    server.play(join({signIn("ann"), status(3, 2), logout(4)}));
    const Outcome second = run("ann", {"download", "--new-only", "INBOX"});
    EXPECT_TRUE(second.out.contains(QStringLiteral("0 written, 2 already there"))) << second.out.toStdString();
    EXPECT_EQ(server.finish(), "");
}

// Connecting again after a lost connection, the server refuses the sign-in (the password
// changed meanwhile): the run ends as a sign-in failure, not in a loop of attempts.
TEST_F(CliTrustTest, SignInRefusedOnReconnectEndsAsASignInFailure) {
    server.play(join({signIn("ann"), examine(3, 3), uidsAndSizes(4, 3), fetch(5, 1, body("ann", 1)), {"X"}}));
    std::string first;
    int waits = 0;
    cli::Surroundings where = clitest::surroundingsIn(m_home.path());
    where.reconnectWait = [&](std::chrono::milliseconds) {
        if (++waits == 1) {
            first = server.finish();
            server.play({"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: C1 NO [AUTHENTICATIONFAILED] no longer",
                         "C: C2 LOGOUT", "S: * BYE", "S: C2 OK"});
        }
        return true;
    };
    const Outcome o = clitest::runCli(
        {QStringLiteral("download"), QStringLiteral("INBOX"), QStringLiteral("--no-settings"),
         QStringLiteral("--server"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
         QString::number(server.port()), QStringLiteral("--tls"), QStringLiteral("none"), QStringLiteral("--user"),
         QStringLiteral("ann"), QStringLiteral("--password-file"), m_home.filePath(QStringLiteral("pw")),
         QStringLiteral("--dest"), dest(), QStringLiteral("--quiet")},
        where);
    EXPECT_EQ(o.status, 3) << o.err.toStdString();
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(first, "");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(messageFiles(), QStringList{QStringLiteral("1.eml")});
    EXPECT_TRUE(
        o.out.contains(QStringLiteral("INBOX: 3 on the server, 1 written, 0 already there, 2 not downloaded\n")))
        << o.out.toStdString();
}
