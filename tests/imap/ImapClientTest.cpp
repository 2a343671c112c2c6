// The client against the scripted server: exact command lines and every failure text.
#include "imap/ImapClient.h"
#include "imap/Transport.h"

#include "FullListener.h"
#include "LocalHostLookup.h"
#include "ScriptedImapServer.h"
#include "platform/Error.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>

namespace {

using imap::ConnectionSettings;
using imap::ImapClient;
using imap::SslMethod;
using imap::TlsMode;
using testsupport::ScriptedImapServer;
using Script = std::vector<std::string>;

// The fixed text for a BYE from the server. Words the server sent with it follow on a line of
// their own, after "\r\n".
const char kBye[] = "Server has gracefully disconnected you, possibly because the connection was idle for too long.";

// Runs the call and returns the error's text, checking on the way that its kind is Connect. Any
// other exception type passes through and fails the test; "(no error)" cannot be mistaken for an
// expected text.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.kind, platform::ErrorKind::Connect);
        return e.userText.toStdString();
    }
    return "(no error)";
}

// One scripted server and one client per test. In a script "S:" is a line the server sends, "C:" a
// line it must receive, and "B:" raw bytes without a line end. "M:" reports a marker, "W:" pauses,
// "G:" waits for open(), "HOLD" keeps silent, "H" closes one direction, "X" hangs up, "R" resets
// and "TLS" starts a handshake.
class ImapScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first limit is for connecting, the second for reading, both in milliseconds. They
        // are short so that a test that goes wrong ends soon.
        client.setTimeouts(3000, 3000);
        client.onDisconnected = [this] { ++disconnections; };
    }
    // Sign-in data for the plain server on the loopback address. The port is the one this server
    // listens on, so each test has its own.
    ConnectionSettings plain(const QString& user = QStringLiteral("ann"),
                             const QString& password = QStringLiteral("secret")) {
        ConnectionSettings s;
        s.host = QStringLiteral("127.0.0.1");
        s.port = server.port();
        s.user = user;
        s.password = password;
        s.tls = TlsMode::NoTls;
        return s;
    }
    // Greeting and a sign-in whose reply carries the capabilities (no CAPABILITY after it).
    static Script signIn() {
        // Uses up tag C1, so the commands of a test that starts with this script begin at C2.
        return {"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK Logged in"};
    }
    // The tag has to be the one after the last command of the script. That makes the goodbye a
    // check of its own: a command too many or too few shifts the number and shows as a mismatch.
    static Script logout(int tag) {
        const std::string t = "C" + std::to_string(tag);
        return {"C: " + t + " LOGOUT", "S: * BYE Logging out", "S: " + t + " OK Logout completed"};
    }
    // The server has read `line` last: the command waits for its answer now.
    bool onTheWire(const std::string& line) const {
        // Tests ask this from inside the pump, to act at the moment when the command is out and
        // its answer is not.
        const std::vector<std::string> lines = server.received();
        return !lines.empty() && lines.back() == line;
    }
    static Script join(std::initializer_list<Script> parts) {
        Script all;
        for (const Script& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }

    // Declared before the client, so the client is destroyed first and the server is still there
    // to see it go.
    ScriptedImapServer server;
    int pumps = 0;
    // The client's pump is fixed when it is built, but it looks here each time it runs. A test can
    // therefore swap its own step in and out between two commands.
    std::function<void()> onPump;
    ImapClient client{[this] {
                          ++pumps;
                          if (onPump)
                              onPump();
                      },
                      testsupport::localTransports()};   // "no-such-host.invalid" is not looked up
    int disconnections = 0;
};

// One session through all the plain steps, with the tags running from C1 to C7. The sign-in reply
// carries its capabilities in a bracketed code and not in an untagged line, so the client asks
// again with C2 CAPABILITY; signIn() shows the form that spares this.
TEST_F(ImapScriptTest, SignsInListsAndSelects) {
    server.play(join(
        {{"S: * OK [CAPABILITY IMAP4rev1] ready", "C: C1 LOGIN ann \"secret\"",
          "S: C1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in", "C: C2 CAPABILITY", "S: * CAPABILITY IMAP4rev1 IDLE",
          "S: C2 OK done", "C: C3 LIST \"\" *", "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\"",
          "S: * LIST () \"/\" Sent", "S: * LIST () \"/\" {9}", "B:odd \"name",
          "S: ", "S: * LIST (\\HasChildren) \"/\" \"Entw&APw-rfe\"", "S: * LIST () \"/\" \"Entw&APw-rfe/Alt &- Neu\"",
          "S: * LIST () \"/\" \"Broken &Jjo\"", "S: C3 OK List completed", "C: C4 SELECT \"INBOX\"",
          "S: * FLAGS (\\Seen)", "S: * 3 EXISTS", "S: * 0 RECENT", "S: C4 OK [READ-WRITE] Select completed",
          "C: C5 SELECT \"Entw&APw-rfe/Alt &- Neu\"", "S: * 12 EXISTS", "S: C5 OK done",
          // A listed name that is not modified UTF-7 goes back as the server listed it.
          "C: C6 SELECT \"Broken &Jjo\"", "S: * 1 EXISTS", "S: C6 OK done"},
         logout(7)}));
    client.connectAndLogin(plain());
    EXPECT_TRUE(client.connected());
    const std::optional<QStringList> names = client.listMailboxes();
    ASSERT_TRUE(names);
    // Names come back decoded from modified UTF-7: "&APw-" is "ü" and "&-" a plain "&". "Broken
    // &Jjo" lacks the closing "-" and is kept as it stands. The third name came as a literal of
    // nine bytes, with a quote inside.
    EXPECT_EQ(*names, (QStringList{QStringLiteral("INBOX"), QStringLiteral("Sent"), QStringLiteral("odd \"name"),
                                   QStringLiteral("Entwürfe"), QStringLiteral("Entwürfe/Alt & Neu"),
                                   QStringLiteral("Broken &Jjo")}));
    // select() returns the count from the EXISTS line, not the "0 RECENT" that follows it.
    EXPECT_EQ(client.select(QStringLiteral("INBOX")), 3);
    // The readable name is turned back into the form the server listed, "Entw&APw-rfe/Alt &- Neu",
    // before it is sent.
    EXPECT_EQ(client.select(QStringLiteral("Entwürfe/Alt & Neu")), 12);
    EXPECT_EQ(client.select(QStringLiteral("Broken &Jjo")), 1);
    client.disconnect();
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(disconnections, 1);
    // finish() returns an empty string when the whole script was played and matched, else it tells
    // what differed.
    EXPECT_EQ(server.finish(), "");
}

