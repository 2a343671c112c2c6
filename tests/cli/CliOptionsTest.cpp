#include "cli/Cli.h"
#include "cli/CliOptions.h"

#include "platform/Error.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

using cli::Command;
using cli::parseArguments;

namespace {
// The text is copied into QStrings before this returns, so a caller may pass c_str() of a
// temporary std::string, as the fingerprint rows do. Decoding as UTF-8 is what keeps a mailbox
// name such as Entwürfe intact.
QStringList words(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* w : list)
        out << QString::fromUtf8(w);
    return out;
}
}   // namespace

TEST(CliOptions, ParsesEveryOption) {
    // Mixes the two ways of giving a value, "--server=imap.example.net" and "--port" followed by
    // "143", and leaves the mailbox names to the end, where they must not be taken for option
    // values.
    const cli::CliOptions o = parseArguments(words({"download",        "--email",
                                                    "ann@example.com", "--server=imap.example.net",
                                                    "--port",          "143",
                                                    "--user",          "ann",
                                                    "--tls",           "explicit",
                                                    "--ssl",           "TLSv1_2",
                                                    "--password-file", "/tmp/pw",
                                                    "--ca-file",       "ca.pem",
                                                    "--settings",      "s.ini",
                                                    "--dest",          "/tmp/out",
                                                    "--range",         "9:3",
                                                    "--style",         "ID Datetime Subject.eml",
                                                    "--quiet",         "--one-at-a-time",
                                                    "INBOX",           "Entwürfe"}));
    EXPECT_EQ(o.command, Command::Download);
    EXPECT_EQ(o.email, QStringLiteral("ann@example.com"));
    EXPECT_EQ(o.server, QStringLiteral("imap.example.net"));
    EXPECT_EQ(o.port, 143);
    EXPECT_EQ(o.user, QStringLiteral("ann"));
    // The short word is not stored as typed: "explicit" comes back as the longer text.
    EXPECT_EQ(o.tls, QStringLiteral("Explicit TLS"));
    EXPECT_EQ(o.ssl, QStringLiteral("TLSv1_2"));
    EXPECT_EQ(o.passwordFile, QStringLiteral("/tmp/pw"));
    EXPECT_EQ(o.caFile, QStringLiteral("ca.pem"));
    EXPECT_EQ(o.settingsFile, QStringLiteral("s.ini"));
    EXPECT_EQ(o.dest, QStringLiteral("/tmp/out"));
    // Fatal on purpose, because the next two lines dereference the optional and that is undefined
    // when it is empty.
    ASSERT_TRUE(o.range);
    // A descending range is accepted and keeps its order: 9:3 stays first 9, second 3, and is not
    // swapped into 3:9.
    EXPECT_EQ(o.range->first, 9);
    EXPECT_EQ(o.range->second, 3);
    EXPECT_EQ(o.style, QStringLiteral("ID Datetime Subject.eml"));
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.oneAtATime);
    EXPECT_EQ(o.mailboxes, (QStringList{QStringLiteral("INBOX"), QStringLiteral("Entwürfe")}));
}

TEST(CliOptions, DuplicateLinksFollowTheSettingUnlessGiven) {
    // Three states have to stay apart: not given, on and off. An empty optional does not compare
    // equal to false, so replacing the optional with a plain bool would lose the difference
    // between silence and --no-link-duplicates.
    EXPECT_EQ(parseArguments(words({"download", "--all"})).linkDuplicates, std::nullopt);
    EXPECT_EQ(parseArguments(words({"download", "--all", "--link-duplicates"})).linkDuplicates, true);
    EXPECT_EQ(parseArguments(words({"download", "--all", "--no-link-duplicates"})).linkDuplicates, false);
}

TEST(CliOptions, TlsModesAcceptWordsAndTheWindowsTexts) {
    const struct {
        const char* given;
        const char* text;
    } kCases[] = {
        {"none", "No TLS"},         {"implicit", "Implicit TLS"}, {"explicit", "Explicit TLS"},
        {"require", "Require TLS"}, {"No TLS", "No TLS"},         {"Require TLS", "Require TLS"},
    };
    // Both spellings must end in the same stored text: "none" and "No TLS" each give "No TLS".
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(parseArguments(words({"list", "--tls", c.given})).tls, QString::fromUtf8(c.text));
    }
}

