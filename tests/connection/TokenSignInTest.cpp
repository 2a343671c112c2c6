// Signing in with stored tokens against Dovecot's oauth2 passdb: a refused access token is
// renewed once, a refused grant asks for the browser, other failures pass through.
#include "connection/TokenSignIn.h"

#include "AuthorizationServerStub.h"
#include "OAuthDovecotSuite.h"
#include "DovecotFixture.h"
#include "auth/BrowserSignIn.h"
#include "imap/ImapClient.h"
#include "platform/Error.h"

#include <gtest/gtest.h>

namespace {

using testsupport::DovecotFixture;

class TokenSignInTest : public testsupport::OAuthDovecotSuite<TokenSignInTest> {
protected:
    void SetUp() override {
        QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why);
        provider.authorizeUrl = s_stub->authorizeUrl();
        provider.tokenUrl = s_stub->tokenUrl();
        provider.scope = QStringLiteral("imap offline_access");
        provider.clientId = QString::fromStdString(s_stub->clientId());
        auth::BrowserSignInHooks hooks;
        hooks.openBrowser = browser.opener();
        tokens = auth::signInWithBrowser(provider, QString(), hooks);
        // Lets the client accept the test server's certificate, so a refusal comes from the
        // sign-in and not from TLS.
        client.setExtraCaFile(s_dovecot->caFile());
        settings.host = s_dovecot->host();
        settings.port = s_dovecot->tlsPort();
        settings.user = s_dovecot->user();
    }
    // The attempt is counted before connecting, so one that throws is included. A renewal replaces
    // the contents of the tokens member.
    connection::TokenSignIn signIn() {
        return connection::connectWithTokens(client, settings, provider, tokens, {},
                                             [this](const imap::ConnectionSettings& s) {
                                                 ++attempts;
                                                 client.connectAndLogin(s);
                                             });
    }

    testsupport::TestBrowser browser;
    auth::OAuthProvider provider;
    auth::TokenSet tokens;
    imap::ImapClient client{{}, testsupport::localTransports()};
    imap::ConnectionSettings settings;
    int attempts = 0;
};

}   // namespace

TEST_F(TokenSignInTest, ARefusedAccessTokenIsRenewedOnce) {
    const QString first = tokens.accessToken;
    const int refreshes = s_stub->refreshesGranted();
    s_stub->expireAccessTokens();   // still valid by its lifetime, but the server says no
    EXPECT_EQ(signIn(), connection::TokenSignIn::SignedIn);
    EXPECT_TRUE(client.connected());
    // One attempt with the refused token and one with the renewed token.
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(s_stub->refreshesGranted(), refreshes + 1);
    EXPECT_NE(tokens.accessToken, first);
    client.disconnect();
}

TEST_F(TokenSignInTest, AnExpiredAccessTokenIsRenewedBeforeConnecting) {
    // One second in the past is enough to count as expired. The renewal then comes first, so a
    // single attempt succeeds.
    tokens.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
    EXPECT_EQ(signIn(), connection::TokenSignIn::SignedIn);
    EXPECT_EQ(attempts, 1);
    client.disconnect();
}

TEST_F(TokenSignInTest, ARevokedGrantAsksForTheBrowser) {
    s_stub->revokeAll();
    EXPECT_EQ(signIn(), connection::TokenSignIn::SignInAgain);
    EXPECT_FALSE(client.connected());
}

TEST_F(TokenSignInTest, OtherFailuresPassThrough) {
    // An empty host fails for a reason unrelated to tokens, so the error must reach the caller
    // without a second attempt.
    settings.host.clear();
    EXPECT_THROW(signIn(), platform::Error);
    EXPECT_EQ(attempts, 1);
}
