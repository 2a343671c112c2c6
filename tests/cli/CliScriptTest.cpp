// quarvel-cli against the scripted server: refusals, hostile names and texts, and signals
// that arrive while the tool waits on the network.
#include "cli/Cli.h"

#include "CliRunner.h"

#include "ScriptedImapServer.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using testsupport::ScriptedImapServer;
using Script = std::vector<std::string>;

namespace {

using clitest::Outcome;

Script join(std::initializer_list<Script> parts) {
    Script all;
    for (const Script& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Script kSignIn{"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in"};

class CliScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFile pw(m_home.filePath(QStringLiteral("pw")));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        pw.write("secret\n");
    }

    QStringList args(std::initializer_list<const char*> command) const {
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
                           QStringLiteral("ann"),
                           QStringLiteral("--password-file"),
                           m_home.filePath(QStringLiteral("pw"))};
        if (all.front() == QLatin1String("download"))
            all << QStringLiteral("--dest") << dest();
        return all;
    }

    Outcome run(const QStringList& arguments) {
        return clitest::runCli(arguments, clitest::surroundingsIn(m_home.path()));
    }

    QString dest() const { return m_home.filePath(QStringLiteral("out")); }

    // Every file below the destination, hidden ones included (a temporary file shows).
    QStringList filesBelowDest() const {
        QStringList files;
        QDirIterator it(dest(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }

    QTemporaryDir m_home;
    ScriptedImapServer server;
};

}   // namespace

TEST_F(CliScriptTest, RefusedListIsAFailureWithTheServersText) {
    const struct {
        const char* name;
        QStringList arguments;
    } kCases[] = {
        {"download --all", args({"download", "--all"})},
        {"download a named mailbox", args({"download", "INBOX"})},
        {"list", args({"list"})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.play(join(
            {kSignIn,
             {"C: C2 LIST \"\" *", "S: C2 NO [UNAVAILABLE] Backend down", "C: C3 LOGOUT", "S: * BYE", "S: C3 OK"}}));
        const Outcome o = run(c.arguments);
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        EXPECT_TRUE(
            o.err.contains(QStringLiteral("The server refused to list the mailboxes: [UNAVAILABLE] Backend down")))
            << o.err.toStdString();
        EXPECT_FALSE(o.err.contains(QStringLiteral("no such mailbox"))) << o.err.toStdString();
        EXPECT_FALSE(o.err.contains(QStringLiteral("No mailbox selected!"))) << o.err.toStdString();
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(CliScriptTest, NamesAndServerTextsCannotSteerTheTerminal) {
    server.play(join({{"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * OK [ALERT] Reboot \x1b[31mnow\x07",
                       "S: * CAPABILITY IMAP4rev1", "S: C1 OK in"},
                      {"C: C2 LIST \"\" *",
                       "S: * LIST () \"/\" \"Tab\there\"",
                       "S: * LIST () \"/\" \"Esc\x1b[2Jx\"",
                       "S: * LIST () \"/\" {15}",
                       "B:Two\nLines\tINBOX\r\n",
                       "S: C2 OK done",
                       "C: C3 SELECT \"Tab\there\"",
                       "S: * 1 EXISTS",
                       "S: C3 OK",
                       "C: C4 SELECT \"Esc\x1b[2Jx\"",
                       "S: * 2 EXISTS",
                       "S: C4 OK",
                       "C: C5 SELECT {15}",
                       "S: + go",
                       "C: Two",
                       "C: Lines\tINBOX",
                       "S: * 3 EXISTS",
                       "S: C5 OK",
                       "C: C6 LOGOUT",
                       "S: C6 OK"}}));
    const Outcome o = run(args({"list"}));
    EXPECT_EQ(o.status, 0) << o.err.toStdString();
    // One line per mailbox, one tab per line: nothing forged, nothing for the terminal to act on.
    EXPECT_EQ(o.out, QStringLiteral("Tab\\there\t1\nEsc\\x1b[2Jx\t2\nTwo\\nLines\\tINBOX\t3\n"));
    EXPECT_TRUE(o.err.contains(QStringLiteral("[ALERT] Reboot \\x1b[31mnow\\x07"))) << o.err.toStdString();
    EXPECT_FALSE(o.err.contains(QLatin1Char('\x1b')));
    EXPECT_EQ(server.finish(), "");
}

TEST(CliPrintable, EscapesEveryControlAndFormatCharacter) {
    const struct {
        const char* name;
        const char16_t* text;
        bool keepLineFeeds;
        const char16_t* shown;
    } kCases[] = {
        {"plain text unchanged", u"Entwürfe/Alt & Neu", false, u"Entwürfe/Alt & Neu"},
        {"tab, CR, LF", u"a\tb\rc\nd", false, u"a\\tb\\rc\\nd"},
        {"escape and bell", u"\x1b[2J\x07", false, u"\\x1b[2J\\x07"},
        {"delete and a C1 control (CSI)", u"x\x7fy\x9bz", false, u"x\\x7fy\\x9bz"},
        {"line feeds kept where asked", u"one\ntwo\x1b", true, u"one\ntwo\\x1b"},
        {"bidi override and pop", u"invoice\u202Egpj.exe\u202C", false, u"invoice\\u202egpj.exe\\u202c"},
        {"bidi isolates", u"a\u2066b\u2069c\u2067d\u2068", false, u"a\\u2066b\\u2069c\\u2067d\\u2068"},
        {"embeddings and marks", u"\u202A\u202B\u202D\u200F\u061C", false, u"\\u202a\\u202b\\u202d\\u200f\\u061c"},
        {"zero-width and other format characters", u"x\u200By\uFEFFz\u00AD", false, u"x\\u200by\\ufeffz\\xad"},
        {"line and paragraph separators", u"a\u2028b\u2029c", false, u"a\\u2028b\\u2029c"},
        {"a format character beyond the first plane", u"tag\U000E0041", false, u"tag\\U000e0041"},
        {"letters beyond the first plane unchanged", u"\U0001F600 \U00020BB7", false, u"\U0001F600 \U00020BB7"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::printable(QString::fromUtf16(c.text), c.keepLineFeeds), QString::fromUtf16(c.shown));
    }
}

TEST_F(CliScriptTest, DownloadAllPassesByMailboxesThatCannotBeSelected) {
    server.play(
        join({kSignIn,
              {"C: C2 LIST \"\" *", "S: * LIST (\\Noselect \\HasChildren) \"/\" Archive",
               "S: * LIST (\\HasNoChildren) \"/\" Archive/2024", "S: * LIST (\\NonExistent) \"/\" Gone",
               "S: * LIST () \"/\" INBOX", "S: C2 OK done", "C: C3 SELECT \"Archive/2024\"", "S: * 0 EXISTS",
               "S: C3 OK", "C: C4 SELECT \"INBOX\"", "S: * 0 EXISTS", "S: C4 OK", "C: C5 LOGOUT", "S: C5 OK"}}));
    const Outcome o = run(args({"download", "--all", "--mark-read"}));
    EXPECT_EQ(o.status, 0) << o.err.toStdString();
    EXPECT_EQ(o.out, QStringLiteral("Archive/2024: 0 on the server, 0 written, 0 already there, 0 not downloaded\n"
                                    "INBOX: 0 on the server, 0 written, 0 already there, 0 not downloaded\n"
                                    "Total Downloaded EML Files: 0\n"));
    EXPECT_FALSE(o.err.contains(QStringLiteral("not downloaded"))) << o.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dest() + QStringLiteral("/Archive")));
    EXPECT_FALSE(QFileInfo::exists(dest() + QStringLiteral("/Gone")));
    EXPECT_EQ(server.finish(), "");
}

// A mailbox the server lists but will not select: the others still come down, the run
// says which one was left out, and the exit status says the backup is partial.
TEST_F(CliScriptTest, MailboxTheServerWillNotSelectExitsOneAndIsNamed) {
    const std::string message = "Subject: kept\r\n\r\nbody\r\n";
    server.play(
        join({kSignIn,
              {"C: C2 LIST \"\" *", "S: * LIST () \"/\" Shelf", "S: * LIST () \"/\" INBOX", "S: C2 OK done",
               "C: C3 SELECT \"Shelf\"", "S: C3 NO [CANNOT] not now", "C: C4 SELECT \"INBOX\"", "S: * 1 EXISTS",
               "S: C4 OK", "C: C5 FETCH 1 (RFC822)", "S: * 1 FETCH (RFC822 {" + std::to_string(message.size()) + "}",
               "B:" + message, "S: )", "S: C5 OK", "C: C6 LOGOUT", "S: C6 OK"}}));
    const Outcome o = run(args({"download", "--all", "--mark-read", "--one-at-a-time"}));
    EXPECT_EQ(o.status, 1) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains(QStringLiteral("Mailbox not downloaded (the server refused to select it): Shelf\n")))
        << o.err.toStdString();
    EXPECT_TRUE(o.out.endsWith(QStringLiteral("Total Downloaded EML Files: 1\n"))) << o.out.toStdString();
    EXPECT_EQ(server.finish(), "");
}

// Each message left behind is named on standard error and in the report, with why; the
// summary and the exit status stay those of a partial run.
TEST_F(CliScriptTest, EachMessageNotDownloadedIsNamedWithItsReason) {
    const std::string message = "Subject: kept\r\n\r\nbody\r\n";
    const std::string literal = "{" + std::to_string(message.size()) + "}";
    const struct {
        const char* name;
        std::vector<const char*> options;
        Script script;   // after the LIST
        QString errLines;
        QByteArray failures;
    } kCases[] = {
        {"server refusals, messages left unread",
         {},
         {"C: C3 EXAMINE \"In\x1b[2Jbox\"", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 7] ok", "S: C3 OK",
          "C: C4 FETCH 1 (UID BODY.PEEK[])", "S: C4 NO Message 1 \x1b[31mno longer exists",
          "C: C5 FETCH 2 (UID BODY.PEEK[])", "S: * 2 FETCH (UID 12 BODY[] NIL)",
          "S: C5 OK [EXPUNGEISSUED] Some messages were also expunged", "C: C6 FETCH 3 (UID BODY.PEEK[])",
          "S: * 3 FETCH (UID 13 BODY[] " + literal, "B:" + message, "S: )", "S: C6 OK", "C: C7 LOGOUT", "S: C7 OK"},
         QStringLiteral("Message 1 in In\\x1b[2Jbox not downloaded: Message 1 \\x1b[31mno longer exists\n"
                        "Message 2 in In\\x1b[2Jbox not downloaded: no longer on the server\n"),
         "[{\"number\":1,\"reason\":\"Message 1 \\u001b[31mno longer exists\"},"
         "{\"number\":2,\"reason\":\"no longer on the server\"}]"},
        {"connection dropped, one at a time",
         {"--mark-read", "--one-at-a-time"},
         {"C: C3 SELECT \"In\x1b[2Jbox\"", "S: * 3 EXISTS", "S: C3 OK", "C: C4 FETCH 1 (RFC822)",
          "S: * 1 FETCH (RFC822 " + literal, "B:" + message, "S: )", "S: C4 OK", "C: C5 FETCH 2 (RFC822)", "X"},
         QStringLiteral("Messages 2 to 3 in In\\x1b[2Jbox not downloaded: connection lost\n"),
         "[{\"number\":2,\"reason\":\"connection lost\"},{\"number\":3,\"reason\":\"connection lost\"}]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.play(
            join({kSignIn, {"C: C2 LIST \"\" *", "S: * LIST () \"/\" \"In\x1b[2Jbox\"", "S: C2 OK done"}, c.script}));
        const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
        QStringList arguments = args({"download", "--all", "--report"});
        arguments.insert(3, reportPath);
        for (const char* option : c.options)
            arguments << QString::fromUtf8(option);
        const Outcome o = run(arguments);
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains(c.errLines)) << o.err.toStdString();
        EXPECT_FALSE(o.err.contains(QLatin1Char('\x1b'))) << o.err.toStdString();
        EXPECT_TRUE(o.out.endsWith(QStringLiteral("Total Downloaded EML Files: 1\nNot downloaded: 2\n")))
            << o.out.toStdString();
        QFile report(reportPath);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        EXPECT_TRUE(report.readAll().contains(",\"not_downloaded\":2,\"failures\":" + c.failures + "}"));
        EXPECT_EQ(server.finish(), "");
        QDir(dest()).removeRecursively();
    }
}