TEST(CliOptions, UsageErrors) {
    // Each row should break one rule only. Download and verify rows therefore carry --all where
    // they would otherwise be refused for naming nothing, since the loop below sees the kind of
    // error but not which rule raised it. Likewise the 64 letters g have the right length for a
    // fingerprint and fail only as hex digits.
    const struct {
        const char* name;
        QStringList args;
    } kCases[] = {
        {"no command", words({"--quiet"})},
        {"unknown command", words({"fetch"})},
        {"unknown option", words({"list", "--verbose"})},
        {"missing value", words({"list", "--server"})},
        {"bad tls mode", words({"list", "--tls", "starttls"})},
        {"bad ssl method", words({"list", "--ssl", "TLSv1_3"})},
        {"bad style", words({"download", "--all", "--style", "id.eml"})},
        {"range without colon", words({"download", "--all", "--range", "5"})},
        {"range zero", words({"download", "--all", "--range", "0:5"})},
        {"range too big", words({"download", "--all", "--range", "1:1000000000"})},
        {"range not a number", words({"download", "--all", "--range", "a:b"})},
        {"port not a number", words({"list", "--port", "x"})},
        {"nothing to download", words({"download"})},
        {"all and names", words({"download", "--all", "INBOX"})},
        {"list with names", words({"list", "INBOX"})},
        {"list with download options", words({"list", "--range", "1:2"})},
        {"two password sources", words({"list", "--password-file", "f", "--password-stdin"})},
        {"settings and no-settings", words({"list", "--settings", "f", "--no-settings"})},
        {"flag with value", words({"list", "--quiet=yes"})},
        {"fingerprint too short", words({"list", "--trust-fingerprint", "37:42:A6"})},
        {"fingerprint not hex", words({"list", "--trust-fingerprint", std::string(64, 'g').c_str()})},
        {"unknown sign-in", words({"list", "--auth", "xoauth2"})},
        {"login with a password", words({"login", "--password-file", "f"})},
        {"login with names", words({"login", "INBOX"})},
        {"login with download options", words({"login", "--dest", "d"})},
        {"leave-unread and mark-read", words({"download", "--all", "--leave-unread", "--mark-read"})},
        {"retries and no-retries", words({"download", "--all", "--retries", "3", "--no-retries"})},
        {"retries below 0", words({"download", "--all", "--retries", "-1"})},
        {"retries not a number", words({"verify", "--all", "--retries", "many"})},
        {"list with retries", words({"list", "--retries", "2"})},
        {"new-only and no-new-only", words({"download", "--all", "--no-new-only", "--new-only"})},
        {"new-only with a value", words({"download", "--all", "--new-only=yes"})},
        {"link-duplicates and no-link-duplicates",
         words({"download", "--all", "--link-duplicates", "--no-link-duplicates"})},
        {"list with link-duplicates", words({"list", "--no-link-duplicates"})},
        {"report without a file", words({"download", "--all", "--report"})},
        {"list with new-only", words({"list", "--new-only"})},
        {"list with report", words({"list", "--report", "r.json"})},
        {"nothing to verify", words({"verify"})},
        {"verify all and names", words({"verify", "--all", "INBOX"})},
        {"verify with new-only", words({"verify", "--all", "--new-only"})},
        {"verify with mark-read", words({"verify", "--all", "--mark-read"})},
        {"verify with report", words({"verify", "--all", "--report", "r.json"})},
        {"verify with range", words({"verify", "--all", "--range", "1:2"})},
        {"token without TLS", words({"download", "--all", "--auth", "oauth2", "--tls", "none"})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The try sits inside the loop so that a refusal, which is the expected result, ends only
        // its own row. An exception of another type is not caught here and would end the whole
        // test.
        try {
            (void)parseArguments(c.args);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.kind, platform::ErrorKind::Usage);
            // The message has to fit on one line, whichever rule raised it.
            EXPECT_FALSE(e.userText.contains(QLatin1Char('\n')));
        }
    }
}

TEST(CliOptions, TokenSignInNeedsTls) {
    try {
        (void)parseArguments(words({"list", "--tls", "none", "--auth", "oauth2"}));
        ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
        // Checks the wording too, so that a refusal for some other reason does not pass. Here
        // --tls none comes before --auth oauth2, while the table of usage errors has them the
        // other way round: the conflict must be found in either order.
        EXPECT_TRUE(e.userText.contains(QLatin1String("never sent without TLS"))) << e.userText.toStdString();
    }
    // The two halves of the conflict are fine apart: a token with TLS, and no TLS without a token.
    EXPECT_TRUE(parseArguments(words({"list", "--tls", "explicit", "--auth", "oauth2"})).oauth2);
    EXPECT_FALSE(parseArguments(words({"list", "--tls", "none"})).oauth2);
}

