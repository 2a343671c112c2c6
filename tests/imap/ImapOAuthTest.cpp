// Signing in with an OAuth2 access token on the wire: mechanism choice, SASL-IR, refusals.
#include "imap/ImapClient.h"

#include "ScriptedImapServer.h"
#include "platform/Error.h"

#include <gtest/gtest.h>

namespace {

using Script = std::vector<std::string>;

// "user=ann@example.com" ^A "auth=Bearer tok-1" ^A ^A
const std::string kXoauth2 = "dXNlcj1hbm5AZXhhbXBsZS5jb20BYXV0aD1CZWFyZXIgdG9rLTEBAQ==";

// Each test plays a script in which "S: " lines come from the server and "C: " lines are what the
// client must send, then expects finish() to return an empty string. Command tags count up from C1
// on each connection, so an extra or missing command shifts every tag after it.
class ImapOAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.setTimeouts(3000, 3000);
        client.setExtraCaFile(server.certificateFile());
    }
    // The password is filled in beside the token on purpose: no script here has a step that would
    // accept it.
    imap::ConnectionSettings withToken() const {
        imap::ConnectionSettings s;
        s.host = QStringLiteral("127.0.0.1");
        s.port = server.port();
        s.user = QStringLiteral("ann@example.com");
        s.password = QStringLiteral("never sent");
        s.accessToken = QStringLiteral("tok-1");
        s.tls = imap::TlsMode::Implicit;
        return s;
    }
    // Built at run time because the response contains the server's port, unlike kXoauth2, which
    // holds only user and token. The host must match withToken(). "auth" starts a new literal
    // because "\x01a" would be read as a single character.
    std::string oauthBearer() const {
        return QByteArray("n,a=ann@example.com,\x01host=127.0.0.1\x01port=" + QByteArray::number(server.port()) +
                          "\x01"
                          "auth=Bearer tok-1\x01\x01")
            .toBase64()
            .toStdString();
    }
    // A refused token and a lost connection both arrive as ErrorKind::Connect, so the kind cannot
    // tell them apart; the tests ask signInRefused() for that.
    std::string refusal() {
        try {
            client.connectAndLogin(withToken());
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.kind, platform::ErrorKind::Connect);
            return e.userText.toStdString();
        }
        return "(no error)";
    }
    // Members are built in this order and destroyed in reverse, so the server outlives the client
    // that talks to it.
    testsupport::ScriptedImapServer server{testsupport::ScriptedImapServer::Tls::Implicit};
    imap::ImapClient client;
};

// Fits only where two commands came before: CAPABILITY as C1 and AUTHENTICATE as C2.
const Script kLogout = {"C: C3 LOGOUT", "S: * BYE bye", "S: C3 OK done"};

Script join(Script a, const Script& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}   // namespace

TEST_F(ImapOAuthTest, Xoauth2RidesOnTheCommandWithSaslIr) {
    // The OK to the sign-in already lists the capabilities, so the client does not ask again and
    // LOGOUT is C3.
    server.play({"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2",
                 "S: C1 OK done", "C: C2 AUTHENTICATE XOAUTH2 " + kXoauth2,
                 "S: C2 OK [CAPABILITY IMAP4rev1 IDLE] Logged in", "C: C3 LOGOUT", "S: * BYE bye", "S: C3 OK done"});
    client.connectAndLogin(withToken());
    EXPECT_TRUE(client.connected());
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapOAuthTest, OauthBearerWhenAnnouncedAfterTheContinuation) {
    // OAUTHBEARER wins although XOAUTH2 is listed first. Without SASL-IR the response waits for
    // the server's "+". The final OK carries no capabilities, so the client asks for them as C3
    // and LOGOUT becomes C4.
    server.play({"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER",
                 "S: C1 OK done", "C: C2 AUTHENTICATE OAUTHBEARER", "S: + ", "C: " + oauthBearer(),
                 "S: C2 OK Logged in", "C: C3 CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: C3 OK done", "C: C4 LOGOUT",
                 "S: * BYE bye", "S: C4 OK done"});
    client.connectAndLogin(withToken());
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapOAuthTest, RefusedTokensAnswerTheErrorChallengeAndFail) {
    const struct {
        const char* name;
        const char* capabilities;
        std::string command, acknowledgement;
    } kCases[] = {
        // RFC 7628 3.2.3: the client answers the error challenge with a lone ^A.
        {"OAUTHBEARER", "S: * CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER", "", "C: AQ=="},
        // Google's XOAUTH2: an empty response.
        {"XOAUTH2", "S: * CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2", "C: C2 AUTHENTICATE XOAUTH2 " + kXoauth2, "C: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // An empty command marks the row whose text depends on the server's port.
        const std::string command = c.command.empty() ? "C: C2 AUTHENTICATE OAUTHBEARER " + oauthBearer() : c.command;
        // The refusal takes two steps: the error challenge comes as a continuation, and the tagged
        // NO follows only after the client has answered it. The client then logs out by itself,
        // with no disconnect() from the test.
        server.play(join({"S: * OK ready", "C: C1 CAPABILITY", c.capabilities, "S: C1 OK done", command,
                          "S: + eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=", c.acknowledgement,
                          "S: C2 NO [AUTHENTICATIONFAILED] Authentication failed."},
                         kLogout));
        EXPECT_EQ(refusal(), "[AUTHENTICATIONFAILED] Authentication failed.\r\n");
        EXPECT_TRUE(client.signInRefused());
        EXPECT_FALSE(client.connected());
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(ImapOAuthTest, AConnectionFailureIsNoRefusal) {
    // The script breaks off before CAPABILITY is answered, so no token has been sent.
    server.play({"S: * OK ready", "C: C1 CAPABILITY", "X"});
    EXPECT_NE(refusal(), "(no error)");
    EXPECT_FALSE(client.signInRefused());
    server.finish();
}

TEST_F(ImapOAuthTest, NoTokenLeavesWithoutTls) {
    // Explicit TLS acts as Require TLS for a token: without STARTTLS nothing is signed in.
    testsupport::ScriptedImapServer plain;
    imap::ConnectionSettings s = withToken();
    // withToken() points at the fixture's implicit TLS server, so both port and mode have to be
    // replaced.
    s.port = plain.port();
    s.tls = imap::TlsMode::Explicit;
    // STARTTLS is absent from the list, and the next command must be LOGOUT; an AUTHENTICATE here
    // would depart from the script.
    plain.play({"S: * OK ready", "C: C1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR", "S: C1 OK done",
                "C: C2 LOGOUT", "S: * BYE bye", "S: C2 OK done"});
    imap::ImapClient explicitClient;
    try {
        explicitClient.connectAndLogin(s);
        ADD_FAILURE() << "signed in without TLS";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("SSL is not available on this server.\r\nA sign-in token is never sent "
                                             "without TLS."));
    }
    // The client itself declined, so this does not count as the server refusing the token.
    EXPECT_FALSE(explicitClient.signInRefused());
    EXPECT_EQ(plain.finish(), "");
    // No TLS at all: refused before any connection is made.
    s.tls = imap::TlsMode::NoTls;
    try {
        explicitClient.connectAndLogin(s);
        ADD_FAILURE() << "signed in without TLS";
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.userText.startsWith(QLatin1String("A sign-in token is never sent without TLS")))
            << e.userText.toStdString();
    }
    // The port is still that of the plain server, so an attempted connection would be waiting
    // there.
    EXPECT_FALSE(plain.hasPendingConnection());
}
