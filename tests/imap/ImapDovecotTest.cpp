// The client against a real Dovecot: every TLS mode, trust, names outside ASCII, FETCH.
#include "imap/ImapClient.h"

#include "DovecotFixture.h"
#include "LocalHostLookup.h"
#include "imap/Transport.h"
#include "platform/Error.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using imap::ConnectionSettings;
using imap::ImapClient;
using imap::TlsMode;
using testsupport::DovecotFixture;

// The bytes are chosen to show up recoding: raw UTF-8 in the subject and body, a lone \xff that is
// not valid UTF-8, and a last line holding only a dot. The literal is split before "e" because a
// hex escape takes every hex digit after it, so "\x9fe" would be read as one character.
const QByteArray kMessage = QByteArray(
    "From: ann@example.com\r\nTo: bob@example.com\r\nSubject: Gr\xc3\xbc\xc3\x9f"
    "e\r\n"
    "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n\r\nK\xc3\xa4se, \xff bytes (kept)\r\n.\r\n");

// One server is shared by all tests here, and its contents are fixed before the first: three
// messages in INBOX, one in Entwürfe, none in Archive. The tests assert these counts, so a test
// that adds or removes mail would break others depending on the order they run in.
class ImapDovecotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The raw static pointer takes over ownership here and gives it up in TearDownTestSuite.
        // When start() yields null, s_why is kept so that SetUp can hand it on before each test.
        s_dovecot = DovecotFixture::start(&s_why).release();
        if (!s_dovecot)
            return;
        s_dovecot->createMailbox("Archive");
        // The server's side uses IMAP's modified UTF-7: ü is U+00FC, whose 16 bits padded to 18
        // split into 0, 15 and 48, the Base64 digits A, P and w, set between "&" and "-".
        s_dovecot->createMailbox("Entw&APw-rfe");   // "Entwürfe"
        for (int i = 0; i < 3; ++i)
            s_dovecot->addMessage("INBOX", kMessage);
        s_dovecot->addMessage("Entw&APw-rfe", kMessage);
    }
    static void TearDownTestSuite() {
        delete s_dovecot;
        s_dovecot = nullptr;
    }
    void SetUp() override { QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why); }

    ConnectionSettings settings(TlsMode mode) const {
        ConnectionSettings s;
        s.host = s_dovecot->host();
        // Only implicit TLS has a port of its own. The other three modes start in plain text on
        // the ordinary port, where Explicit and Require then upgrade.
        s.port = mode == TlsMode::Implicit ? s_dovecot->tlsPort() : s_dovecot->port();
        s.user = s_dovecot->user();
        s.password = s_dovecot->password();
        s.tls = mode;
        return s;
    }

    static DovecotFixture* s_dovecot;
    static QString s_why;
};

DovecotFixture* ImapDovecotTest::s_dovecot = nullptr;
QString ImapDovecotTest::s_why;

// Turns a failure into text that can be compared. Success gives "(no error)", so an expected
// failure that never comes shows as a text mismatch. Other exception types pass through and fail
// the test.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::Error& e) {
        return e.userText.toStdString();
    }
    return "(no error)";
}

TEST_F(ImapDovecotTest, SignsInAndListsInEveryTlsMode) {
    for (TlsMode mode : {TlsMode::NoTls, TlsMode::Implicit, TlsMode::Explicit, TlsMode::Require}) {
        SCOPED_TRACE(int(mode));
        ImapClient client({}, testsupport::localTransports());
        client.setTimeouts(10000, 10000);
        client.setExtraCaFile(s_dovecot->caFile());
        client.connectAndLogin(settings(mode));
        ASSERT_TRUE(client.connected());
        const std::optional<QStringList> names = client.listMailboxes();
        // An assertion, not an expectation, because the lines below dereference the optional.
        ASSERT_TRUE(names);
        EXPECT_TRUE(names->contains(QStringLiteral("INBOX")));
        EXPECT_TRUE(names->contains(QStringLiteral("Archive")));
        EXPECT_TRUE(names->contains(QStringLiteral("Entwürfe")));   // non-ASCII name decoded
        EXPECT_EQ(client.select(QStringLiteral("INBOX")), 3);
        EXPECT_EQ(client.select(QStringLiteral("Archive")), 0);
        EXPECT_EQ(client.select(QStringLiteral("Entwürfe")), 1);   // and encoded again
        // A missing mailbox gives nullopt, which keeps it apart from the empty Archive above,
        // whose count is 0.
        EXPECT_EQ(client.select(QStringLiteral("Nowhere")), std::nullopt);
        client.disconnect();
        EXPECT_FALSE(client.connected());
    }
}

TEST_F(ImapDovecotTest, FetchGivesTheStoredBytes) {
    ImapClient client({}, testsupport::localTransports());
    client.connectAndLogin(settings(TlsMode::NoTls));
    // FETCH numbers count within the selected mailbox, which holds one message: 1 is the stored
    // one and 2 is just past the end.
    ASSERT_EQ(client.select(QStringLiteral("Entwürfe")), 1);
    EXPECT_EQ(client.fetchMessage(1), kMessage);
    EXPECT_EQ(client.fetchMessage(2), std::nullopt);   // no such message: refused, not an error
    EXPECT_TRUE(client.connected());
    client.disconnect();
}