TEST(CliOptions, BackupSwitches) {
    const cli::CliOptions plain = parseArguments(words({"download", "--all"}));
    EXPECT_EQ(plain.leaveUnread, std::nullopt);   // the settings decide
    EXPECT_EQ(plain.skipDownloaded, std::nullopt);
    EXPECT_EQ(plain.reportFile, std::nullopt);

    // Repeating --new-only is harmless; only the pair with --no-new-only is refused.
    const cli::CliOptions on = parseArguments(
        words({"download", "--all", "--new-only", "--leave-unread", "--report", "r.json", "--new-only"}));
    EXPECT_EQ(on.skipDownloaded, true);
    EXPECT_EQ(on.leaveUnread, true);
    EXPECT_EQ(on.reportFile, QStringLiteral("r.json"));

    const cli::CliOptions off =
        parseArguments(words({"download", "INBOX", "--no-new-only", "--mark-read", "--report=r.json"}));
    EXPECT_EQ(off.skipDownloaded, false);
    EXPECT_EQ(off.leaveUnread, false);
    EXPECT_EQ(off.reportFile, QStringLiteral("r.json"));

    EXPECT_EQ(plain.retries, std::nullopt);   // the settings' Reconnect decides
    EXPECT_EQ(parseArguments(words({"download", "--all", "--retries", "3"})).retries, 3);
    // --no-retries together with --retries 0 is no contradiction, as both ask for none, so it is
    // accepted where --retries 3 with --no-retries is a usage error. The result is a set 0,
    // distinct from the empty optional that leaves the choice to the settings.
    EXPECT_EQ(parseArguments(words({"verify", "--all", "--no-retries", "--retries", "0"})).retries, 0);

    const cli::CliOptions verify = parseArguments(words({"verify", "--dest", "/tmp/out", "INBOX", "Sent"}));
    EXPECT_EQ(verify.command, Command::Verify);
    EXPECT_EQ(verify.dest, QStringLiteral("/tmp/out"));
    EXPECT_EQ(verify.mailboxes, (QStringList{QStringLiteral("INBOX"), QStringLiteral("Sent")}));
    EXPECT_TRUE(parseArguments(words({"verify", "--all"})).all);
}

TEST(CliOptions, EachCommandTakesItsOwnOptions) {
    const struct {
        const char* name;
        QStringList args;
        const char* refusal;   // empty: accepted
    } kCases[] = {
        {"list with quiet and one at a time", words({"list", "--quiet", "--one-at-a-time"}), ""},
        {"login with a certificate and settings", words({"login", "--ca-file", "c", "--settings", "s"}), ""},
        {"verify with a destination and a password", words({"verify", "--all", "--dest", "d", "--password-stdin"}), ""},
        {"verify with a download option", words({"verify", "--all", "--style", "ID.eml"}),
         "verify takes no --range, --style, --leave-unread, --mark-read, --new-only, --no-new-only, "
         "--link-duplicates, --no-link-duplicates or --report: it downloads nothing"},
        {"list with --all", words({"list", "--all"}),
         "--all, --dest and the download options belong to download and verify"},
        {"login with a password and a destination", words({"login", "--password-stdin", "--dest", "d"}),
         "--all, --dest and the download options belong to download and verify"},
        {"login with oauth2", words({"login", "--auth", "oauth2"}),
         "login signs in through the browser: no password or --auth options"},
        {"list with a mailbox", words({"list", "INBOX"}), "list takes no mailbox names: INBOX"},
        {"discover with settings and quiet", words({"discover", "ann@example.org", "--no-settings", "--quiet"}), ""},
        {"discover with a server", words({"discover", "ann@example.org", "--server", "imap.example.org"}),
         "discover connects to no server: it takes the address, --settings, --no-settings and --quiet"},
        {"discover with a port and TLS", words({"discover", "--port", "143", "--tls", "none", "ann@example.org"}),
         "discover connects to no server: it takes the address, --settings, --no-settings and --quiet"},
        {"discover with a CA file", words({"discover", "ann@example.org", "--ca-file", "c"}),
         "discover connects to no server: it takes the address, --settings, --no-settings and --quiet"},
        {"discover one at a time", words({"discover", "ann@example.org", "--one-at-a-time"}),
         "discover connects to no server: it takes the address, --settings, --no-settings and --quiet"},
        {"discover with a password", words({"discover", "ann@example.org", "--password-stdin"}),
         "discover connects to no server: it takes the address, --settings, --no-settings and --quiet"},
        {"no command", words({"--quiet"}), "no command given (list, download, verify, login or discover)"},
        {"nothing to verify", words({"verify"}), "nothing to verify: give --all or mailbox names"},
        {"help with a value", words({"list", "--help=x"}), "unknown option: --help"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            (void)parseArguments(c.args);
            EXPECT_STREQ(c.refusal, "") << "accepted";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.userText.toStdString(), c.refusal);
        }
    }
}