// The user name goes bare where its characters allow it and quoted where they do not. A password
// that is not empty is quoted in each case, and an empty one is left out together with its space.
// Inside quotes, pa"ss\word becomes pa\"ss\\word.
TEST_F(ImapScriptTest, LoginLineQuotesAndEscapes) {
    const struct {
        const char* name;
        const char16_t* user;
        const char16_t* password;
        const char* line;
    } kCases[] = {
        {"address as atom, escaped password", u"ann@example.com", u"pa\"ss\\word",
         "C1 LOGIN ann@example.com \"pa\\\"ss\\\\word\""},
        {"empty password ends after the user", u"ann", u"", "C1 LOGIN ann"},
        {"user with a space is quoted", u"ann smith", u"x", "C1 LOGIN \"ann smith\" \"x\""},
        {"user with quote and backslash", u"a\"b\\c", u"x", "C1 LOGIN \"a\\\"b\\\\c\" \"x\""},
        {"user with a bracket is quoted", u"ann]", u"x", "C1 LOGIN \"ann]\" \"x\""},
        {"empty user", u"", u"x", "C1 LOGIN \"\" \"x\""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Client and server serve all the cases in turn; every connection starts its tags at C1
        // again.
        server.play(join(
            {{"S: * OK ready", std::string("C: ") + c.line, "S: * CAPABILITY IMAP4rev1", "S: C1 OK in"}, logout(2)}));
        client.connectAndLogin(plain(QString::fromUtf16(c.user), QString::fromUtf16(c.password)));
        client.disconnect();
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(ImapScriptTest, NonAsciiCredentialsGoAsUtf8Literals) {
    // A literal's length counts bytes, not letters: "pässt" has five letters and six bytes in
    // UTF-8. The bytes may follow only after the server's "+" line. The sign-in reply names no
    // capabilities, so a CAPABILITY command takes C2.
    server.play(join({{"S: * OK ready", "C: C1 LOGIN ann {6}", "S: + Ready for literal data", "C: p\xc3\xa4sst",
                       "S: C1 OK in", "C: C2 CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: C2 OK"},
                      logout(3)}));
    client.connectAndLogin(plain(QStringLiteral("ann"), QStringLiteral("pässt")));
    client.disconnect();
    EXPECT_EQ(server.finish(), "");

    // With the user name as the literal ("Jörg", five bytes), the rest of the LOGIN line follows
    // right behind it, the password quoted as usual.
    server.play(join({{"S: * OK ready", "C: C1 LOGIN {5}", "S: + go", "C: J\xc3\xb6rg \"pw\"",
                       "S: * CAPABILITY IMAP4rev1", "S: C1 OK in"},
                      logout(2)}));
    client.connectAndLogin(plain(QStringLiteral("Jörg"), QStringLiteral("pw")));
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, LineBreakInCredentialsIsRefusedBeforeAnythingIsSent) {
    // Sent as it is, the first user name would end the LOGIN line and put "C2 DELETE INBOX" on the
    // wire as a command of its own. The second case has a bare line feed, in the password.
    for (const auto& [user, password] : {std::pair{QStringLiteral("ann\r\nC2 DELETE INBOX"), QStringLiteral("x")},
                                         std::pair{QStringLiteral("ann"), QStringLiteral("x\ny")}}) {
        const std::string text = errorOf([&] { client.connectAndLogin(plain(user, password)); });
        EXPECT_EQ(text, "The user name or the password contains a line break. Remove it and try again.");
        // The refusal comes before the connection is opened, not merely before LOGIN is sent.
        EXPECT_FALSE(server.hasPendingConnection());
        EXPECT_FALSE(client.connected());
    }
}

TEST_F(ImapScriptTest, PortRuleFollowsTheLastTlsMode) {
    // Tries to connect with no host and returns the port the rule settled on. The client is passed
    // in, because the rule depends on the mode of that client's previous attempt.
    const auto port = [](ImapClient& c, int entered, TlsMode mode) {
        ConnectionSettings s;   // no host: the attempt stops right after the port rule
        s.port = entered;
        s.tls = mode;
        EXPECT_EQ(errorOf([&] { c.connectAndLogin(s); }), "A Host is required");
        return c.lastPort();
    };
    ImapClient a;
    EXPECT_EQ(port(a, 143, TlsMode::Implicit), 993);   // first attempt: the last mode counts as No TLS
    EXPECT_EQ(port(a, 143, TlsMode::Implicit), 143);   // same mode again: the entered port
    // The mode has changed from Implicit to Explicit, so the usual port of the one is swapped for
    // the usual port of the other.
    EXPECT_EQ(port(a, 993, TlsMode::Explicit), 143);
    EXPECT_EQ(port(a, 993, TlsMode::NoTls), 143);
    // A port that is neither 143 nor 993 stays as entered, whatever the change of mode.
    EXPECT_EQ(port(a, 2143, TlsMode::Implicit), 2143);
    // 65536 + 993 is 66529. The rule looks at the lower 16 bits, which are 993, and the change of
    // mode turns that into 143.
    EXPECT_EQ(port(a, 65536 + 993, TlsMode::Require), 143);
    ImapClient b;
    // Compare the same entry on client a above: there the mode had changed from Explicit to No
    // TLS, and 993 became 143. Here nothing has changed, so it stays.
    EXPECT_EQ(port(b, 993, TlsMode::NoTls), 993);   // No TLS on the first attempt keeps any port
    ImapClient c;
    // Even on a first attempt, Require differs from the No TLS that is assumed before it, so 993
    // is swapped.
    EXPECT_EQ(port(c, 993, TlsMode::Require), 143);
}

using testsupport::FullListener;

// Gives a loopback port that nobody listens on. The address asks for port 0, the kernel picks a
// free one, and getsockname() reads it back in network byte order.
quint16 closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);   // bound, never listened: the port refuses
    return ntohs(a.sin_port);
}

TEST_F(ImapScriptTest, EveryFailureOfTheTableHasItsText) {
    // Lives as long as the test, since the case for the connect time-out needs its port busy
    // throughout.
    FullListener full;
    const quint16 refusing = closedPort();
    const std::string longLine = "S: * OK " + std::string(16400, 'x');
    // adjust changes the plain settings and may be empty. The refusals of TLS end with a LOGOUT in
    // their scripts: the client says goodbye properly and sends no LOGIN without the protection
    // asked for.
    const struct {
        const char* name;
        std::function<void(ConnectionSettings&)> adjust;
        Script script;   // empty: no server conversation
        // The whole text, compared exactly. For a refused LOGIN it is the tagged reply's words,
        // then the untagged NO line with its status word; the untagged OK line sent in between is
        // left out.
        std::string expected;
    } kCases[] = {
        {"empty server field", [](ConnectionSettings& s) { s.host.clear(); }, {}, "A Host is required"},
        {"port 0", [](ConnectionSettings& s) { s.port = 0; }, {}, "A Port is required"},
        {"port 65536", [](ConnectionSettings& s) { s.port = 65536; }, {}, "A Port is required"},
        {"host not found",
         [](ConnectionSettings& s) { s.host = QStringLiteral("no-such-host.invalid"); },
         {},
         "Socket Error # 11001\r\nHost not found."},
        {"connection refused",
         [&](ConnectionSettings& s) { s.port = refusing; },
         {},
         "Socket Error # 10061\r\nConnection refused."},
        {"no connection within the connect time-out",
         [&](ConnectionSettings& s) { s.port = full.port; },
         {},
         "Connect timed out."},
        {"no greeting within the read time-out", nullptr, {"HOLD"}, "Read timed out."},
        {"server hangs up", nullptr, {"X"}, "Connection Closed Gracefully."},
        {"connection reset",
         nullptr,
         {"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "R"},
         "Socket Error # 10054\r\nConnection reset by peer."},
        {"untagged BYE during a command, with the server's words below",
         nullptr,
         {"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * BYE [ALERT] Fatal error: No such file or directory"},
         std::string(kBye) + "\r\n[ALERT] Fatal error: No such file or directory"},
        {"BYE without a text", nullptr, {"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * BYE"}, kBye},
        {"BYE as the greeting",
         nullptr,
         {"S: * BYE Too many connections from your address", "X"},
         std::string(kBye) + "\r\nToo many connections from your address"},
        {"over-long reply line", nullptr, {longLine}, "Max line length exceeded."},
        {"Require TLS without STARTTLS", [](ConnectionSettings& s) { s.tls = TlsMode::Require; },
         join({{"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN", "S: C1 OK done"},
               logout(2)}),
         "SSL is not available on this server."},
        {"STARTTLS refused", [](ConnectionSettings& s) { s.tls = TlsMode::Explicit; },
         join({{"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 STARTTLS", "S: C1 OK done",
                "C: C2 STARTTLS", "S: C2 NO not today"},
               logout(3)}),
         "Start SSL negotiation command failed."},
        {"STARTTLS refused under Require TLS", [](ConnectionSettings& s) { s.tls = TlsMode::Require; },
         join({{"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 STARTTLS", "S: C1 OK done",
                "C: C2 STARTTLS", "S: C2 BAD no"},
               logout(3)}),
         "Start SSL negotiation command failed."},
        {"LOGIN refused", nullptr,
         join({{"S: * OK ready", "C: C1 LOGIN ann \"secret\"",
                "S: * NO [ALERT] Account locked, see https://help.example.com/x",
                "S: * OK [CAPABILITY IMAP4rev1] still here", "S: C1 NO [AUTHENTICATIONFAILED] Authentication failed."},
               logout(2)}),
         "[AUTHENTICATIONFAILED] Authentication failed.\r\nNO [ALERT] Account locked, see "
         "https://help.example.com/x\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ConnectionSettings s = plain();
        if (c.adjust)
            c.adjust(s);
        // A new client for each case, so that the TLS mode of one case does not move the port of
        // the next.
        ImapClient fresh([] {});
        // Two cases wait for a limit to run out, so both limits are far shorter than the
        // fixture's.
        fresh.setTimeouts(500, 500);
        int closes = 0;
        fresh.onDisconnected = [&] { ++closes; };
        // Without a script the server is not part of the case: the attempt ends at the settings,
        // the name lookup or another port.
        if (!c.script.empty())
            server.play(c.script);
        EXPECT_EQ(errorOf([&] { fresh.connectAndLogin(s); }), c.expected);
        EXPECT_FALSE(fresh.connected());
        if (!c.script.empty()) {
            EXPECT_EQ(server.finish(), "");
        }
        // No more than one report for one connection. Cases that fail before a connection is made
        // may well give none.
        EXPECT_LE(closes, 1);
    }
}

TEST_F(ImapScriptTest, ImplicitTlsToAPlainServerFailsWithTheLibrarysText) {
    // The client expects a TLS handshake and gets a line of plain text.
    server.play({"S: * OK this is not TLS", "X"});
    ConnectionSettings s = plain();
    s.tls = TlsMode::Implicit;
    const std::string text = errorOf([&] { client.connectAndLogin(s); });
    // rfind() with position 0 is a test for "starts with": it gives 0 if the text begins so and
    // npos otherwise.
    EXPECT_EQ(text.rfind("Error connecting with SSL.\r\n", 0), 0u) << text;
    // The words of the TLS library may differ from one version to another, so the test asks just
    // that some follow the fixed line.
    EXPECT_GT(text.size(), std::string("Error connecting with SSL.\r\n").size());
    // The result is not compared: the client's handshake bytes are no line that the script could
    // name.
    server.finish();
}

TEST_F(ImapScriptTest, RefusedListAndSelectAreAnswers) {
    // A NO to LIST or SELECT comes back as an empty result and not as an exception, and the same
    // connection goes on with the next command. The server tells "4 EXISTS" before it refuses
    // Archive; that count must not be returned.
    server.play(
        join({signIn(),
              {"C: C2 LIST \"\" *", "S: C2 NO [SERVERBUG] not now", "C: C3 SELECT \"Archive\"", "S: * 4 EXISTS",
               "S: C3 NO [NONEXISTENT] Unknown mailbox", "C: C4 SELECT \"INBOX\"", "S: * 2 EXISTS", "S: C4 OK done"},
              logout(5)}));
    client.connectAndLogin(plain());
    EXPECT_EQ(client.listMailboxes(), std::nullopt);
    // The server's own words, without the tag and the NO.
    EXPECT_EQ(client.listRefusal(), QStringLiteral("[SERVERBUG] not now"));
    EXPECT_EQ(client.select(QStringLiteral("Archive")), std::nullopt);
    EXPECT_EQ(client.select(QStringLiteral("INBOX")), 2);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, NoPlainSignInOnceStartTlsWasOfferedOrWhileLoginIsDisabled) {
    const char kNoSsl[] = "SSL is not available on this server.";
    const char kDisabled[] = "The server does not accept a password sign-in on this connection (LOGINDISABLED).";
    // An offer of STARTTLS counts wherever it was seen: in the greeting, in the reply's code or in
    // the CAPABILITY line. If it is missing from a later answer, the client treats TLS as
    // unavailable and does not fall back to a plain sign-in. Where it was offered nowhere,
    // Explicit TLS does sign in plain.
    const struct {
        const char* name;
        TlsMode mode;
        Script script;
        std::string expected;   // "" signs in
    } kCases[] = {
        {"greeting offers STARTTLS, the CAPABILITY reply is stripped", TlsMode::Explicit,
         join({{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready", "C: C1 CAPABILITY",
                "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN", "S: C1 OK done"},
               logout(2)}),
         kNoSsl},
        {"tagged reply's code offers STARTTLS, its CAPABILITY line does not", TlsMode::Explicit,
         join({{"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1",
                "S: C1 OK [CAPABILITY IMAP4rev1 STARTTLS] done"},
               logout(2)}),
         kNoSsl},
        {"no offer anywhere: Explicit TLS signs in plain, each command with its own tag",
         TlsMode::Explicit,
         {"S: * OK [CAPABILITY IMAP4rev1] ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: C1 OK done",
          "C: C2 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C2 OK in"},
         ""},
        {"LOGINDISABLED in the greeting, No TLS", TlsMode::NoTls,
         join({{"S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=GSSAPI] ready"}, logout(1)}), kDisabled},
        {"LOGINDISABLED in the CAPABILITY reply, Explicit TLS without STARTTLS", TlsMode::Explicit,
         join({{"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 LOGINDISABLED", "S: C1 OK done"},
               logout(2)}),
         kDisabled},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case needs a client that has seen no offer yet.
        ImapClient fresh;
        fresh.setTimeouts(3000, 3000);
        ConnectionSettings s = plain();
        s.tls = c.mode;
        server.play(c.script);
        if (c.expected.empty()) {
            fresh.connectAndLogin(s);
            EXPECT_TRUE(fresh.connected());
            // Closes without a LOGOUT, because the script of this case ends with the sign-in.
            fresh.closeNow();
        } else {
            EXPECT_EQ(errorOf([&] { fresh.connectAndLogin(s); }), c.expected);
            EXPECT_FALSE(fresh.connected());
        }
        EXPECT_EQ(server.finish(), "");   // a LOGIN would show as a mismatch
    }
}

TEST_F(ImapScriptTest, AlertsReachTheUserOnceEach) {
    QStringList alerts;
    // Collects what would be shown to the user, in the order of arrival.
    client.onAlert = [&](const QString& text) { alerts << text; };
    // One alert comes in the greeting and one while LOGIN waits for its reply. The "[READ-WRITE]"
    // code of the SELECT must not be taken for an alert.
    server.play(join({{"S: * OK [ALERT] Maintenance tonight at 22:00", "C: C1 LOGIN ann \"secret\"",
                       "S: * OK [ALERT] Mailbox 95% full", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in",
                       "C: C2 SELECT \"INBOX\"", "S: * 2 EXISTS", "S: C2 OK [READ-WRITE] done"},
                      logout(3)}));
    client.connectAndLogin(plain());
    EXPECT_EQ(client.select(QStringLiteral("INBOX")), 2);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(alerts, (QStringList{QStringLiteral("[ALERT] Maintenance tonight at 22:00"),
                                   QStringLiteral("[ALERT] Mailbox 95% full")}));

    // A refused sign-in carries its alert in the error text; it is not shown twice.
    alerts.clear();
    server.play(
        join({{"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: C1 NO [ALERT] Password expired"}, logout(2)}));
    // Here the alert is in the tagged NO itself, so it is the error text, and the handler stays
    // silent.
    EXPECT_EQ(errorOf([&] { client.connectAndLogin(plain()); }), "[ALERT] Password expired\r\n");
    EXPECT_EQ(server.finish(), "");
    EXPECT_TRUE(alerts.isEmpty());
}

TEST_F(ImapScriptTest, ListedNamesWithLineBreaksOrNulGoBackAsLiterals) {
    // The length is given, because a string built from the characters alone would end at the NUL.
    const std::string nul("a\0b", 3);
    // "a", CRLF, "b" is four bytes, hence {4} both ways. The server reads by lines and sees the
    // returned literal as "a" and then "b", which is why one name takes two "C:" entries.
    server.play(join({signIn(),
                      {"C: C2 LIST \"\" *", "S: * LIST () \"/\" {4}", "B:a\r\nb\r\n", "S: * LIST () \"/\" {3}",
                       "B:" + nul + "\r\n", "S: C2 OK done",
                       // Quoted, the line break would end the command and start one of the server's choosing.
                       "C: C3 SELECT {4}", "S: + go", "C: a", "C: b", "S: * 1 EXISTS", "S: C3 OK done",
                       "C: C4 SELECT {3}", "S: + go", "C: " + nul, "S: C4 BAD no NUL in names"},
                      logout(5)}));
    client.connectAndLogin(plain());
    const std::optional<QStringList> names = client.listMailboxes();
    ASSERT_TRUE(names);
    // ASSERT, as both names are taken by index below.
    ASSERT_EQ(names->size(), 2);
    EXPECT_EQ(client.select(names->at(0)), 1);
    // A BAD reply counts as a refusal just as NO does: no count, and the connection stays usable.
    EXPECT_EQ(client.select(names->at(1)), std::nullopt);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, MailboxesListedNoselectAreNotSelectable) {
    // Flags are compared without regard to case, as "\noselect" shows, and \NonExistent rules a
    // mailbox out as well. "Lower" arrives as a literal, so its flags must be kept on that path
    // too.
    server.play(join({signIn(),
                      {"C: C2 LIST \"\" *", "S: * LIST (\\Noselect \\HasChildren) \"/\" Archive",
                       "S: * LIST (\\HasNoChildren) \"/\" Archive/2024", "S: * LIST (\\NonExistent) \"/\" Gone",
                       "S: * LIST (\\noselect) \"/\" {5}", "B:Lower\r\n", "S: * LIST () \"/\" INBOX", "S: C2 OK done"},
                      logout(3)}));
    client.connectAndLogin(plain());
    ASSERT_TRUE(client.listMailboxes());
    EXPECT_FALSE(client.selectable(QStringLiteral("Archive")));
    EXPECT_FALSE(client.selectable(QStringLiteral("Gone")));
    EXPECT_FALSE(client.selectable(QStringLiteral("Lower")));
    // Only the parent is marked \Noselect; a mailbox below it can still be opened.
    EXPECT_TRUE(client.selectable(QStringLiteral("Archive/2024")));
    EXPECT_TRUE(client.selectable(QStringLiteral("INBOX")));
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, NoGreetingWhereTlsIsExpectedPointsAtImplicitTls) {
    const std::string hint =
        "The server sent no greeting. It may be waiting for Implicit TLS on this port: choose \"Implicit TLS\" "
        "(usually "
        "port 993).";
    // Both modes expect a greeting in plain text before STARTTLS. A server that waits for a TLS
    // handshake stays silent instead, and so the silence gets this hint and not the plain time-out
    // text.
    for (const TlsMode mode : {TlsMode::Explicit, TlsMode::Require}) {
        ImapClient fresh;
        fresh.setTimeouts(3000, 3000);
        fresh.setGreetingTimeout(200);   // the program waits 10 s; the rule is the same
        ConnectionSettings s = plain();
        s.tls = mode;
        server.play({"HOLD"});
        EXPECT_EQ(errorOf([&] { fresh.connectAndLogin(s); }), hint);
        EXPECT_FALSE(fresh.connected());
        EXPECT_EQ(server.finish(), "");
    }
    // No TLS on another port than 993 keeps the described wait and text.
    ImapClient fresh;
    // The read limit of 300 ms is longer than the greeting limit of 100 ms. If the shorter one
    // applied without TLS, the hint would come up here in place of "Read timed out."
    fresh.setTimeouts(3000, 300);
    fresh.setGreetingTimeout(100);
    server.play({"HOLD"});
    EXPECT_EQ(errorOf([&] { fresh.connectAndLogin(plain()); }), "Read timed out.");
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, FetchReturnsTheLiteralBytesUnchanged) {
    // The body imitates the protocol with a bracket, a "{5}" at a line end and an untagged BYE,
    // and holds bytes that are not valid UTF-8. None of it may be read as a reply or converted;
    // the length in the literal's header alone says where it ends.
    const std::string body = "Subject: caf\xc3\xa9\r\nX: \xff\xfe\r\n\r\nline (one)\r\n{5}\r\n* 9 BYE not really\r\n";
    const std::string size = std::to_string(body.size());
    // The first answer has other responses around it and a UID after the literal. The third
    // request is refused. The fourth gets an OK with flags and no message, which gives an empty
    // result as well.
    server.play(
        join({signIn(),
              {"C: C2 FETCH 4 (RFC822)", "S: * 3 EXISTS", "S: * 4 FETCH (FLAGS (\\Seen) RFC822 {" + size + "}",
               "B:" + body, "S:  UID 8)", "S: * 3 RECENT", "S: C2 OK Fetch completed", "C: C3 FETCH 5 (RFC822)",
               "S: * 5 FETCH (RFC822 {" + size + "}", "B:" + body, "S: )", "S: C3 OK done", "C: C4 FETCH 6 (RFC822)",
               "S: C4 NO no such message", "C: C5 FETCH 7 (RFC822)", "S: * 7 FETCH (FLAGS (\\Seen))", "S: C5 OK done"},
              logout(6)}));
    client.connectAndLogin(plain());
    const QByteArray expected(body.data(), qsizetype(body.size()));
    EXPECT_EQ(client.fetchMessage(4), expected);
    EXPECT_EQ(client.fetchMessage(5), expected);
    EXPECT_EQ(client.fetchMessage(6), std::nullopt);
    EXPECT_EQ(client.fetchMessage(7), std::nullopt);
    // The count also holds the reply lines around the two bodies, so it is above their sum.
    EXPECT_GT(client.bytesReceived(), 2 * body.size());
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

// A literal's bytes as they reach a sink.
class RecordingSink : public imap::LiteralSink {
public:
    // A second begin() starts the recording over, so bytes holds the latest literal alone.
    void begin(std::uint64_t size) override {
        announced = size;
        bytes.clear();
        ++begins;
    }
    void append(const char* data, std::size_t size) override { bytes.append(data, qsizetype(size)); }
    QByteArray bytes;
    std::uint64_t announced = 0;
    // Stays 0 if no literal came, which tells a refused message from an empty one.
    int begins = 0;
};

TEST_F(ImapScriptTest, PipelinedFetchesAreMatchedByTagAndNumber) {
    // Both bodies carry lines that look like replies: a FETCH with a literal header here, and in
    // the next an OK with the very tag that is still awaited.
    const std::string one = "Subject: one\r\n\r\n* 2 FETCH (RFC822 {3}\r\n)\r\n";
    const std::string three = "Subject: three\r\n\r\nC3 OK not a tag here\r\n";
    // All three requests are read before any answer: the client did not wait. Message 3
    // comes before the reply to message 2, which the server refuses; new mail is announced.
    server.play(join({signIn(),
                      {"C: C2 FETCH 1 (RFC822)", "C: C3 FETCH 2 (RFC822)", "C: C4 FETCH 3 (RFC822)",
                       "S: * 1 FETCH (FLAGS (\\Seen) RFC822 {" + std::to_string(one.size()) + "}", "B:" + one, "S: )",
                       "S: C2 OK Fetch completed", "S: * 3 FETCH (RFC822 {" + std::to_string(three.size()) + "}",
                       "B:" + three, "S: )", "S: * 9 EXISTS", "S: C3 NO [EXPUNGEISSUED] gone", "S: C4 OK done"},
                      logout(5)}));
    client.connectAndLogin(plain());
    // The client writes into the sinks while it waits for answers, so they have to live until
    // their requests are finished.
    RecordingSink sinks[3];
    for (int n = 1; n <= 3; ++n)
        client.requestMessage(n, sinks[n - 1]);
    EXPECT_EQ(client.messagesInFlight(), 3u);
    // finishMessage() finishes the oldest request, here message 1 under tag C2.
    EXPECT_TRUE(client.finishMessage());
    EXPECT_EQ(sinks[0].bytes.toStdString(), one);
    EXPECT_EQ(sinks[0].announced, one.size());
    // Message 2 is refused under C3. The bytes of message 3 arrive during this wait and must go to
    // the third sink, not to the one whose turn it is.
    EXPECT_FALSE(client.finishMessage());
    EXPECT_EQ(sinks[1].begins, 0);
    // The "9 EXISTS" came in between the answers to the fetches and still updates the count.
    EXPECT_EQ(client.messageCount(), 9);
    // The bytes are in already; this call waits just for the tagged reply C4.
    EXPECT_TRUE(client.finishMessage());
    EXPECT_EQ(sinks[2].bytes.toStdString(), three);
    EXPECT_EQ(client.messagesInFlight(), 0u);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

// The rest of a message from an offset, by UID: answered as BODY[]<offset> under the
// message's number, its bytes to the sink; without peek it is BODY[], which sets \Seen.
TEST_F(ImapScriptTest, PartialFetchAsksTheRestByUidFromTheOffset) {
    const std::string rest = "tail of the message\r\n";
    const std::string size = std::to_string(rest.size());
    server.play(
        join({signIn(),
              {"C: C2 UID FETCH 907 (UID BODY.PEEK[]<1048576.23>)",
               "S: * 12 FETCH (UID 907 BODY[]<1048576> {" + size + "}", "B:" + rest, "S: )", "S: C2 OK done",
               "C: C3 UID FETCH 907 (UID BODY[]<5.3>)", "S: * 12 FETCH (UID 907 BODY[]<5> NIL)", "S: C3 OK done"},
              logout(4)}));
    client.connectAndLogin(plain());
    // The first flag asks for BODY.PEEK[], which leaves \Seen alone, the second for the UID along
    // with the message.
    client.setFetchForm(true, true);
    RecordingSink sink;
    // The arguments are the message's number, its UID, the offset and the length. 23 bytes are
    // asked and 21 come; the answer is accepted, and the sink is told the length that really came.
    client.requestPart(12, 907, 1048576, 23, sink);
    EXPECT_TRUE(client.finishMessage());
    EXPECT_EQ(sink.bytes.toStdString(), rest);
    EXPECT_EQ(sink.announced, rest.size());
    EXPECT_EQ(client.lastUid(), 907u);
    client.setFetchForm(false, true);
    RecordingSink gone;
    client.requestPart(12, 907, 5, 3, gone);
    // NIL in place of the bytes is an answer without a message: not received, but marked as
    // vanished, so that the caller can tell it from a plain refusal.
    const imap::FetchAnswer answer = client.finishMessage();
    EXPECT_FALSE(answer.received);
    EXPECT_TRUE(answer.vanished);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

// An EXPUNGE told while a UID FETCH is answered moves the messages after it down a number:
// the answer comes under the new number and is still the request's. FETCHes sent behind
// the next mailbox's open are numbered as that mailbox is, and keep their numbers.
TEST_F(ImapScriptTest, AnExpungeMovesTheNumbersOfThisMailboxsRequestsOnly) {
    const std::string rest = "tail\r\n", other = "Subject: sent\r\n\r\nbody\r\n";
    // The part is asked for as message 2. "1 EXPUNGE" makes it message 1, so its answer "1 FETCH"
    // belongs to the request. The fetch sent behind EXAMINE also says 2, but that is message 2 of
    // Sent and must not be moved.
    server.play(join(
        {signIn(),
         {"C: C2 UID FETCH 12 (UID BODY.PEEK[]<40.7>)", "C: C3 EXAMINE \"Sent\"", "C: C4 FETCH 2 (UID BODY.PEEK[])",
          "S: * 1 EXPUNGE", "S: * 1 FETCH (UID 12 BODY[]<40> {" + std::to_string(rest.size()) + "}", "B:" + rest,
          "S: )", "S: C2 OK done", "S: * 2 EXISTS", "S: C3 OK [READ-ONLY] done",
          "S: * 2 FETCH (UID 5 BODY[] {" + std::to_string(other.size()) + "}", "B:" + other, "S: )", "S: C4 OK done"},
         logout(5)}));
    client.connectAndLogin(plain());
    client.setFetchForm(true, true);
    RecordingSink part, sent;
    client.requestPart(2, 12, 40, 7, part);
    // The flag asks for EXAMINE, the read-only way to open a mailbox. It is sent without waiting,
    // like the fetches around it.
    ASSERT_TRUE(client.requestOpen(QStringLiteral("Sent"), true));
    client.requestMessage(2, sent);
    EXPECT_TRUE(client.finishMessage());
    EXPECT_EQ(part.bytes.toStdString(), rest);
    // Answers are taken in the order the requests went out, so the open is finished between the
    // two messages.
    EXPECT_EQ(client.finishOpen(), 2);
    EXPECT_TRUE(client.finishMessage());
    EXPECT_EQ(sent.bytes.toStdString(), other);
    // Belongs to the message finished last: 5 from Sent, no longer the 12 of the part.
    EXPECT_EQ(client.lastUid(), 5u);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, DropWithRequestsInFlightFailsTheOldestAndForgetsTheRest) {
    // 50 bytes are announced, four arrive, and then the connection ends.
    server.play(join(
        {signIn(), {"C: C2 FETCH 1 (RFC822)", "C: C3 FETCH 2 (RFC822)", "S: * 1 FETCH (RFC822 {50}", "B:part", "X"}}));
    client.connectAndLogin(plain());
    RecordingSink first, second;
    client.requestMessage(1, first);
    client.requestMessage(2, second);
    // The error is thrown by the call that waits for the oldest request. The second request gets
    // no error of its own; it is simply no longer in flight.
    EXPECT_EQ(errorOf([&] { client.finishMessage(); }), "Connection Closed Gracefully.");
    EXPECT_EQ(client.messagesInFlight(), 0u);
    EXPECT_FALSE(client.connected());
    // With nothing in flight and no connection, a further call must fail at once and not wait for
    // an answer that cannot come.
    EXPECT_EQ(errorOf([&] { client.finishMessage(); }), "Not connected.");
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, DisconnectWithRequestsInFlightSendsNoLogout) {
    // The request waits to be written until the client waits for an answer: it never is.
    server.play(join({signIn(), {"HOLD"}}));
    client.connectAndLogin(plain());
    RecordingSink sink;
    client.requestMessage(1, sink);
    // A request not yet answered makes the client busy, even though nothing of it has been
    // written.
    EXPECT_TRUE(client.busy());
    client.disconnect();   // as from a handler between two steps of a download
    EXPECT_EQ(disconnections, 1);
    // The text speaks of a connection closed while waiting and not of "Not connected.", because a
    // request was pending when disconnect() came.
    EXPECT_EQ(errorOf([&] { client.finishMessage(); }), "The connection was closed while waiting for the server.");
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, SelectAllAsksEveryCountWithoutWaiting) {
    // Every SELECT is read before the first answer; a refused one has no count.
    server.play(join({signIn(),
                      {"C: C2 LIST \"\" *", "S: * LIST () \"/\" Sent", "S: * LIST (\\Noselect) \"/\" Archive",
                       "S: * LIST () \"/\" INBOX", "S: C2 OK", "C: C3 SELECT \"Sent\"", "C: C4 SELECT \"Archive\"",
                       "C: C5 SELECT \"INBOX\"", "S: * FLAGS (\\Seen)", "S: * 4 EXISTS", "S: * 0 RECENT",
                       "S: * OK [UIDVALIDITY 7] UIDs valid", "S: C3 OK [READ-WRITE] done",
                       "S: C4 NO [CANNOT] not selectable", "S: * 17 EXISTS", "S: C5 OK [READ-WRITE] done"},
                      logout(6)}));
    client.connectAndLogin(plain());
    const QStringList names = client.listMailboxes().value();
    // One entry for each name, in the order of the names. Archive is asked although it was listed
    // \Noselect; its refusal leaves a gap and does not move the count of INBOX.
    EXPECT_EQ(client.selectAll(names), (std::vector<std::optional<int>>{4, std::nullopt, 17}));
    EXPECT_EQ(client.messageCount(), 17);   // the last one stays selected
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, StatusAllAsksEveryMailboxInOneRound) {
    // Every STATUS is read before the first answer. Data is matched by name (INBOX in any
    // case), data nobody asked for is passed over, a refusal concerns its mailbox alone,
    // and a name that would go as a literal is not asked.
    server.play(join(
        {signIn(),
         {"C: C2 LIST \"\" *", "S: * LIST () \"/\" Sent", "S: * LIST () \"/\" INBOX",
          "S: * LIST () \"/\" \"Gr\xc3\xbc\xc3\x9f\"", "S: C2 OK",
          "C: C3 STATUS \"Sent\" (MESSAGES UIDNEXT UIDVALIDITY)",
          "C: C4 STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY)",
          "S: * STATUS Other (MESSAGES 9 UIDNEXT 1 UIDVALIDITY 1)",
          "S: * STATUS inbox (MESSAGES 5 UIDNEXT 6 UIDVALIDITY 2)", "S: C3 NO [NONEXISTENT] gone", "S: C4 OK done"},
         logout(5)}));
    client.connectAndLogin(plain());
    const QStringList names = client.listMailboxes().value();
    ASSERT_EQ(names.size(), 3);
    // The data for INBOX arrives before the reply to Sent, so it cannot be matched by its place in
    // the round.
    const std::vector<imap::MailboxStatus> statuses = client.statusAll(names);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_FALSE(statuses[0].answered);
    // A refusal keeps the server's words. A name not asked at all, like the third, has answered
    // false and no words, which is how the two can be told apart.
    EXPECT_EQ(statuses[0].refusal, QStringLiteral("[NONEXISTENT] gone"));
    EXPECT_EQ(statuses[0].messages, std::nullopt);
    EXPECT_TRUE(statuses[1].answered);
    // The data came for "inbox" and counts for INBOX; the 9 messages of "Other" must turn up
    // nowhere.
    EXPECT_EQ(statuses[1].messages, 5u);
    EXPECT_EQ(statuses[1].uidNext, 6u);
    EXPECT_EQ(statuses[1].uidValidity, 2u);
    EXPECT_FALSE(statuses[2].answered);
    EXPECT_TRUE(statuses[2].refusal.isEmpty());
    // All replies of the round have been read, so the next command may go out.
    EXPECT_FALSE(client.busy());
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, PumpRunsWhileALargeMessageTrickles) {
    // 1.6 MB in 80 pieces 15 ms apart: data never pauses for a whole wait slice, so only a
    // pump that also runs while data flows is called before the last piece is in.
    constexpr int kPieces = 80;
    const std::string piece(20000, 'x');
    Script script =
        join({signIn(),
              {"C: C2 FETCH 1 (RFC822)", "S: * 1 FETCH (RFC822 {" + std::to_string(kPieces * piece.size()) + "}"}});
    // After each piece comes a marker and then the pause. The marker raises the count of pieces
    // sent, so a pump can read how far the server has got.
    for (int i = 0; i < kPieces; ++i) {
        script.push_back("B:" + piece);
        script.push_back("M: piece");
        script.push_back("W: 15");
    }
    script.insert(script.end(), {"S: )", "S: C2 OK done"});
    script = join({script, logout(3)});
    // Atomic, because the count goes up on the server's side while the pump reads it on the
    // client's.
    std::atomic<int> piecesSent{0};
    server.onMarker = [&](const std::string&) { ++piecesSent; };
    server.play(script);
    client.connectAndLogin(plain());
    // How far the message had come at each pump: counted by the server, not by a clock.
    std::set<int> seenAt;
    onPump = [&] { seenAt.insert(piecesSent.load()); };
    const std::optional<QByteArray> message = client.fetchMessage(1);
    // The step refers to seenAt, a local of this test, and the goodbye below may run the pump
    // again.
    onPump = nullptr;
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->size(), qsizetype(kPieces * piece.size()));
    // A pump before the first piece or after the last proves nothing about the time in between, so
    // these two counts are taken out.
    seenAt.erase(0);
    seenAt.erase(kPieces);
    // The trickle lasts over a second: a pump every 50 ms of flow sees some twenty points of
    // it, however loaded the machine; one that waits for a quiet slice sees none.
    EXPECT_GE(seenAt.size(), 3u);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, AReplyCarryingAnotherTagDoesNotEndTheCommand) {
    // The reply "C2 OK late" comes while C3 is awaited. Taken for the end of C3, it would make the
    // first fetch come back empty, and the message meant for it would reach the second.
    server.play(join({signIn(),
                      {"C: C2 SELECT \"INBOX\"", "S: * 2 EXISTS", "S: C2 OK done", "C: C3 FETCH 1 (RFC822)",
                       "S: C2 OK late", "S: * 1 FETCH (RFC822 {5}", "B:first)\r\n", "S: C3 OK done",
                       "C: C4 FETCH 2 (RFC822)", "S: * 2 FETCH (RFC822 {6}", "B:second)\r\n", "S: C4 OK done"},
                      logout(5)}));
    client.connectAndLogin(plain());
    EXPECT_EQ(client.select(QStringLiteral("INBOX")), 2);
    EXPECT_EQ(client.fetchMessage(1), QByteArray("first"));
    EXPECT_EQ(client.fetchMessage(2), QByteArray("second"));
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, StaleBytesAreDroppedBeforeTheNextCommand) {
    // The unasked bytes are a well-formed answer for message 7, the same number that is fetched
    // next. Number and shape cannot tell the two apart, so what lies unread has to go before the
    // command is sent.
    server.play(
        join({signIn(),
              {"C: C2 SELECT \"INBOX\"", "S: * 7 EXISTS", "S: C2 OK done", "S: * 7 FETCH (RFC822 {5}", "B:stale)\r\n",
               "M: stale sent", "C: C3 FETCH 7 (RFC822)", "S: * 7 FETCH (RFC822 {5}", "B:fresh)\r\n", "S: C3 OK done"},
              logout(4)}));
    client.connectAndLogin(plain());
    EXPECT_EQ(client.select(QStringLiteral("INBOX")), 7);
    // Without this wait the stale bytes might arrive after the command was sent, and the test
    // would try something else.
    ASSERT_TRUE(server.waitFor("stale sent"));   // the unasked bytes wait in the client's socket
    EXPECT_EQ(client.fetchMessage(7), QByteArray("fresh"));
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, ConnectionCutInsideALiteralFailsTheFetch) {
    // 100 bytes are announced and 15 come. The fetch must fail; a message cut short may not be
    // returned as if it were whole.
    server.play(join({signIn(), {"C: C2 FETCH 1 (RFC822)", "S: * 1 FETCH (RFC822 {100}", "B:only part of it", "X"}}));
    client.connectAndLogin(plain());
    EXPECT_EQ(errorOf([&] { client.fetchMessage(1); }), "Connection Closed Gracefully.");
    EXPECT_FALSE(client.connected());
    // After the failure the client knows that the connection is gone and sends nothing more.
    EXPECT_EQ(errorOf([&] { client.fetchMessage(1); }), "Not connected.");
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, ByeDuringAFetchFailsIt) {
    server.play(join({signIn(), {"C: C2 FETCH 1 (RFC822)", "S: * BYE shutting down", "X"}}));
    client.connectAndLogin(plain());
    // The server's words are put below the fixed text, as with a BYE during the sign-in.
    EXPECT_EQ(errorOf([&] { client.fetchMessage(1); }), std::string(kBye) + "\r\nshutting down");
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, ReadTimeOutClosesAndPumpsWhileWaiting) {
    // The read limit is long enough for the pump to run during the wait, and short enough for the
    // test.
    client.setTimeouts(3000, 800);
    server.play(join({signIn(), {"C: C2 SELECT \"INBOX\"", "HOLD"}}));
    client.connectAndLogin(plain());
    // Pumps during the sign-in do not count; the wait for SELECT alone is measured.
    pumps = 0;
    EXPECT_EQ(errorOf([&] { client.select(QStringLiteral("INBOX")); }), "Read timed out.");
    EXPECT_GE(pumps, 1);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, DisconnectFromThePumpClosesWithoutInterleaving) {
    server.play(join({signIn(), {"C: C2 SELECT \"INBOX\"", "HOLD"}}));
    client.connectAndLogin(plain());
    // Closes only once the server has read the SELECT. An earlier pump could run before the
    // command is out, and the wait itself would not be tested.
    onPump = [this] {
        if (onTheWire("C2 SELECT \"INBOX\""))
            client.disconnect();
    };
    const std::string text = errorOf([&] { client.select(QStringLiteral("INBOX")); });
    EXPECT_EQ(text, "The connection was closed while waiting for the server.");
    // The disconnect and the failure of the waiting call are one event, reported once.
    EXPECT_EQ(disconnections, 1);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(server.finish(), "");   // no LOGOUT slipped onto the wire
}

TEST_F(ImapScriptTest, CommandFromThePumpIsRefusedWhileOneWaits) {
    // The answer waits until a pump has tried the nested command.
    server.play(join({signIn(), {"C: C2 SELECT \"INBOX\"", "G: answer", "S: * 1 EXISTS", "S: C2 OK done"}, logout(3)}));
    client.connectAndLogin(plain());
    std::string nested;
    // The nested command is tried once, at the first pump. The gate is opened after it, so the
    // answer to SELECT cannot arrive before the attempt has been made.
    onPump = [&] {
        if (nested.empty())
            nested = errorOf([&] { client.listMailboxes(); });
        server.open("answer");
    };
    // The refused command leaves the waiting one untouched: SELECT still gets its count, and
    // LOGOUT carries C3, so the refusal used up no tag.
    EXPECT_EQ(client.select(QStringLiteral("INBOX")), 1);
    EXPECT_EQ(nested, "Another command is still waiting for the server.");
    onPump = nullptr;
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, AStopBetweenTwoCommandsKeepsTheSecondOffTheWire) {
    // The stop is raised after the first command was answered: no wait follows in which it
    // could be seen, so only the check before sending keeps the second command back. The
    // goodbye still goes out.
    RecordingSink sinkOfFirst, sinkOfSecond;
    // In the first case the first command is complete before the stop. In the pipelined case its
    // answer is still outstanding, and it has to stay valid when the second request is refused.
    const struct {
        const char* name;
        Script exchange;
        std::function<void()> first, second;
    } kCases[] = {
        {"one command, then another",
         {"C: C2 SELECT \"INBOX\"", "S: * 2 EXISTS", "S: C2 OK done"},
         [&] { EXPECT_EQ(client.select(QStringLiteral("INBOX")), 2); },
         [&] { client.listMailboxes(); }},
        {"pipelined requests",
         {"C: C2 FETCH 1 (RFC822)", "S: * 1 FETCH (RFC822 {2}", "B:hi)\r\n", "S: C2 OK done"},
         [&] { client.requestMessage(1, sinkOfFirst); },
         [&] { client.requestMessage(2, sinkOfSecond); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The goodbye is expected as C3, the tag the second command would have had, so a command
        // held back uses up no number.
        server.play(join({signIn(), c.exchange, logout(3)}));
        client.connectAndLogin(plain());
        bool stop = false;
        // Throwing from the pump is how a stop reaches the client. The flag lets the sign-in and
        // the first command pass undisturbed.
        onPump = [&] {
            if (stop)
                throw platform::Error(platform::ErrorKind::Interrupted, QStringLiteral("Stopped."));
        };
        c.first();
        stop = true;
        // errorOf() does not fit here, as it expects the kind Connect; an error thrown by the pump
        // has to come out with its own kind and text.
        try {
            c.second();
            ADD_FAILURE() << "the second command was sent";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.kind, platform::ErrorKind::Interrupted);
            EXPECT_EQ(e.userText, QStringLiteral("Stopped."));
        }
        // Taken back first, because the calls below wait for the server and run the pump, which
        // would throw again.
        stop = false;
        if (client.messagesInFlight() > 0) {
            EXPECT_TRUE(client.finishMessage());   // the first request is still answered
        }
        onPump = nullptr;
        client.disconnect();
        EXPECT_EQ(server.finish(), "");   // the second command would show as an unexpected line
    }
}

TEST_F(ImapScriptTest, DestroyingTheClientFromThePumpFailsTheWaitingCall) {
    server.play(join({signIn(), {"C: C2 FETCH 1 (RFC822)", "HOLD"}}));
    // Made before the client, so that the client's own pump can refer to the pointer that owns it.
    std::unique_ptr<ImapClient> owned;
    bool signedIn = false;   // a slow sign-in may pump too
    owned = std::make_unique<ImapClient>([&] {
        // Destroys the client while its fetchMessage() is still waiting further up the stack. That
        // call must end with an error and without using members that no longer exist.
        if (signedIn && onTheWire("C2 FETCH 1 (RFC822)"))
            owned.reset();
    });
    owned->setTimeouts(3000, 3000);
    owned->connectAndLogin(plain());
    signedIn = true;
    // The pointer is read before the call, since owned is emptied during it.
    ImapClient* raw = owned.get();
    EXPECT_EQ(errorOf([&] { raw->fetchMessage(1); }), "The connection was closed while waiting for the server.");
    // Shows that the pump really destroyed the client and that the error did not come from a
    // time-out.
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, DisconnectAfterTheServerLeftSendsNothing) {
    server.play(join({signIn(), {"H", "M: half-closed"}}));
    client.connectAndLogin(plain());
    ASSERT_TRUE(server.waitFor("half-closed"));   // the server's FIN is in the client's socket
    // The client notices the closed direction when asked, with no command sent in between.
    EXPECT_FALSE(client.connected());
    client.disconnect();
    EXPECT_EQ(server.finish(), "");   // a LOGOUT would show as an unexpected line
}

TEST(ImapTlsScript, ImplicitTlsWithTheExtraCaAndUntrustedWithout) {
    // This server expects the TLS handshake straight away, before any greeting.
    ScriptedImapServer server(ScriptedImapServer::Tls::Implicit);
    ConnectionSettings s;
    s.host = QStringLiteral("localhost");
    s.port = server.port();
    s.user = QStringLiteral("ann");
    s.password = QStringLiteral("secret");
    s.tls = TlsMode::Implicit;
    {
        // An empty pump is allowed: the client then waits without calling anything.
        ImapClient client({}, testsupport::localTransports());
        // Makes the test server's certificate acceptable to this one client. The second client
        // below does without it and must refuse the same server.
        client.setExtraCaFile(server.certificateFile());
        // The server answers LOGOUT without a BYE line; the goodbye counts as complete all the
        // same.
        server.play({"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in",
                     "C: C2 LOGOUT", "S: C2 OK bye"});
        client.connectAndLogin(s);
        EXPECT_TRUE(client.connected());
        client.disconnect();
        EXPECT_EQ(server.finish(), "");
    }
    {
        ImapClient client({}, testsupport::localTransports());
        // Nothing is scripted, because the connection has to fail in the handshake, before the
        // first line.
        server.play({});
        const std::string text = errorOf([&] { client.connectAndLogin(s); });
        EXPECT_EQ(text.rfind("Error connecting with SSL.\r\n", 0), 0u) << text;
        // The reason has to be the certificate check, so that another handshake failure cannot
        // pass for it.
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
        server.finish();   // the server's side of the handshake fails too
    }
}

TEST(ImapTlsScript, StartTlsThenTagsRestartAtLogin) {
    ScriptedImapServer server;
    ImapClient client({}, testsupport::localTransports());
    client.setExtraCaFile(server.certificateFile());
    ConnectionSettings s;
    s.host = QStringLiteral("localhost");
    s.port = server.port();
    s.user = QStringLiteral("ann");
    s.password = QStringLiteral("secret");
    s.tls = TlsMode::Require;
    s.ssl = SslMethod::TLSv1_2;
    // The first CAPABILITY reply forbids a plain LOGIN, but that was before TLS. The client asks
    // again after the handshake and goes by the new answer. The tags run on across it: CAPABILITY
    // is C3 and LOGIN C4. The sign-in reply names no capabilities, so one more question follows as
    // C5.
    server.play({"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED", "S: C1 OK",
                 "C: C2 STARTTLS", "S: C2 OK Begin TLS negotiation now", "TLS", "C: C3 CAPABILITY",
                 "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN", "S: C3 OK", "C: C4 LOGIN ann \"secret\"", "S: C4 OK in",
                 "C: C5 CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: C5 OK", "C: C6 LOGOUT", "S: C6 OK"});
    client.connectAndLogin(s);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST(ImapTlsScript, FailedHandshakeAfterStartTlsGivesTheLibrarysReason) {
    ScriptedImapServer server;
    ConnectionSettings s;
    s.host = QStringLiteral("localhost");
    s.port = server.port();
    s.user = QStringLiteral("ann");
    s.password = QStringLiteral("secret");
    // The part both failures share: the server agrees to STARTTLS, and what comes after it is
    // added for each.
    const Script startTls{"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 STARTTLS",
                          "S: C1 OK done", "C: C2 STARTTLS",   "S: C2 OK Begin TLS negotiation now"};
    // The rule must hold for both modes: once STARTTLS has been accepted, a failed handshake ends
    // the attempt, under Explicit too, without a plain sign-in.
    for (const TlsMode mode : {TlsMode::Explicit, TlsMode::Require}) {
        // The certificate is not trusted (no extra CA): the reason says so.
        ImapClient client({}, testsupport::localTransports());
        client.setTimeouts(3000, 3000);
        s.tls = mode;
        Script script = startTls;
        script.push_back("TLS");
        server.play(script);
        const std::string text = errorOf([&] { client.connectAndLogin(s); });
        // The fixed line differs from the "Error connecting with SSL." of Implicit TLS, so the
        // text tells at which point TLS failed.
        EXPECT_EQ(text.rfind("SSL negotiation failed.\r\n", 0), 0u) << text;
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
        EXPECT_FALSE(client.connected());
        server.finish();   // the server's side of the handshake fails too
    }
    // The server hangs up instead of a handshake: still the fixed text, and a reason below.
    ImapClient client({}, testsupport::localTransports());
    client.setTimeouts(3000, 3000);
    s.tls = TlsMode::Explicit;
    Script script = startTls;
    script.push_back("X");
    server.play(script);
    const std::string text = errorOf([&] { client.connectAndLogin(s); });
    EXPECT_EQ(text.rfind("SSL negotiation failed.\r\n", 0), 0u) << text;
    // The reason for a hang-up is not fixed, so it is enough that one is there.
    EXPECT_GT(text.size(), std::string("SSL negotiation failed.\r\n").size()) << text;
    EXPECT_EQ(server.finish(), "");
}

TEST(SocketErrorText, NumbersAndTexts) {
    // Three errors have a number and a sentence of their own. Any other, like EHOSTUNREACH at the
    // end, keeps its errno value and gets the system's text.
    EXPECT_EQ(imap::socketErrorText(ECONNREFUSED), QStringLiteral("Socket Error # 10061\r\nConnection refused."));
    EXPECT_EQ(imap::socketErrorText(ETIMEDOUT), QStringLiteral("Socket Error # 10060\r\nConnection timed out."));
    EXPECT_EQ(imap::socketErrorText(ECONNRESET), QStringLiteral("Socket Error # 10054\r\nConnection reset by peer."));
    EXPECT_EQ(imap::socketErrorText(EHOSTUNREACH), QStringLiteral("Socket Error # %1\r\n").arg(EHOSTUNREACH) +
                                                       QString::fromLocal8Bit(strerror(EHOSTUNREACH)));
}

}   // namespace

TEST_F(ImapScriptTest, ExamineTellsUidValidityAndUidSearchListsEveryUid) {
    // A UID SEARCH reply longer than the usual line limit and the read buffer.
    std::string many;
    std::vector<quint32> expected;
    // 60000 numbers of six digits, each with a space before it, make a single line of 420000
    // bytes.
    for (quint32 uid = 100000; uid < 160000; ++uid) {
        many += ' ' + std::to_string(uid);
        expected.push_back(uid);
    }
    // "Big" is opened without a UIDVALIDITY line and "Gone" is refused. Both follow a mailbox that
    // had other values, so anything kept from before would show.
    server.play(
        join({signIn(),
              {"C: C2 EXAMINE \"Archive\"", "S: * FLAGS (\\Seen)", "S: * 3 EXISTS",
               "S: * OK [UIDVALIDITY 1700000001] UIDs valid", "S: C2 OK [READ-ONLY] done", "C: C3 UID SEARCH ALL",
               "S: * SEARCH 9 4 12", "S: C3 OK done", "C: C4 SELECT \"Big\"", "S: * 60000 EXISTS",
               "S: C4 OK [READ-WRITE] no UIDVALIDITY said", "C: C5 UID SEARCH ALL", "S: * SEARCH" + many,
               "S: C5 OK done", "C: C6 EXAMINE \"Gone\"", "S: C6 NO [NONEXISTENT] no such mailbox"},
              logout(7)}));
    client.connectAndLogin(plain());
    EXPECT_EQ(client.examine(QStringLiteral("Archive")), 3);
    EXPECT_EQ(client.uidValidity(), 1700000001u);
    EXPECT_EQ(client.uidSearchAll(), (std::vector<quint32>{4, 9, 12}));   // ascending, as numbers go
    EXPECT_EQ(client.select(QStringLiteral("Big")), 60000);
    // The value of Archive must not live on: UIDs compared under the wrong UIDVALIDITY could point
    // at other messages.
    EXPECT_EQ(client.uidValidity(), std::nullopt);
    // The limit of a reply line does not apply here, since the answer to a UID SEARCH grows with
    // the mailbox.
    EXPECT_EQ(client.uidSearchAll(), expected);
    EXPECT_EQ(client.examine(QStringLiteral("Gone")), std::nullopt);
    EXPECT_EQ(client.uidValidity(), std::nullopt);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

// The UIDs asked with the sizes, pipelined behind the open: each message's UID and size by
// number. A server that claims a vast count and answers for a far number gets no table of
// that size: what it did not send is not given, and the answer is not trusted.
TEST_F(ImapScriptTest, UidsWithSizesComeByNumberAndCostNoMoreThanWasSent) {
    server.play(
        join({signIn(),
              {"C: C2 EXAMINE \"INBOX\"", "C: C3 FETCH 1:* (UID RFC822.SIZE)", "S: * 2 EXISTS",
               "S: C2 OK [READ-ONLY] done", "S: * 2 FETCH (UID 9 RFC822.SIZE 2200)",
               "S: * 1 FETCH (UID 4 RFC822.SIZE 1100)", "S: C3 OK done", "C: C4 EXAMINE \"Vast\"",
               "C: C5 FETCH 1:* (UID RFC822.SIZE)", "S: * 100000000 EXISTS", "S: C4 OK [READ-ONLY] done",
               "S: * 100000000 FETCH (UID 7 RFC822.SIZE 10)", "S: * 1 FETCH (UID 1 RFC822.SIZE 10)", "S: C5 OK done"},
              logout(6)}));
    client.connectAndLogin(plain());
    // The open and the FETCH 1:* go out together, so the client asks for the sizes before it knows
    // how many messages there are.
    ASSERT_TRUE(client.requestOpen(QStringLiteral("INBOX"), true));
    client.requestUidsAndSizes();
    EXPECT_EQ(client.finishOpen(), 2);
    const std::optional<std::vector<imap::MessageIdEntry>> sized = client.finishUidsAndSizes();
    ASSERT_TRUE(sized.has_value());
    // The server answers for message 2 first. The list is ordered by message number all the same,
    // so entry 0 is message 1 with UID 4.
    ASSERT_EQ(sized->size(), 2u);
    EXPECT_EQ((*sized)[0].uid, 4u);
    EXPECT_EQ((*sized)[0].size, 1100u);
    EXPECT_EQ((*sized)[1].uid, 9u);
    EXPECT_EQ((*sized)[1].size, 2200u);

    // ru_maxrss is the peak of the whole process and does not fall again, so the difference shows
    // any large block taken in between, even one already freed.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    ASSERT_TRUE(client.requestOpen(QStringLiteral("Vast"), true));
    client.requestUidsAndSizes();
    EXPECT_EQ(client.finishOpen(), 100000000);
    // 100000000 messages are claimed and two answered. The gaps make the list unusable, so nothing
    // is returned, yet the connection stays open for the goodbye.
    EXPECT_EQ(client.finishUidsAndSizes(), std::nullopt);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
#ifndef __SANITIZE_ADDRESS__   // its quarantine keeps freed blocks: RSS says nothing of ours
    // Even at one byte for each claimed message a table would take about 100 MB, well above the 64
    // MB allowed here.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB more at the peak";
#endif
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, FetchFormsAndTheUidThatCameWithTheMessage) {
    const std::string one = "Subject: one\r\n\r\nbody\r\n";
    const std::string two = "Subject: two\r\n\r\nbody\r\n";
    const std::string size1 = std::to_string(one.size());
    const std::string size2 = std::to_string(two.size());
    server.play(join(
        {signIn(),
         {"C: C2 FETCH 1 (UID BODY.PEEK[])", "C: C3 FETCH 2 (UID BODY.PEEK[])",
          "S: * 1 FETCH (UID 41 BODY[] {" + size1 + "}", "B:" + one, "S: )", "S: C2 OK done",
          // The UID after the message, and flags alone in a later response.
          "S: * 2 FETCH (BODY[] {" + size2 + "}", "B:" + two, "S:  UID 42)", "S: * 2 FETCH (FLAGS ())", "S: C3 OK done",
          "C: C4 FETCH 3 (BODY.PEEK[])", "S: * 3 FETCH (BODY[] \"x\")", "S: C4 OK done", "C: C5 FETCH 4 (UID RFC822)",
          "S: * 4 FETCH (UID 44 RFC822 {" + size1 + "}", "B:" + one, "S: )", "S: C5 OK done", "C: C6 FETCH 5 (RFC822)",
          "S: * 5 FETCH (RFC822 {" + size2 + "}", "B:" + two, "S: )", "S: C6 OK done"},
         logout(7)}));
    client.connectAndLogin(plain());
    RecordingSink sinks[5];
    // The two flags give four commands: both set asks UID BODY.PEEK[], the first alone
    // BODY.PEEK[], the second alone UID RFC822, and neither plain RFC822. A form holds for the
    // requests made after it is set.
    client.setFetchForm(true, true);
    client.requestMessage(1, sinks[0]);
    client.requestMessage(2, sinks[1]);
    EXPECT_TRUE(client.finishMessage());
    EXPECT_EQ(client.lastUid(), 41u);
    EXPECT_TRUE(client.finishMessage());
    // The UID stands behind the literal this time, and a response with flags alone follows before
    // the tagged reply; neither may cost the message its UID.
    EXPECT_EQ(client.lastUid(), 42u);
    EXPECT_EQ(sinks[0].bytes.toStdString(), one);
    EXPECT_EQ(sinks[1].bytes.toStdString(), two);
    client.setFetchForm(true, false);
    client.requestMessage(3, sinks[2]);
    EXPECT_TRUE(client.finishMessage());
    // No UID was asked and none came, so the 42 of the message before must be gone.
    EXPECT_EQ(client.lastUid(), std::nullopt);
    // The body came as a quoted string and not as a literal; the sink gets its bytes just the
    // same.
    EXPECT_EQ(sinks[2].bytes.toStdString(), "x");
    client.setFetchForm(false, true);
    client.requestMessage(4, sinks[3]);
    EXPECT_TRUE(client.finishMessage());
    EXPECT_EQ(client.lastUid(), 44u);
    client.setFetchForm(false, false);   // exactly as without the options
    client.requestMessage(5, sinks[4]);
    EXPECT_TRUE(client.finishMessage());
    EXPECT_EQ(sinks[4].bytes.toStdString(), two);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapScriptTest, EightBitNamesGoAsLiterals) {
    // A server that lists a name in raw UTF-8 gets it back as a literal: a quoted string may
    // not hold 8-bit bytes. With LITERAL+ announced the client does not wait for the "+".
    const std::string raw =
        "Gr\xc3\xbc\xc3\x9f"
        "e-raw";
    // The name has nine letters and eleven bytes, since "ü" and "ß" take two each, and the
    // literal's header counts bytes. With LITERAL+ the header reads {11+}, and the name follows at
    // once.
    const struct {
        const char* name;
        const char* capabilities;
        Script select;
    } kCases[] = {
        {"synchronizing",
         "S: * CAPABILITY IMAP4rev1",
         {"C: C3 SELECT {11}", "S: + go on", "C: " + raw, "S: * 4 EXISTS", "S: C3 OK done"}},
        {"LITERAL+",
         "S: * CAPABILITY IMAP4rev1 LITERAL+",
         {"C: C3 SELECT {11+}", "C: " + raw, "S: * 4 EXISTS", "S: C3 OK done"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.play(join({{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", c.capabilities, "S: C1 OK Logged in",
                           "C: C2 LIST \"\" *", "S: * LIST () \"/\" \"" + raw + "\"", "S: C2 OK done"},
                          c.select,
                          logout(4)}));
        client.connectAndLogin(plain());
        const std::optional<QStringList> names = client.listMailboxes();
        ASSERT_TRUE(names);
        ASSERT_EQ(names->size(), 1);
        // The name was decoded for the list and must go back as the same eleven bytes, not in
        // modified UTF-7.
        EXPECT_EQ(client.select(names->front()), 4);
        client.disconnect();
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(ImapScriptTest, RepliesBeyondWhatWasAskedFailTheCommand) {
    const std::string flood = [] {
        std::string lines;
        // One line more than the 1000 that the answer to a LOGIN may hold. Each is a valid alert,
        // so its number alone is the trouble.
        for (int i = 0; i < 1001; ++i)
            lines += "* OK [ALERT] not yet\r\n";
        return lines;
    }();
    // The limit on bytes goes with the command. A mailbox of three messages allows a UID SEARCH
    // 16384 bytes, which the second script passes with one line, while the search in the mailbox
    // of 60000 above may be far longer.
    const struct {
        const char* name;
        Script script;
        std::function<void()> call;
        std::string expected;
    } kCases[] = {
        {"untagged lines before the sign-in",
         {"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "B:" + flood},
         [this] { client.connectAndLogin(plain()); },
         "The server sent more than a command's answer may hold (over 1000 lines or 1048576 bytes); the connection was "
         "closed."},
        {"UID SEARCH longer than the mailbox can need",
         join({signIn(),
               {"C: C2 EXAMINE \"INBOX\"", "S: * 3 EXISTS", "S: C2 OK done", "C: C3 UID SEARCH ALL",
                "S: * SEARCH 1 2 3", "B:" + std::string(16384, '*') + "\r\n"}}),
         [this] {
             // The whole session is one call, because the limit of the search depends on the count
             // that examine() learned.
             client.connectAndLogin(plain());
             client.examine(QStringLiteral("INBOX"));
             client.uidSearchAll();
         },
         "The server sent more than a command's answer may hold (over 1000000 lines or 16384 bytes); the connection "
         "was closed."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.play(c.script);
        EXPECT_EQ(errorOf(c.call), c.expected);
        // The rest of the flood is still on its way and could be taken for answers to later
        // commands, so the connection cannot be kept.
        EXPECT_FALSE(client.connected());
        // Not compared, since the client may hang up while the server is still sending.
        server.finish();
    }
}
