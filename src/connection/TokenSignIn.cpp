/*
 * Signs in with a stored access token, renewing it through the refresh token at most once per
 * call, either before the first attempt or after a refusal. The caller's token set is updated in
 * place.
 */
#include "connection/TokenSignIn.h"

#include "imap/ImapClient.h"
#include "platform/Error.h"

#include <QDateTime>

namespace connection {

namespace {

// False when the refresh token was refused; transport failures throw.
bool refresh(const auth::OAuthProvider& provider, auth::TokenSet& tokens, const auth::TokenWait& wait) {
    // Without a refresh token the result is the same as a refusal, and no request is made.
    if (tokens.refreshToken.isEmpty())
        return false;
    const auth::TokenReply reply = auth::refreshAccessToken(provider, tokens.refreshToken, wait);
    if (!reply.granted)
        return false;
    // Replaced only after a grant, so a refusal leaves the caller's tokens as they were.
    tokens = reply.tokens;
    return true;
}

}   // namespace

TokenSignIn connectWithTokens(imap::ImapClient& client, imap::ConnectionSettings settings,
                              const auth::OAuthProvider& provider, auth::TokenSet& tokens, const auth::TokenWait& wait,
                              const std::function<void(const imap::ConnectionSettings&)>& connect) {
    // Set after a renewal, which bounds the loop to two connection attempts.
    bool fresh = false;
    if (tokens.accessTokenExpired(QDateTime::currentDateTimeUtc())) {
        if (!refresh(provider, tokens, wait))
            return TokenSignIn::SignInAgain;
        fresh = true;
    }
    for (;;) {
        // Copied again on each pass, since a refresh replaces the token.
        settings.accessToken = tokens.accessToken;
        try {
            connect(settings);
            return TokenSignIn::SignedIn;
        } catch (const platform::Error&) {
            if (!client.signInRefused())
                throw;
        }
        // Refused: a token can be revoked or expire early; one renewal, then the browser.
        if (fresh || !refresh(provider, tokens, wait))
            return TokenSignIn::SignInAgain;
        fresh = true;
    }
}

}   // namespace connection
