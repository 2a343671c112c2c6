/*
 * Checks two text functions against fixed expectations, and the sign-in and mailbox listing
 * against a scripted IMAP server on 127.0.0.1. The fixture aims a real client at the server's
 * port. A test gives play() the dialogue, makes the call, and then looks at the returned rows or
 * the thrown error. A successful listing leaves the client connected, so the test disconnects by
 * itself before it asks finish() for the server's verdict, which must be an empty string.
 */
#include "connection/ConnectAndList.h"

#include "ScriptedImapServer.h"
#include "imap/ImapClient.h"
#include "platform/Error.h"
#include "platform/MakerSite.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

using connection::MailboxRow;
using testsupport::ScriptedImapServer;

TEST(ProviderHelpPage, NineRulesLastMatchWins) {
    const QString hotmail = QStringLiteral("/blog/how-to-download-emails-from-hotmail/");
    const QString gmail = QStringLiteral("/blog/how-to-download-emails-from-gmail/");
    const QString yahoo = QStringLiteral("/blog/how-to-download-emails-from-yahoo/");
    const QString mailcom = QStringLiteral("/blog/how-to-download-emails-from-mail-com/");
    const struct {
        const char* address;
        std::optional<QString> page;
    } kCases[] = {
        {"ann@hotmail.com", hotmail},
        {"ann@outlook.de", hotmail},
        {"ann@live.co.uk", hotmail},
        {"ann@windowslive.com", hotmail},
        {"ann@msn.com", hotmail},
        {"Ann@GMail.com", gmail},
        {"ann@googlemail.com", gmail},
        {"ann@yahoo.co.jp", yahoo},
        {"ann@mail.com", mailcom},
        {"ann@gmail.com.evil.example", std::nullopt},   // Gmail's domain must end the address
        {"ann@mygmail.com", std::nullopt},
        {"ann@gmail.com.au", std::nullopt},
        {"ann@xmail.com", std::nullopt},        // the character before mail.com must be "@"
        {"ann@my-hotmail.com", std::nullopt},   // the label must follow the at sign
        {"hotmail.ann@example.com", std::nullopt},
        {"ann@hotmail.x@mail.com", mailcom},   // rules 1 and 9 both match: the later rule wins
        {"ann@msn.x@gmail.com", gmail},        // rules 5 and 6
        {"ann@yahoo.x@gmail.com", yahoo},      // rules 6 and 8: rule order, not position, decides
        {"", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        // Both sides are optionals, so an expected nullopt matches only "no page"; a page holding
        // an empty string would fail.
        EXPECT_EQ(connection::ProviderHelpPage(QString::fromUtf8(c.address)), c.page);
    }
}

TEST(ConnectErrorText, BlankLinesMessageAndHelpAddress) {
    const QString site = QStringLiteral("https://") + platform::makerHost();
    // The message sits between two leading \r and one trailing \r, and its inner \r\n passes
    // through unchanged.
    EXPECT_EQ(connection::ConnectErrorText(QStringLiteral("Socket Error # 10061\r\nConnection refused."),
                                           QStringLiteral("ann@gmail.com")),
              QStringLiteral("\r\rSocket Error # 10061\r\nConnection refused.\r") + site +
                  QStringLiteral("/blog/how-to-download-emails-from-gmail/"));
    // A message that already ends in \r\n keeps that ending and still gets the separator, so
    // \r\n\r stands before the address.
    EXPECT_EQ(connection::ConnectErrorText(QStringLiteral("[AUTHENTICATIONFAILED] Invalid credentials\r\n"),
                                           QStringLiteral("ann@gmail.com")),
              QStringLiteral("\r\r[AUTHENTICATIONFAILED] Invalid credentials\r\n\r") + site +
                  QStringLiteral("/blog/how-to-download-emails-from-gmail/"));
    // No rule matches example.org, so the text stops at the message: neither the separating \r nor
    // an address follows.
    EXPECT_EQ(connection::ConnectErrorText(QStringLiteral("Read timed out."), QStringLiteral("ann@example.org")),
              QStringLiteral("\r\rRead timed out."));
}

// Members are destroyed in reverse order, so the client goes before the server it talks to.
class ConnectAndListTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.setTimeouts(3000, 3000);
        client.onDisconnected = [this] { ++disconnections; };
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = server.port();
        settings.user = QStringLiteral("ann");
        settings.password = QStringLiteral("secret");
        settings.tls = imap::TlsMode::NoTls;
    }
    ScriptedImapServer server;
    imap::ImapClient client;
    imap::ConnectionSettings settings;
    int disconnections = 0;
};

