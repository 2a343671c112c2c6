/*
 * Runs the browser sign-in against a local stub authorization server, with a test browser in place
 * of the user's. The opener receives the authorization address, the redirect brings a code back to
 * a loopback port, and the code is exchanged for tokens. Two tests drive the receiver directly, to
 * send a wrong verifier or stray redirects. A failed sign-in arrives as platform::Error, while a
 * token request the server refuses comes back as a reply with granted false.
 */
#include "auth/BrowserSignIn.h"
#include "auth/LoopbackReceiver.h"
#include "auth/Pkce.h"

#include "AuthorizationServerStub.h"
#include "platform/Error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace {

// Server and browser are new for each test, so refusals, issued tokens and visited addresses are
// counted from zero.
class BrowserSignInTest : public ::testing::Test {
protected:
    testsupport::AuthorizationServerStub stub;
    testsupport::TestBrowser browser;

    // Returned by value, so a test can spoil one field of its copy, as Failures does, and the next
    // call still gives a complete provider.
    auth::OAuthProvider provider() const {
        auth::OAuthProvider p;
        p.authorizeUrl = stub.authorizeUrl();
        p.tokenUrl = stub.tokenUrl();
        p.scope = QStringLiteral("imap offline_access");
        p.clientId = QString::fromStdString(stub.clientId());
        return p;
    }
    // The cancelled hook is left empty, so sign-ins with these hooks end by a result, an error or
    // the 30 second limit. Tests that cancel add their own.
    auth::BrowserSignInHooks hooks() {
        auth::BrowserSignInHooks h;
        h.openBrowser = browser.opener();
        h.pump = [this] { ++pumps; };
        h.timeoutMs = 30000;
        return h;
    }
    // Gives the user text of the error. A sign-in that wrongly succeeds yields "(no error)", which
    // matches none of the expected texts, so the caller's comparison fails.
    QString failureOf(const auth::OAuthProvider& p, const auth::BrowserSignInHooks& h) {
        try {
            auth::signInWithBrowser(p, QStringLiteral("quarvel@example.com"), h);
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.kind, platform::ErrorKind::Connect);
            return e.userText;
        }
        return QStringLiteral("(no error)");
    }
    // Counts over the whole test and is not reset between sign-ins, so in Failures the earlier
    // attempts may already have added to it when the cancelling one looks for 2.
    int pumps = 0;
};

}   // namespace

TEST_F(BrowserSignInTest, CodeWithPkceBecomesTokens) {
    const auth::TokenSet tokens = auth::signInWithBrowser(provider(), QStringLiteral("quarvel@example.com"), hooks());
    EXPECT_FALSE(tokens.accessToken.isEmpty());
    EXPECT_FALSE(tokens.refreshToken.isEmpty());
    EXPECT_TRUE(tokens.expiresAt.isValid());
    EXPECT_EQ(stub.refusals(), std::vector<std::string>{});
    EXPECT_EQ(stub.tokensIssued(), 1);
    // An assertion that stops the test, because the next line reads the first element.
    ASSERT_EQ(browser.visited().size(), 1u);
    // The at sign must arrive percent-encoded, as %40.
    EXPECT_NE(browser.visited()[0].find("login_hint=quarvel%40example.com"), std::string::npos);
    EXPECT_GT(pumps, 0);   // the wait for the browser let the caller's events run
}

TEST_F(BrowserSignInTest, RefreshRenewsTheAccessTokenUntilRevoked) {
    const auth::TokenSet first = auth::signInWithBrowser(provider(), QString(), hooks());
    // The empty wait means that this request has neither an event pump nor a way to cancel.
    const auth::TokenReply renewed = auth::refreshAccessToken(provider(), first.refreshToken, {});
    ASSERT_TRUE(renewed.granted);
    EXPECT_NE(renewed.tokens.accessToken, first.accessToken);
    EXPECT_EQ(renewed.tokens.refreshToken, first.refreshToken);   // the reply named none: kept
    EXPECT_EQ(stub.refreshesGranted(), 1);

    stub.revokeAll();
    // Offers the same refresh token that was granted a moment ago, so only the revocation can
    // explain the refusal.
    const auth::TokenReply refused = auth::refreshAccessToken(provider(), first.refreshToken, {});
    EXPECT_FALSE(refused.granted);
    EXPECT_EQ(refused.refusal.toStdString(), "invalid_grant: refresh token revoked");
}