// The real binary: a signal while it waits on a server that has stopped answering.
TEST_F(CliScriptTest, SignalStopsAWaitAtOnceWithLogoutAndOnlyWholeFiles) {
    const Script listed{"C: C2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: C2 OK done"};
    const struct {
        const char* name;
        QStringList arguments;
        Script script;   // ends where the server stops answering
        int logoutTag;
        int signal;
    } kCases[] = {
        {"sign-in", args({"list"}), {"S: * OK ready", "C: C1 LOGIN ann \"secret\""}, 2, SIGINT},
        {"list", args({"list"}), join({kSignIn, {"C: C2 LIST \"\" *"}}), 3, SIGTERM},
        {"download", args({"download", "--all", "--mark-read"}), join({kSignIn, listed, {"C: C3 SELECT \"INBOX\""}}), 4,
         SIGINT},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Script script = c.script;
        script.push_back("M");
        script.push_back("C: C" + std::to_string(c.logoutTag) + " LOGOUT");
        server.play(script);
        QProcess cli;
        cli.setProgram(QStringLiteral(QUARVEL_CLI_PATH));
        cli.setArguments(c.arguments);
        cli.start();
        ASSERT_TRUE(cli.waitForStarted());
        ASSERT_TRUE(server.waitForMark());
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(cli.processId()), c.signal);
        // The read time-out is 50 s: finishing well inside this bound means the wait ended.
        ASSERT_TRUE(cli.waitForFinished(15000)) << "still waiting on the network";
        EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(cli.exitCode(), 1) << cli.readAllStandardError().toStdString();
        EXPECT_EQ(server.finish(), "");   // LOGOUT went out on the working connection
        EXPECT_EQ(filesBelowDest(), QStringList());
        RecordProperty(std::string("ms_to_exit_") + c.name, int(clock.elapsed()));
    }
}
