// quarvel-cli against the scripted server: refusals, hostile names and texts, and signals
// that arrive while the tool waits on the network.
#include "cli/Cli.h"

#include "CliRunner.h"

#include "ScriptedImapServer.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <new>
#include <string_view>

using testsupport::ScriptedImapServer;
using Script = std::vector<std::string>;

namespace {

using clitest::Outcome;

// Flattens the parts in the order given, so a case can put its own tail behind the shared sign-in.
// The tags run on through the joined script: a part placed after kSignIn has to begin with tag C2.
Script join(std::initializer_list<Script> parts) {
    Script all;
    for (const Script& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Uses up tag C1. The user and password in the LOGIN line have to match the --user value in args
// and the password file that SetUp writes, or each script built on this breaks at its second line.
const Script kSignIn{"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in"};

// GoogleTest builds a new fixture for each test, so tests share neither home nor server. The
// passes of a loop inside one test do share both, which is why some loops plant a report again or
// clear the destination.
class CliScriptTest : public ::testing::Test {
protected:
    // Writes the password file that args names in --password-file. The file object is destroyed on
    // return, which closes it and puts the bytes on disk before a run reads them.
    void SetUp() override {
        QFile pw(m_home.filePath(QStringLiteral("pw")));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        pw.write("secret\n");
    }

    // Puts the caller's words first and the fixture's options behind them. Tests that insert a
    // value at a fixed index, such as the report path after --report, count on their own words
    // keeping places 0, 1, 2 and so on.
    QStringList args(std::initializer_list<const char*> command) const {
        QStringList all;
        for (const char* word : command)
            all << QString::fromUtf8(word);
        // --no-settings goes into the line of each command built here. The port is read at this
        // moment, so a table of cases built with args fixes it before the first play, and it must
        // stay the same over all passes of that test.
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
        // Only download gets a destination and only download and verify get --no-retries. A list
        // command ends with the password file.
        if (all.front() == QLatin1String("download"))
            all << QStringLiteral("--dest") << dest();
        // The scripts pin the wire of a run that does not connect again (which asks the
        // UIDs up front); connecting again has its own tests.
        if (all.first() == QLatin1String("download") || all.first() == QLatin1String("verify"))
            all << QStringLiteral("--no-retries");
        return all;
    }

    // Builds the surroundings again for each call but from the same home, so what one run leaves
    // on disk is there for the next run in the same test. A test that has to change the
    // surroundings, for a stop flag or another transport, calls clitest::runCli itself.
    Outcome run(const QStringList& arguments) {
        return clitest::runCli(arguments, clitest::surroundingsIn(m_home.path()));
    }

    // Only a path: the fixture does not create the folder, so whatever is found below it was made
    // by the run.
    QString dest() const { return m_home.filePath(QStringLiteral("out")); }

    // Every file below the destination, hidden ones included (a temporary file shows).
    QStringList filesBelowDest() const {
        // Gives full paths, and an empty list when the folder does not exist, so a run that wrote
        // nothing compares equal to an empty QStringList. The order is that of the directory walk,
        // which does not matter while at most one file is expected.
        QStringList files;
        QDirIterator it(dest(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }

    QTemporaryDir m_home;
    // Declared after m_home, so it is destroyed first and the folder outlives it.
    ScriptedImapServer server;
};

}   // namespace

TEST_F(CliScriptTest, RefusedListIsAFailureWithTheServersText) {
    // The refusal has to read the same whether the run wanted all mailboxes, a named one or just
    // the list. The arguments are built once, before the first pass.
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
        // The script is handed over before the run starts, because the run connects at once and
        // blocks this thread until it ends. LOGOUT is part of the script: a refused list still
        // leaves a working connection, which is to be closed in an orderly way.
        server.play(join(
            {kSignIn,
             {"C: C2 LIST \"\" *", "S: C2 NO [UNAVAILABLE] Backend down", "C: C3 LOGOUT", "S: * BYE", "S: C3 OK"}}));
        const Outcome o = run(c.arguments);
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        EXPECT_TRUE(
            o.err.contains(QStringLiteral("The server refused to list the mailboxes: [UNAVAILABLE] Backend down")))
            << o.err.toStdString();
        // A refusal taken for an empty list would lead to these two texts: INBOX would seem to be
        // missing, and --all would have nothing to select.
        EXPECT_FALSE(o.err.contains(QStringLiteral("no such mailbox"))) << o.err.toStdString();
        EXPECT_FALSE(o.err.contains(QStringLiteral("No mailbox selected!"))) << o.err.toStdString();
        // An empty string is what each test here accepts as a script played as written. The check
        // comes at the end of the pass, before the next play hands the server another script.
        EXPECT_EQ(server.finish(), "");
    }
}

// A report as a complete earlier run left it, at path: what this run must replace.
bool plantCompleteReport(const QString& path) {
    // Opening with WriteOnly truncates, so the planted text is the whole file. Its written count
    // of 5 and its complete ending match no result expected below, so a report left untouched
    // shows up as a difference. The file is closed on return, before the run starts.
    QFile stale(path);
    return stale.open(QIODevice::WriteOnly) &&
           stale.write("{\"mailboxes\":[],\"written\":5,\"not_downloaded\":0,\"ended\":\"complete\"}\n") > 0;
}

// A run that ends at the list still writes its report, so last night's cannot pass for it.
TEST_F(CliScriptTest, ListThatFailsStillReplacesTheReport) {
    // Two ways to fail at the same command. A NO answer leaves the connection usable, so LOGOUT
    // follows and the exit status is 1; the X entry stands where the connection is lost, so
    // nothing more is expected on the wire and the status is 3.
    const struct {
        const char* name;
        Script afterList;
        int status;
        QByteArray report;
    } kCases[] = {
        {"refused",
         {"S: C2 NO [UNAVAILABLE] Backend down", "C: C3 LOGOUT", "S: * BYE", "S: C3 OK"},
         1,
         "{\"mailboxes\":[],\"written\":0,\"not_downloaded\":0,\"ended\":\"error\","
         "\"error\":\"The server refused to list the mailboxes: [UNAVAILABLE] Backend down\"}\n"},
        {"connection lost",
         {"X"},
         3,
         "{\"mailboxes\":[],\"written\":0,\"not_downloaded\":0,\"ended\":\"connection lost\","
         "\"error\":\"Connection Closed Gracefully.\"}\n"},
    };
    const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Planted in each pass, because the pass before has replaced the file with its own report.
        ASSERT_TRUE(plantCompleteReport(reportPath));
        server.play(join({kSignIn, {"C: C2 LIST \"\" *"}, c.afterList}));
        const Outcome o = run(args({"download", "--all"}) << QStringLiteral("--report") << reportPath);
        EXPECT_EQ(o.status, c.status) << o.err.toStdString();
        QFile report(reportPath);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        // Compares the whole file byte for byte, with the order of the keys and the final line
        // feed. The conversion to std::string lets a mismatch be printed as text.
        EXPECT_EQ(report.readAll().toStdString(), c.report.toStdString());
        EXPECT_EQ(server.finish(), "");
    }
}

// A run that ends before its first mailbox, on a refused sign-in or a destination it cannot
// use, replaces the report too, and never says it is complete.
TEST_F(CliScriptTest, RunThatEndsBeforeItsMailboxesStillReplacesTheReport) {
    // No SELECT or EXAMINE between the list and the LOGOUT: a destination that cannot be used has
    // to be found out before a mailbox is opened.
    const Script listed{"C: C2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: C2 OK done", "C: C3 LOGOUT", "S: C3 OK"};
    // A path below a plain file cannot be made into a folder whatever rights the user has, so the
    // case also holds when the tests run as root.
    const QString notAFolder = m_home.filePath(QStringLiteral("plain-file"));
    QFile file(notAFolder);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The status tells the causes apart: 3 for a refused sign-in, 4 for a destination that cannot
    // be used, 2 for a mailbox name the server does not list. The report says error in all of
    // them.
    const struct {
        const char* name;
        Script script;
        QString destination;
        int status;
    } kCases[] = {
        {"sign-in refused",
         {"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: C1 NO [AUTHENTICATIONFAILED] wrong", "C: C2 LOGOUT",
          "S: * BYE", "S: C2 OK"},
         dest(),
         3},
        {"destination below a file", join({kSignIn, listed}), notAFolder + QStringLiteral("/out"), 4},
        {"empty destination", join({kSignIn, listed}), QString(), 4},
        {"mailbox not on the server",
         join({kSignIn,
               {"C: C2 LIST \"\" *", "S: * LIST () \"/\" Archive", "S: C2 OK done", "C: C3 LOGOUT", "S: C3 OK"}}),
         dest(), 2},
    };
    const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(plantCompleteReport(reportPath));
        server.play(c.script);
        // args has already added a --dest, so the option stands twice in this line and the later
        // one has to count. If the first one won, both cases with a bad destination would get the
        // good folder and not exit with 4.
        const Outcome o = run(args({"download", "INBOX"})
                              << QStringLiteral("--report") << reportPath << QStringLiteral("--dest") << c.destination);
        EXPECT_EQ(o.status, c.status) << o.err.toStdString();
        QFile report(reportPath);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        // Text that is not valid JSON gives an empty object here, which then fails the checks
        // below because ended would be an empty string.
        const QJsonObject json = QJsonDocument::fromJson(report.readAll()).object();
        EXPECT_EQ(json.value(QStringLiteral("ended")).toString(), QStringLiteral("error"));
        // The default of -1 makes a missing key fail; with a default of 0 it would pass for a
        // count of nothing written.
        EXPECT_EQ(json.value(QStringLiteral("written")).toInt(-1), 0);
        EXPECT_FALSE(json.value(QStringLiteral("error")).toString().isEmpty());
        EXPECT_EQ(server.finish(), "");
    }
}

// The refused list alone would give status 1, as the tests above show. The report that cannot be
// written raises it to 4, so a script that relies on the report learns that there is none.
TEST_F(CliScriptTest, RefusedListWithAReportThatCannotBeWrittenExitsFour) {
    server.play(
        join({kSignIn, {"C: C2 LIST \"\" *", "S: C2 NO [UNAVAILABLE] Backend down", "C: C3 LOGOUT", "S: C3 OK"}}));
    const QString reportPath = m_home.filePath(QStringLiteral("no-such-folder/report.json"));
    const Outcome o = run(args({"download", "--all"}) << QStringLiteral("--report") << reportPath);
    EXPECT_EQ(o.status, 4) << o.err.toStdString();
    // The message has to carry both the path and the system's own reason, on one line.
    EXPECT_TRUE(o.err.contains(QStringLiteral("quarvel-cli: cannot write the report ") + reportPath +
                               QStringLiteral(": No such file or directory\n")))
        << o.err.toStdString();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(CliScriptTest, NamesAndServerTextsCannotSteerTheTerminal) {
    // The names go through two forms: raw on the wire, escaped on the screen. EXAMINE has to send
    // back the very bytes LIST gave. The third name holds a line feed, which a quoted string
    // cannot carry, so it travels as a literal of 3 + 1 + 5 + 1 + 5 = 15 bytes. The client sends
    // {15}, waits for the + line and then sends the name, which the script reads as two lines
    // because of the line feed inside it.
    server.play(join({{"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * OK [ALERT] Reboot \x1b[31mnow\x07",
                       "S: * CAPABILITY IMAP4rev1", "S: C1 OK in"},
                      {"C: C2 LIST \"\" *",
                       "S: * LIST () \"/\" \"Tab\there\"",
                       "S: * LIST () \"/\" \"Esc\x1b[2Jx\"",
                       "S: * LIST () \"/\" {15}",
                       "B:Two\nLines\tINBOX\r\n",
                       "S: C2 OK done",
                       "C: C3 EXAMINE \"Tab\there\"",
                       "S: * 1 EXISTS",
                       "S: C3 OK",
                       "C: C4 EXAMINE \"Esc\x1b[2Jx\"",
                       "S: * 2 EXISTS",
                       "S: C4 OK",
                       "C: C5 EXAMINE {15}",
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
    // Looks for the raw escape byte, since the line above would also pass if the alert were
    // printed twice, once escaped and once as it came.
    EXPECT_FALSE(o.err.contains(QLatin1Char('\x1b')));
    EXPECT_EQ(server.finish(), "");
}

// Needs neither server nor home, so it stands outside the fixture and calls the function directly.
TEST(CliPrintable, EscapesEveryControlAndFormatCharacter) {
    const struct {
        const char* name;
        // UTF-16 on purpose: a character past U+FFFF takes two units, and the pair has to be
        // judged as one character. U+E0041 is a format character and is escaped, while U+1F600 is
        // a pair as well and stays.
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
    // Both STATUS commands go out before the first answer, so the answers are matched to their
    // mailboxes by name, and INBOX comes back without the quotes it was asked with. Archive and
    // Gone get no STATUS at all, because their LIST flags already say they cannot be opened.
    server.play(
        join({kSignIn,
              {"C: C2 LIST \"\" *", "S: * LIST (\\Noselect \\HasChildren) \"/\" Archive",
               "S: * LIST (\\HasNoChildren) \"/\" Archive/2024", "S: * LIST (\\NonExistent) \"/\" Gone",
               "S: * LIST () \"/\" INBOX", "S: C2 OK done",
               // Two mailboxes to walk: the round first, which finds both empty, so neither is opened.
               "C: C3 STATUS \"Archive/2024\" (MESSAGES UIDNEXT UIDVALIDITY)",
               "C: C4 STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY)",
               "S: * STATUS \"Archive/2024\" (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 5)", "S: C3 OK",
               "S: * STATUS INBOX (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 6)", "S: C4 OK", "C: C5 LOGOUT", "S: C5 OK"}}));
    const Outcome o = run(args({"download", "--all", "--mark-read"}));
    // A mailbox that --all passes by for its flags is no failure and leaves the status at 0. The
    // same kind of mailbox named on the command line makes the run partial, which
    // MailboxNotOpenedIsInTheReportWithWhy checks.
    EXPECT_EQ(o.status, 0) << o.err.toStdString();
    EXPECT_EQ(o.out, QStringLiteral("Archive/2024: 0 on the server, 0 written, 0 already there, 0 not downloaded\n"
                                    "INBOX: 0 on the server, 0 written, 0 already there, 0 not downloaded\n"
                                    "Total Downloaded EML Files: 0\n"));
    EXPECT_FALSE(o.err.contains(QStringLiteral("not downloaded"))) << o.err.toStdString();
    // Neither skipped name may leave an empty folder behind, not even Archive, whose child is
    // walked.
    EXPECT_FALSE(QFileInfo::exists(dest() + QStringLiteral("/Archive")));
    EXPECT_FALSE(QFileInfo::exists(dest() + QStringLiteral("/Gone")));
    EXPECT_EQ(server.finish(), "");
}

// A mailbox the server lists but will not select: the others still come down, the run
// says which one was left out, and the exit status says the backup is partial.
TEST_F(CliScriptTest, MailboxTheServerWillNotSelectExitsOneAndIsNamed) {
    const std::string message = "Subject: kept\r\n\r\nbody\r\n";
    // With --one-at-a-time there is no STATUS round: the SELECT of the first mailbox follows the
    // list directly, although there are two to walk. The literal size counts the CR LF pairs too,
    // 23 bytes for this message.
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
    // The total is the last line, with no Not downloaded line behind it: a mailbox that was not
    // opened has no known message count to add. Only the exit status and standard error show the
    // gap.
    EXPECT_TRUE(o.out.endsWith(QStringLiteral("Total Downloaded EML Files: 1\n"))) << o.out.toStdString();
    EXPECT_EQ(server.finish(), "");
}

// Each message left behind is named on standard error and in the report, with why; the
// summary and the exit status stay those of a partial run.
TEST_F(CliScriptTest, EachMessageNotDownloadedIsNamedWithItsReason) {
    const std::string message = "Subject: kept\r\n\r\nbody\r\n";
    const std::string literal = "{" + std::to_string(message.size()) + "}";
    // The first case has two kinds of loss. Message 1 is answered NO, and the server's text
    // becomes the reason; message 2 is answered OK but with a NIL body, and gets the tool's own
    // reason. In the second case messages 2 and 3 share one cause and are joined into one range.
    // Without --mark-read the script expects EXAMINE and BODY.PEEK, with it SELECT and RFC822.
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
         "[{\"first\":2,\"last\":3,\"reason\":\"connection lost\"}]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.play(
            join({kSignIn, {"C: C2 LIST \"\" *", "S: * LIST () \"/\" \"In\x1b[2Jbox\"", "S: C2 OK done"}, c.script}));
        const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
        QStringList arguments = args({"download", "--all", "--report"});
        // download, --all and --report take places 0 to 2, so index 3 puts the path right behind
        // --report and before the options args adds. Another word in the list above would shift
        // this index.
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
        // The closing brace in the searched text makes failures the last key of the mailbox's row,
        // so a further key behind it would fail this check.
        EXPECT_TRUE(report.readAll().contains(",\"not_downloaded\":2,\"failures\":" + c.failures + "}"));
        EXPECT_EQ(server.finish(), "");
        // The next pass writes to the same destination. Files left here could be counted as
        // already there and change its totals.
        QDir(dest()).removeRecursively();
    }
}

// The real binary: a signal while it waits on a server that has stopped answering.
TEST_F(CliScriptTest, SignalStopsAWaitAtOnceWithLogoutAndOnlyWholeFiles) {
    const Script listed{"C: C2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: C2 OK done"};
    // logoutTag is one more than the number of commands sent before the stall. In the download
    // case LOGIN, LIST and SELECT take C1 to C3, so the LOGOUT must carry C4.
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
        // The mark comes right after the last command the server will read without answering. Once
        // it is reached, the tool has sent that command and has only the wait left. The script
        // gives no answer to LOGOUT either, so the tool must not depend on one to exit.
        script.push_back("M");
        script.push_back("C: C" + std::to_string(c.logoutTag) + " LOGOUT");
        server.play(script);
        QProcess cli;
        cli.setProgram(QStringLiteral(QUARVEL_CLI_PATH));
        // A separate process gets none of the surroundings that the in-process runs are given. The
        // server, the password file and the destination reach it through these arguments alone.
        cli.setArguments(c.arguments);
        cli.start();
        ASSERT_TRUE(cli.waitForStarted());
        // The signal must not be sent before this. Earlier, the process might not have reached the
        // wait that the case is about.
        ASSERT_TRUE(server.waitForMark());
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(cli.processId()), c.signal);
        // The read time-out is 50 s: finishing well inside this bound means the wait ended.
        ASSERT_TRUE(cli.waitForFinished(15000)) << "still waiting on the network";
        // A process that the signal itself had killed would be reported as CrashExit. A normal
        // exit shows that the tool handled the signal and ended by its own path.
        EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(cli.exitCode(), 1) << cli.readAllStandardError().toStdString();
        EXPECT_EQ(server.finish(), "");   // LOGOUT went out on the working connection
        // Hidden files count too, so a half-written temporary file would fail this as well as a
        // finished one.
        EXPECT_EQ(filesBelowDest(), QStringList());
        RecordProperty(std::string("ms_to_exit_") + c.name, int(clock.elapsed()));
    }
}

// Six messages, the answer to FETCH 3 never comes and a signal arrives: in both modes
// every message is written or named as not downloaded, and the report says the run stopped.
TEST_F(CliScriptTest, SignalDuringAStalledFetchAccountsForEveryMessage) {
    const std::string message = "Subject: kept\r\n\r\nbody\r\n";
    // FETCH 1 follows LOGIN, LIST and SELECT and so has tag C4, which gives number + 3: answer(2)
    // closes with C5. The lambda refers to message, which has to live as long as the scripts are
    // being built.
    const auto answer = [&](int number) -> Script {
        const std::string tag = "C" + std::to_string(number + 3);
        return {"S: * " + std::to_string(number) + " FETCH (RFC822 {" + std::to_string(message.size()) + "}",
                "B:" + message, "S: )", "S: " + tag + " OK"};
    };
    const struct {
        const char* name;
        const char* option;
        // Pipelined, four requests go out at first, and 5 and 6 follow once 1 and 2 are answered,
        // so messages 3 to 6 are all asked for when the server stalls. One at a time, only 3 has
        // been asked for. The account must be the same in both: 2 written, 4 not downloaded.
        Script script;   // after the SELECT, up to the stall
    } kCases[] = {
        {"pipelined", nullptr,
         join({{"C: C4 FETCH 1 (RFC822)", "C: C5 FETCH 2 (RFC822)", "C: C6 FETCH 3 (RFC822)", "C: C7 FETCH 4 (RFC822)"},
               answer(1),
               answer(2),
               {"C: C8 FETCH 5 (RFC822)", "C: C9 FETCH 6 (RFC822)"}})},
        {"one at a time", "--one-at-a-time",
         join({{"C: C4 FETCH 1 (RFC822)"},
               answer(1),
               {"C: C5 FETCH 2 (RFC822)"},
               answer(2),
               {"C: C6 FETCH 3 (RFC822)"}})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The run blocks this thread, so the flag has to be set from the server's side meanwhile;
        // that is why it is atomic. Each pass has its own flag and sets its own handler before
        // play, as the handler refers to the flag of its pass.
        std::atomic<bool> stop{false};
        server.onMarker = [&](const std::string&) { stop = true; };   // the signal handler's part
        // HOLD keeps the connection up without an answer, where X would drop it. The run therefore
        // has only the stop flag as a reason to end, and must report run stopped and not
        // connection lost.
        server.play(join({kSignIn,
                          {"C: C2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: C2 OK done", "C: C3 SELECT \"INBOX\"",
                           "S: * 6 EXISTS", "S: C3 OK"},
                          c.script,
                          {"M: stalled", "HOLD"}}));
        const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
        QStringList arguments = args({"download", "--all", "--mark-read", "--report"});
        // One place further than in a line without --mark-read: four words come before the path,
        // so index 4 is right behind --report.
        arguments.insert(4, reportPath);
        if (c.option)
            arguments << QString::fromUtf8(c.option);
        cli::Surroundings where = clitest::surroundingsIn(m_home.path());
        where.stop = &stop;
        // Calls runCli directly because the fixture's run builds surroundings of its own, without
        // the stop flag.
        const Outcome o = clitest::runCli(arguments, where);
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains(QStringLiteral("Messages 3 to 6 in INBOX not downloaded: run stopped\n")))
            << o.err.toStdString();
        // The parts have to add up to the server's count: 2 written + 0 already there + 4 not
        // downloaded = 6.
        EXPECT_EQ(o.out, QStringLiteral("INBOX: 6 on the server, 2 written, 0 already there, 4 not downloaded\n"
                                        "Total Downloaded EML Files: 2\nNot downloaded: 4\n"));
        QFile report(reportPath);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        const QByteArray json = report.readAll();
        EXPECT_TRUE(
            json.contains("\"on_server\":6,\"written\":2,\"skipped\":0,\"not_downloaded\":4,"
                          "\"failures\":[{\"first\":3,\"last\":6,\"reason\":\"run stopped\"}]}"))
            << json.toStdString();
        EXPECT_TRUE(json.endsWith(",\"ended\":\"stopped\"}\n")) << json.toStdString();
        EXPECT_EQ(server.finish(), "");
        QDir(dest()).removeRecursively();
    }
}

// A server that claims a huge mailbox and then hangs up: the messages not downloaded are one
// run in memory, on standard error and in the report, whatever the claim.
TEST_F(CliScriptTest, LostConnectionInAHugeMailboxCostsOneEntry) {
    const struct {
        const char* name;
        // Kept as text because it is used as it stands in the EXISTS line, in the expected
        // messages and in the report. The first value is the largest a signed 32-bit integer
        // holds, so one past the last message number would no longer fit in that type.
        std::string exists;
        const char* option;
        Script fetches;
    } kCases[] = {
        {"a claim of 2^31-1, pipelined",
         "2147483647",
         nullptr,
         {"C: C4 FETCH 1 (RFC822)", "C: C5 FETCH 2 (RFC822)", "C: C6 FETCH 3 (RFC822)", "C: C7 FETCH 4 (RFC822)"}},
        {"three million, one at a time", "3000000", "--one-at-a-time", {"C: C4 FETCH 1 (RFC822)"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The connection drops before a single FETCH is answered, so the range starts at 1 even
        // where four requests were on their way.
        server.play(join({kSignIn,
                          {"C: C2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: C2 OK done", "C: C3 SELECT \"INBOX\"",
                           "S: * " + c.exists + " EXISTS", "S: C3 OK"},
                          c.fetches,
                          {"X"}}));
        const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
        QStringList arguments = args({"download", "--all", "--mark-read", "--report"});
        arguments.insert(4, reportPath);
        if (c.option)
            arguments << QString::fromUtf8(c.option);
        const Outcome o = run(arguments);
        const QString count = QString::fromStdString(c.exists);
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        // Exactly one line for the whole range. The output shown on a failure is cut to 2000
        // characters, since a line per message would run to millions of lines.
        EXPECT_TRUE(
            o.err.contains(QStringLiteral("Messages 1 to %1 in INBOX not downloaded: connection lost\n").arg(count)))
            << o.err.left(2000).toStdString();
        EXPECT_TRUE(o.out.endsWith(QStringLiteral("Total Downloaded EML Files: 0\nNot downloaded: %1\n").arg(count)))
            << o.out.left(2000).toStdString();
        QFile report(reportPath);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        const QByteArray json = report.readAll();
        // The bracket right after the entry shows that the list holds this one range and nothing
        // else.
        EXPECT_TRUE(json.contains("\"failures\":[{\"first\":1,\"last\":" + QByteArray(c.exists.c_str()) +
                                  ",\"reason\":\"connection lost\"}]}"))
            << json.left(2000).toStdString();
        EXPECT_TRUE(json.endsWith(",\"ended\":\"connection lost\"}\n")) << json.right(200).toStdString();
        EXPECT_EQ(server.finish(), "");
        QDir(dest()).removeRecursively();
    }
}

// A mailbox that is not opened has its row with why, counts in the totals, and makes the run
// partial, also when it was named on the command line.
TEST_F(CliScriptTest, MailboxNotOpenedIsInTheReportWithWhy) {
    // Two ways for a mailbox to stay closed: the server answers NO to SELECT, or the LIST flags
    // already rule it out and no SELECT is sent. The row in the report differs accordingly, with
    // the server's text under refused or just not_selectable.
    const struct {
        const char* name;
        QStringList arguments;
        Script script;   // after the sign-in
        QString errLine;
        QString outLine;
        QByteArray reportRow;
    } kCases[] = {
        {"refused by the server",
         args({"download", "--all", "--mark-read"}),
         {"C: C2 LIST \"\" *", "S: * LIST () \"/\" Shelf", "S: C2 OK done", "C: C3 SELECT \"Shelf\"",
          "S: C3 NO [CANNOT] not now", "C: C4 LOGOUT", "S: C4 OK"},
         QStringLiteral("Mailbox not downloaded (the server refused to select it): Shelf\n"),
         QStringLiteral("Shelf: 0 on the server, 0 written, 0 already there, 0 not downloaded "
                        "(the server refused to select it: [CANNOT] not now)\n"),
         "\"not_downloaded\":0,\"refused\":\"[CANNOT] not now\"}"},
        {"named, but it cannot be selected",
         args({"download", "Archive", "--mark-read"}),
         {"C: C2 LIST \"\" *", "S: * LIST (\\Noselect \\HasChildren) \"/\" Archive", "S: C2 OK done", "C: C3 LOGOUT",
          "S: C3 OK"},
         QStringLiteral("Mailbox not downloaded (it cannot be selected): Archive\n"),
         QStringLiteral("Archive: 0 on the server, 0 written, 0 already there, 0 not downloaded "
                        "(it cannot be selected)\n"),
         "\"not_downloaded\":0,\"not_selectable\":true}"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.play(join({kSignIn, c.script}));
        const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
        // The copy is needed because the table is const and the stream operator appends to the
        // list it is used on.
        const Outcome o = run(QStringList(c.arguments) << QStringLiteral("--report") << reportPath);
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains(c.errLine)) << o.err.toStdString();
        EXPECT_TRUE(o.out.startsWith(c.outLine)) << o.out.toStdString();
        QFile report(reportPath);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        const QByteArray json = report.readAll();
        EXPECT_TRUE(json.contains(c.reportRow)) << json.toStdString();
        // The walk itself came to its end, so the report says complete even though the status is
        // 1. A reader of the report has to look at mailboxes_not_downloaded to see that something
        // is missing.
        EXPECT_TRUE(json.contains(",\"mailboxes_not_downloaded\":1,\"ended\":\"complete\"}")) << json.toStdString();
        EXPECT_EQ(server.finish(), "");
    }
}

// The connection goes for good as a mailbox is opened, its message count unknown: its row
// must not read as an empty mailbox that was walked to its end.
TEST_F(CliScriptTest, MailboxWhoseOpenLostTheConnectionIsNotShownAsEmpty) {
    const std::string message = "Subject: kept\r\n\r\nbody\r\n";
    // No EXISTS line arrives before the connection goes, so the zeros in the row are not a count
    // from the server; the remark in brackets says so. The first case starts its text with a line
    // feed, so B must have a line of its own behind the row of A, which was downloaded in full.
    const struct {
        const char* name;
        QStringList arguments;
        Script script;   // after the sign-in
        QString outLine;
    } kCases[] = {
        {"the second mailbox, one at a time",
         args({"download", "A", "B", "--mark-read", "--one-at-a-time"}),
         {"C: C2 LIST \"\" *", "S: * LIST () \"/\" A", "S: * LIST () \"/\" B", "S: C2 OK done", "C: C3 SELECT \"A\"",
          "S: * 1 EXISTS", "S: C3 OK", "C: C4 FETCH 1 (RFC822)",
          "S: * 1 FETCH (RFC822 {" + std::to_string(message.size()) + "}", "B:" + message, "S: )", "S: C4 OK",
          "C: C5 SELECT \"B\"", "X"},
         QStringLiteral("\nB: 0 on the server, 0 written, 0 already there, 0 not downloaded "
                        "(not reached: the run ended before it)\n")},
        {"the only mailbox",
         args({"download", "A", "--mark-read"}),
         {"C: C2 LIST \"\" *", "S: * LIST () \"/\" A", "S: C2 OK done", "C: C3 SELECT \"A\"", "X"},
         QStringLiteral("A: 0 on the server, 0 written, 0 already there, 0 not downloaded "
                        "(not reached: the run ended before it)\n")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.play(join({kSignIn, c.script}));
        const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
        const Outcome o = run(QStringList(c.arguments) << QStringLiteral("--report") << reportPath);
        // The point of loss decides the status: 4 here, while a mailbox is being opened, but 1
        // when it happens between the fetches of an opened mailbox and 3 when it happens at the
        // list.
        EXPECT_EQ(o.status, 4) << o.err.toStdString();
        EXPECT_TRUE(o.out.contains(c.outLine)) << o.out.toStdString();
        QFile report(reportPath);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(report.readAll()).object();
        const QJsonArray rows = json.value(QStringLiteral("mailboxes")).toArray();
        // Stops the pass here, because last must not be called on an empty array.
        ASSERT_FALSE(rows.isEmpty());
        // A missing key reads as false, so the row has to carry the mark itself. The mailbox that
        // lost the connection is the last row in both cases.
        EXPECT_TRUE(rows.last().toObject().value(QStringLiteral("not_reached")).toBool());
        EXPECT_EQ(json.value(QStringLiteral("ended")).toString(), QStringLiteral("connection lost"));
        EXPECT_EQ(server.finish(), "");
        QDir(dest()).removeRecursively();
    }
}

namespace {

// A TCP transport whose memory runs out when a given byte arrives from the server.
class ExhaustingTransport : public imap::Transport {
public:
    // Takes over the inner transport and passes each call on to it. Only the two receiving methods
    // add something, and what the client sends is not looked at.
    ExhaustingTransport(std::unique_ptr<imap::Transport> inner, char trigger)
        : m_inner(std::move(inner)), m_trigger(trigger) {}
    void open(const QString& host, quint16 port) override { m_inner->open(host, port); }
    void writeAll(std::string_view bytes) override { m_inner->writeAll(bytes); }
    std::size_t receive(char* into, std::size_t max) override { return checked(into, m_inner->receive(into, max)); }
    // Needs the same check as receive: the byte may come in by either way, and one left unchecked
    // would let the message through.
    std::size_t receiveAvailable(char* into, std::size_t max) override {
        return checked(into, m_inner->receiveAvailable(into, max));
    }
    void startTls(const imap::TlsSettings& tls, const QString& failureText, bool implicit) override {
        m_inner->startTls(tls, failureText, implicit);
    }
    void setReadTimeout(int readTimeoutMs, const QString& expiredText) override {
        m_inner->setReadTimeout(readTimeoutMs, expiredText);
    }
    bool isOpen() const override { return m_inner->isOpen(); }
    const std::optional<imap::CertificateInfo>& rejectedCertificate() const override {
        return m_inner->rejectedCertificate();
    }
    bool peerClosed() const override { return m_inner->peerClosed(); }
    void close() override { m_inner->close(); }

private:
    // The inner transport has already handed over the bytes when this throws, so they are lost to
    // the caller and the reply stays cut off. The whole block goes, also what stood before the
    // trigger. A size of 0 makes an empty view, finds nothing and is returned as it is.
    std::size_t checked(const char* data, std::size_t size) {
        if (std::string_view(data, size).find(m_trigger) != std::string_view::npos)
            throw std::bad_alloc();
        return size;
    }
    std::unique_ptr<imap::Transport> m_inner;
    // Has to be a byte that the server sends nowhere else in the script, or the run would break
    // off at an earlier point than planned.
    const char m_trigger;
};

}   // namespace

// Memory runs out while message 2 of 3 comes in (one at a time, so message 1 is written
// before its bytes arrive): the file already written stays, and the
// summary and the report still say what was done and how the run ended.
TEST_F(CliScriptTest, OutOfMemoryStillSummarisesAndReports) {
    const std::string kept = "Subject: kept\r\n\r\nbody\r\n";
    // Holds the one \x01 byte in the script, inside the body of message 2, so the failure comes in
    // the middle of a literal whose size, 19 bytes, the client already knows.
    const std::string fatal = "Subject: big\r\n\r\n\x01\r\n";
    server.play(join(
        {kSignIn,
         {"C: C2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: C2 OK done", "C: C3 SELECT \"INBOX\"", "S: * 3 EXISTS",
          "S: C3 OK", "C: C4 FETCH 1 (RFC822)", "S: * 1 FETCH (RFC822 {" + std::to_string(kept.size()) + "}",
          "B:" + kept, "S: )", "S: C4 OK", "C: C5 FETCH 2 (RFC822)",
          "S: * 2 FETCH (RFC822 {" + std::to_string(fatal.size()) + "}", "B:" + fatal, "HOLD"}}));
    cli::Surroundings where = clitest::surroundingsIn(m_home.path());
    where.transports = [tcp = where.transports](const imap::TransportOptions& options) {
        // tcp is a copy of the factory made before the assignment replaces it. Calling
        // where.transports from here would call this same lambda again, without end.
        return std::make_unique<ExhaustingTransport>(tcp(options), '\x01');
    };
    const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
    QStringList arguments = args({"download", "--all", "--mark-read", "--one-at-a-time", "--report"});
    // Five words come before the path in this line, so it goes to index 5, right behind --report.
    arguments.insert(5, reportPath);
    const Outcome o = clitest::runCli(arguments, where);
    // A run stopped by a signal ends with 1, this one with 4. The messages left over have the same
    // reason, run stopped, in both; the status and the ended value in the report tell them apart.
    EXPECT_EQ(o.status, 4) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains(QStringLiteral("quarvel-cli: out of memory: the run stopped\n"))) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains(QStringLiteral("Messages 2 to 3 in INBOX not downloaded: run stopped\n")))
        << o.err.toStdString();
    EXPECT_EQ(o.out, QStringLiteral("INBOX: 3 on the server, 1 written, 0 already there, 2 not downloaded\n"
                                    "Total Downloaded EML Files: 1\nNot downloaded: 2\n"));
    // The full list of files, not just a check for the first: neither a partial file for message 2
    // nor a temporary one may remain.
    EXPECT_EQ(filesBelowDest(), QStringList{dest() + QStringLiteral("/INBOX/1.eml")});
    QFile report(reportPath);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_TRUE(report.readAll().endsWith(",\"ended\":\"out of memory\"}\n"));
    EXPECT_EQ(server.finish(), "");   // no LOGOUT on a connection whose reply was cut off
}