TEST_F(BrowserSignInTest, TheStubChecksTheVerifier) {
    // A code obtained with one verifier's challenge cannot be redeemed with another verifier.
    auth::LoopbackReceiver receiver;
    const QByteArray state = auth::makeState();
    // The verifier behind this challenge is thrown away, and the exchange below makes a new one.
    // Client, redirect address and state all match, which leaves the verifier as the only reason
    // to refuse.
    browser.opener()(auth::authorizationAddress(provider(), receiver.redirectUri(), state,
                                                auth::codeChallengeS256(auth::makeCodeVerifier()), QString()));
    const QString code = receiver.waitForCode(state, {}, {}, 30000);
    const auto reply = auth::exchangeCode(provider(), code, receiver.redirectUri(), auth::makeCodeVerifier(), {});
    EXPECT_FALSE(reply.granted);
    EXPECT_EQ(stub.refusals(), std::vector<std::string>{"code_verifier does not match"});
}

TEST_F(BrowserSignInTest, StrayRequestsOnTheRedirectPortAreIgnored) {
    auth::LoopbackReceiver receiver;
    // The parts are appended straight to this address, which relies on it ending in a slash.
    const QString base = receiver.redirectUri();
    auto open = browser.opener();
    open(base + QStringLiteral("favicon.ico"));
    // Comes before the genuine redirect, so a receiver that took the first code it saw would
    // return "forged".
    open(base + QStringLiteral("?code=forged&state=other"));
    open(base + QStringLiteral("?code=right&state=ours"));
    EXPECT_EQ(receiver.waitForCode("ours", {}, {}, 30000), QStringLiteral("right"));
}

TEST_F(BrowserSignInTest, Failures) {
    // Affects one authorization only; the later cases fail for reasons of their own.
    stub.denyNextAuthorization();
    EXPECT_EQ(failureOf(provider(), hooks()).toStdString(),
              "The sign-in was refused: access_denied: The user declined.");

    auto noClient = provider();
    noClient.clientId.clear();
    EXPECT_TRUE(failureOf(noClient, hooks()).contains(QLatin1String("OAuthClientId")));

    auto plainRemote = provider();
    plainRemote.tokenUrl = QStringLiteral("http://login.example.com/token");
    EXPECT_EQ(failureOf(plainRemote, hooks()).toStdString(),
              "The token address must use https: http://login.example.com/token");
    EXPECT_EQ(browser.visited().size(), 1u);   // only the refused attempt reached the browser

    auto cancelling = hooks();
    // Reports a browser as opened, yet no redirect will follow, so the wait can end early only
    // through cancelled.
    cancelling.openBrowser = [](const QString&) { return true; };   // the user never signs in
    cancelling.cancelled = [this] { return pumps >= 2; };
    EXPECT_EQ(failureOf(provider(), cancelling).toStdString(), "The sign-in in the browser was cancelled.");

    auto noBrowser = hooks();
    noBrowser.openBrowser = [](const QString&) { return false; };
    EXPECT_EQ(failureOf(provider(), noBrowser).toStdString(), "No web browser could be opened for the sign-in.");
}

TEST_F(BrowserSignInTest, CancelEndsAStalledTokenRequest) {
    // Atomic because the stub's callback sets it while the waiting request polls it, possibly from
    // another thread.
    std::atomic<bool> arrived{false};
    stub.stallTokenRequests([&] { arrived = true; });   // Cancel is pressed once it waits
    const auth::TokenWait wait([this] { ++pumps; }, [&] { return arrived.load(); });
    const struct {
        const char* name;
        std::function<void()> request;
    } kCases[] = {
        {"the code exchanged after the browser",
         [&] {
             auth::BrowserSignInHooks h = hooks();
             // Stays false until the token request has reached the stub, so the browser step
             // completes first. That is why the expected text is the general one and not "The
             // sign-in in the browser was cancelled."
             h.cancelled = wait.cancelled;
             auth::signInWithBrowser(provider(), QString(), h);
         }},
        {"a refresh", [&] { auth::refreshAccessToken(provider(), QStringLiteral("refresh-1"), wait); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Left true from the first case, it would cancel the refresh before its request arrived,
        // and the check after it would pass without proving anything.
        arrived = false;
        try {
            c.request();
            ADD_FAILURE() << "no error";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.userText, QStringLiteral("The sign-in was cancelled."));
        }
        EXPECT_TRUE(arrived);
    }
}