TEST_F(ImapDovecotTest, UntrustedCertificateFails) {
    // No extra CA: the generated CA is not among the system's roots.
    ImapClient client({}, testsupport::localTransports());
    // The same client makes all three attempts, so a failed handshake must leave it able to
    // connect again.
    const std::string implicitText = errorOf([&] { client.connectAndLogin(settings(TlsMode::Implicit)); });
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with";
    // otherwise it is npos.
    EXPECT_EQ(implicitText.rfind("Error connecting with SSL.\r\n", 0), 0u) << implicitText;
    EXPECT_NE(implicitText.find("certificate verify failed"), std::string::npos) << implicitText;
    for (const TlsMode mode : {TlsMode::Explicit, TlsMode::Require}) {
        // After an accepted STARTTLS the reason goes below the fixed text, as for implicit TLS.
        const std::string text = errorOf([&] { client.connectAndLogin(settings(mode)); });
        EXPECT_EQ(text.rfind("SSL negotiation failed.\r\n", 0), 0u) << text;
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
        // The certificate it failed on follows, so the user can decide whether to trust it.
        EXPECT_NE(text.find("\r\nThe server's certificate:\r\nSHA-256 fingerprint: "), std::string::npos) << text;
        EXPECT_NE(text.find("\r\nIssuer: CN=Quarvel test CA\r\n"), std::string::npos) << text;
    }
    EXPECT_FALSE(client.connected());
}

TEST_F(ImapDovecotTest, ExplicitTlsOnTheImplicitPortSaysSoInsteadOfTimingOut) {
    // Dovecot's implicit-TLS port waits for our handshake and never greets in plain.
    ImapClient client({}, testsupport::localTransports());
    client.setExtraCaFile(s_dovecot->caFile());
    // The test waits out this whole period, since no greeting ever comes.
    client.setGreetingTimeout(300);   // 10 s in the program
    imap::ConnectionSettings s = settings(TlsMode::Explicit);
    // settings() picked the ordinary port for Explicit; this replaces it with the mismatched one.
    s.port = s_dovecot->tlsPort();
    EXPECT_EQ(errorOf([&] { client.connectAndLogin(s); }),
              "The server sent no greeting. It may be waiting for Implicit TLS on this port: choose \"Implicit TLS\" "
              "(usually port 993).");
    EXPECT_FALSE(client.connected());
}

TEST_F(ImapDovecotTest, CertificateForAnotherNameFails) {
    // A trusted chain for "localhost", reached under another name: the name check alone fails.
    ImapClient client({}, imap::tcpTransports([](const QByteArray&, quint32& address) {
                          address = htonl(INADDR_LOOPBACK);
                          return 0;
                      }));
    client.setExtraCaFile(s_dovecot->caFile());
    ConnectionSettings s = settings(TlsMode::Implicit);
    s.host = QStringLiteral("imap.elsewhere.example");
    const std::string text = errorOf([&] { client.connectAndLogin(s); });
    EXPECT_EQ(text.rfind("Error connecting with SSL.\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    // This sets the case apart from an untrusted chain, which also reports "certificate verify
    // failed".
    EXPECT_NE(text.find("hostname mismatch"), std::string::npos) << text;
    EXPECT_FALSE(client.connected());
}

TEST_F(ImapDovecotTest, SslMethodBoundsTheProtocolVersions) {
    // Each failure text is looked for in addition to the common first line. The TLSv1 row repeats
    // that first line, so it leaves the detailed reason open, while the SSLv2 row pins it.
    const struct {
        imap::SslMethod method;
        const char* failure;   // nullptr: signs in
    } kCases[] = {
        {imap::SslMethod::SSLv23, nullptr},
        {imap::SslMethod::TLSv1_2, nullptr},
        {imap::SslMethod::SSLv2, "no protocols available"},           // the library has no SSL 2.0
        {imap::SslMethod::TLSv1, "Error connecting with SSL.\r\n"},   // the server wants TLS 1.2 or later
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(int(c.method));
        // A new client for each row, so no method or session carries over from the one before.
        ImapClient client({}, testsupport::localTransports());
        client.setExtraCaFile(s_dovecot->caFile());
        ConnectionSettings s = settings(TlsMode::Implicit);
        s.ssl = c.method;
        const std::string text = errorOf([&] { client.connectAndLogin(s); });
        if (!c.failure) {
            EXPECT_EQ(text, "(no error)");
        } else {
            EXPECT_EQ(text.rfind("Error connecting with SSL.\r\n", 0), 0u) << text;
            EXPECT_NE(text.find(c.failure), std::string::npos) << text;
        }
        client.disconnect();
    }
}

TEST_F(ImapDovecotTest, WrongPasswordShowsTheServersText) {
    ImapClient client({}, testsupport::localTransports());
    ConnectionSettings s = settings(TlsMode::NoTls);
    s.password = QStringLiteral("wrong");
    // The whole text is compared: the response code in brackets and the closing line break are
    // kept, while the command's tag and the NO are not shown.
    EXPECT_EQ(errorOf([&] { client.connectAndLogin(s); }), "[AUTHENTICATIONFAILED] Authentication failed.\r\n");
    EXPECT_FALSE(client.connected());
}

}   // namespace
