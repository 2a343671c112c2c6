// The browser sign-in end to end: tokens from the local authorization server, checked by a
// real Dovecot whose oauth2 passdb asks that server about each token.
#include "auth/BrowserSignIn.h"
#include "imap/ImapClient.h"

#include "AuthorizationServerStub.h"
#include "OAuthDovecotSuite.h"
#include "DovecotFixture.h"
#include "platform/Error.h"

#include <gtest/gtest.h>

namespace {

using testsupport::DovecotFixture;

// The server and the stub come from the base class. Each test obtains its own tokens or uses the
// password, so none relies on tokens that another one has expired or revoked.
class SignInDovecotTest : public testsupport::OAuthDovecotSuite<SignInDovecotTest> {
protected:
    // Runs before each test body, since the bodies use s_dovecot without checking it themselves.
    void SetUp() override { QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why); }

    auth::OAuthProvider provider() const {
        auth::OAuthProvider p;
        p.authorizeUrl = s_stub->authorizeUrl();
        p.tokenUrl = s_stub->tokenUrl();
        p.scope = QStringLiteral("imap offline_access");
        p.clientId = QString::fromStdString(s_stub->clientId());
        return p;
    }
    auth::TokenSet signInWithBrowser() {
        auth::BrowserSignInHooks hooks;
        hooks.openBrowser = browser.opener();
        hooks.timeoutMs = 30000;
        // The auth:: prefix is needed: without it the name would find this method instead. With no
        // pump and no cancel hook set, the wait ends by the redirect or after 30 seconds.
        return auth::signInWithBrowser(provider(), s_dovecot->user(), hooks);
    }
    // Implicit TLS has a port of its own, while the other mode connects to the plain port and
    // changes to TLS there. The password stays empty, so a login with these settings can rest only
    // on the token.
    imap::ConnectionSettings settings(const QString& token, imap::TlsMode mode = imap::TlsMode::Implicit) const {
        imap::ConnectionSettings s;
        s.host = s_dovecot->host();
        s.port = mode == imap::TlsMode::Implicit ? s_dovecot->tlsPort() : s_dovecot->port();
        s.user = s_dovecot->user();
        s.accessToken = token;
        s.tls = mode;
        return s;
    }

    testsupport::TestBrowser browser;
};

}   // namespace

TEST_F(SignInDovecotTest, BrowserTokenSignsInRefreshedTokenToo) {
    const auth::TokenSet tokens = signInWithBrowser();
    // One access token serves both ways of connecting, so it must survive more than one login.
    for (const imap::TlsMode mode : {imap::TlsMode::Implicit, imap::TlsMode::Require}) {
        imap::ImapClient client({}, testsupport::localTransports());
        // The test server's certificate is checked against its own authority, which the system
        // does not know.
        client.setExtraCaFile(s_dovecot->caFile());
        client.connectAndLogin(settings(tokens.accessToken, mode));
        ASSERT_TRUE(client.listMailboxes());
        client.disconnect();
    }
    // Kept to compare with at the end. Two logins took place, but only one question is required
    // here, which leaves Dovecot room to reuse an answer.
    const int asked = s_stub->introspections();
    EXPECT_GE(asked, 1);

    // The access token expires; the refreshed one is taken.
    s_stub->expireAccessTokens();
    imap::ImapClient client({}, testsupport::localTransports());
    client.setExtraCaFile(s_dovecot->caFile());
    EXPECT_THROW(client.connectAndLogin(settings(tokens.accessToken)), platform::Error);
    // Tells a login the server turned down from a connection that failed, which the exception type
    // alone does not show.
    EXPECT_TRUE(client.signInRefused());
    const auth::TokenReply renewed = auth::refreshAccessToken(provider(), tokens.refreshToken, {});
    ASSERT_TRUE(renewed.granted);
    // Uses the same client that was just refused, so a refusal must leave it able to connect
    // again.
    client.connectAndLogin(settings(renewed.tokens.accessToken));
    EXPECT_TRUE(client.connected());
    client.disconnect();
    // Shows that Dovecot asked the stub again after the tokens expired and did not rely on earlier
    // answers alone.
    EXPECT_GT(s_stub->introspections(), asked);
}

TEST_F(SignInDovecotTest, RevokedTokenIsRefusedAndCannotBeRefreshed) {
    const auth::TokenSet tokens = signInWithBrowser();
    // Ends the refresh token together with the access token, which the last check of this test
    // depends on.
    s_stub->revokeAll();
    imap::ImapClient client({}, testsupport::localTransports());
    client.setExtraCaFile(s_dovecot->caFile());
    try {
        client.connectAndLogin(settings(tokens.accessToken));
        ADD_FAILURE() << "signed in with a revoked token";
    } catch (const platform::Error& e) {
        // The server's own response code has to reach the text shown to the user.
        EXPECT_TRUE(e.userText.contains(QLatin1String("AUTHENTICATIONFAILED"))) << e.what();
    }
    EXPECT_TRUE(client.signInRefused());
    EXPECT_FALSE(auth::refreshAccessToken(provider(), tokens.refreshToken, {}).granted);
}

TEST_F(SignInDovecotTest, PasswordStillSignsIn) {
    imap::ImapClient client({}, testsupport::localTransports());
    client.setExtraCaFile(s_dovecot->caFile());
    // The empty token makes the login use the password set on the next line.
    auto s = settings(QString());
    s.password = s_dovecot->password();
    client.connectAndLogin(s);
    EXPECT_TRUE(client.connected());
    client.disconnect();
}