TEST(CliOptions, HelpAndVersionWinOverEverythingElse) {
    // Help wins even though an unknown option stands before it. That holds for the bare switch
    // only: --help=x is refused as an unknown option in the table above.
    EXPECT_EQ(parseArguments(words({"download", "--bogus-never-read", "--help"})).command, Command::Help);
    EXPECT_EQ(parseArguments(words({"--version"})).command, Command::Version);
}

TEST(CliProgress, LiveLineShowsMessagesMegabytesRateAndTimeLeft) {
    // Without announced sizes the time left goes by messages: 500 of 2000 in 10 s leaves 1500 at
    // 50 a second, so 0:30. With them it goes by bytes: 40 MB still to come at 2 MB/s gives 0:20,
    // where counting messages would give about 0:24. A megabyte is 1,000,000 bytes, and no time
    // left is shown at the start or once all messages are done.
    const struct {
        const char* name;
        qint64 done, known;
        quint64 bytes;
        double seconds;
        const char* line;
        quint64 expected = 0;   // announced sizes: the time left goes by bytes
    } kCases[] = {
        {"start", 0, 2000, 0, 0.0, "0 of 2000 messages, 0.0 MB, 0.0 MB/s"},
        {"a quarter", 500, 2000, 29'000'000, 10.0, "500 of 2000 messages, 29.0 MB, 2.9 MB/s, 0:30 left"},
        {"minutes", 10, 1000, 1'500'000, 30.0, "10 of 1000 messages, 1.5 MB, 0.1 MB/s, 49:30 left"},
        {"done", 7, 7, 70'000, 2.0, "7 of 7 messages, 0.1 MB, 0.0 MB/s"},
        {"a large message under way", 8, 27, 20'000'000, 10.0, "8 of 27 messages, 20.0 MB, 2.0 MB/s, 0:20 left",
         60'000'000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        download::DownloadProgress p;
        p.messagesDone = c.done;
        p.messagesKnown = c.known;
        p.bytesReceived = c.bytes;
        p.bytesExpected = c.expected;
        // The elapsed seconds are passed in, so the rate and time left are exact and need no
        // clock.
        EXPECT_EQ(cli::progressLine(p, c.seconds), QString::fromUtf8(c.line));
    }
}

TEST(CliOptions, SignInOptions) {
    const std::string bare = "--trust-fingerprint=" + std::string(64, 'A');
    // Gives the option twice, once with colons and lower-case digits and once bare, in capitals
    // and joined by an equals sign. Both forms are read, and the values add up in the order given
    // instead of the last one winning.
    const cli::CliOptions o = parseArguments(
        words({"list", "--auth", "oauth2", "--trust-fingerprint",
               "37:42:a6:6f:b1:06:ea:b5:aa:8f:8c:eb:85:56:f6:72:ce:91:77:06:6e:5f:4f:5d:24:91:3d:bb:ae:59:d6:3a",
               bare.c_str()}));
    EXPECT_TRUE(o.oauth2);
    // Must stop the test if the count is wrong, because the lines below index both entries.
    ASSERT_EQ(o.trustedFingerprints.size(), 2);
    EXPECT_EQ(o.trustedFingerprints[0].toHex(),
              QByteArray("3742a66fb106eab5aa8f8ceb8556f672ce9177066e5f4f5d24913dbbae59d63a"));
    // Fingerprints are stored as raw bytes, not text: 64 digits A make 32 bytes of 0xAA.
    EXPECT_EQ(o.trustedFingerprints[1], QByteArray(32, char(0xAA)));
    EXPECT_EQ(parseArguments(words({"login", "--email", "ann@outlook.com"})).command, Command::Login);
    EXPECT_FALSE(parseArguments(words({"list", "--auth", "password"})).oauth2);
}