TEST_F(ConnectAndListTest, RowsInListOrderWithCounts) {
    // "Leave messages unread" (the default) asks with EXAMINE, which changes nothing on the
    // server; unticked, SELECT as before.
    for (const bool leaveUnread : {true, false}) {
        SCOPED_TRACE(leaveUnread ? "leave unread" : "mark read");
        const std::string verb = leaveUnread ? "EXAMINE" : "SELECT";
        // The login reply carries no capabilities here, so the client asks for them as C2 and LIST
        // becomes C3. In the tests below the server sends them before "C1 OK", and LIST moves up
        // to C2. A change in when the client asks shifts each later tag in these scripts.
        server.play({"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: C1 OK in", "C: C2 CAPABILITY",
                     "S: * CAPABILITY IMAP4rev1", "S: C2 OK", "C: C3 LIST \"\" *", "S: * LIST () \"/\" \"Sent\"",
                     "S: * LIST (\\Noselect) \"/\" \"Archive\"", "S: * LIST () \"/\" \"Archive/2026\"",
                     "S: * LIST (\\NonExistent) \"/\" \"Gone\"", "S: * LIST () \"/\" INBOX", "S: C3 OK",
                     "C: C4 " + verb + " \"Sent\"", "S: * 4 EXISTS", "S: C4 OK",
                     // A mailbox that cannot hold messages is not selected: its row has no count.
                     "C: C5 " + verb + " \"Archive/2026\"", "S: * 0 EXISTS", "S: C5 OK", "C: C6 " + verb + " \"INBOX\"",
                     "S: * 17 EXISTS", "S: C6 OK", "C: C7 LOGOUT", "S: C7 OK"});
        const std::vector<MailboxRow> rows = connection::ConnectAndList(client, settings, false, leaveUnread);
        // Has to be an ASSERT: the loop below uses the row index on kExpected, which has five
        // entries, and a longer result would read past its end.
        ASSERT_EQ(rows.size(), 5u);
        const struct {
            const char* name;
            // Zero and no count are different results: "Archive/2026" answers "0 EXISTS" and gives
            // 0, while "Archive" is never selected and gives nullopt.
            std::optional<int> count;
            bool selectable;
        } kExpected[] = {{"Sent", 4, true},
                         {"Archive", std::nullopt, false},
                         {"Archive/2026", 0, true},
                         {"Gone", std::nullopt, false},
                         {"INBOX", 17, true}};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(kExpected[i].name);
            EXPECT_EQ(rows[i].name, QString::fromUtf8(kExpected[i].name));
            EXPECT_EQ(rows[i].count, kExpected[i].count);
            EXPECT_EQ(rows[i].selectable, kExpected[i].selectable);
            EXPECT_FALSE(rows[i].ticked);
        }
        EXPECT_TRUE(client.connected());
        // Sends the LOGOUT scripted as C7, so it must come before finish(). It also lets the
        // second pass start a new connection, with tags from C1 again.
        client.disconnect();
        EXPECT_EQ(server.finish(), "");
    }
}

// A BAD reply to LIST raises no error: the caller gets no rows and a client that is still signed
// in and can log out normally.
TEST_F(ConnectAndListTest, RefusedListIsAnEmptySuccess) {
    server.play({"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in",
                 "C: C2 LIST \"\" *", "S: C2 BAD no", "C: C3 LOGOUT", "S: C3 OK"});
    EXPECT_TRUE(connection::ConnectAndList(client, settings).empty());
    EXPECT_TRUE(client.connected());
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ConnectAndListTest, FailureAfterSignInClosesTheConnection) {
    // The script ends by leaving an EXAMINE unanswered, so the second timeout decides how long
    // this test waits; 500 replaces the fixture's 3000.
    client.setTimeouts(3000, 500);
    // INBOX is counted before "Sent" stalls, so the failure comes halfway through the list. The
    // error replaces the whole result, and the row already finished is not returned.
    server.play({"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in",
                 "C: C2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: * LIST () \"/\" Sent", "S: C2 OK",
                 "C: C3 EXAMINE \"INBOX\"", "S: * 1 EXISTS", "S: C3 OK", "C: C4 EXAMINE \"Sent\"", "HOLD"});
    try {
        connection::ConnectAndList(client, settings);
        FAIL() << "no error";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("Read timed out."));
    }
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(server.finish(), "");   // closed without further commands
}

}   // namespace
