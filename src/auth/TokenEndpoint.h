#pragma once
// The provider's token endpoint (RFC 6749 4.1.3 and 6): the code traded for tokens, and the
// access token renewed with the refresh token. HTTPS with the peer verified; plain HTTP only
// to this machine (a local authorization server).

#include "auth/OAuthProvider.h"
#include "platform/Pump.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace auth {

struct TokenSet {
    QString accessToken;
    QString refreshToken;   // a secret like the password: never shown or logged
    QDateTime expiresAt;    // UTC; invalid when the server named no lifetime
    // The "email" claim of the ID token that came with the grant (OpenID Connect); empty
    // when the token names none. hasIdToken: the provider sent one.
    QString idTokenEmail;
    bool hasIdToken = false;

    // True when the access token is missing or ends within `marginSecs` of `now`.
    bool accessTokenExpired(const QDateTime& now, int marginSecs = 60) const;
};

struct TokenReply {
    bool granted = false;
    TokenSet tokens;
    QString refusal;   // the server's "error" and its description, when not granted
};

// A reply of the endpoint: 200 with an access token grants; 400 or 401 with an "error"
// member refuses (an expired or revoked grant). Anything else throws platform::Error
// (Connect) naming the status.
TokenReply readTokenReply(long httpStatus, const QByteArray& body, const QDateTime& now);

// How a token request waits: in slices of at most 250 ms, calling `pump` between them (it
// may throw to end the wait, as the CLI's does on a signal) and then `cancelled` (true:
// Cancel or the window closing ends the wait with "The sign-in was cancelled.").
struct TokenWait {
    TokenWait() = default;
    // Any pump (a function, a lambda) is a wait that only pumps.
    template <typename P, typename = std::enable_if_t<std::is_constructible_v<platform::Pump, P>>>
    TokenWait(P&& pump, std::function<bool()> cancelled = {})   // NOLINT(google-explicit-constructor)
        : pump(std::forward<P>(pump)), cancelled(std::move(cancelled)) {}
    platform::Pump pump;
    std::function<bool()> cancelled;
};

// Throws platform::Error (Connect) when the endpoint cannot be reached, its address is not
// allowed, the reply is not a token reply, or the wait was cancelled.
TokenReply exchangeCode(const OAuthProvider& provider, const QString& code, const QString& redirectUri,
                        const QByteArray& codeVerifier, const TokenWait& wait);
// A reply without a new refresh token keeps the old one (RFC 6749 6).
TokenReply refreshAccessToken(const OAuthProvider& provider, const QString& refreshToken, const TokenWait& wait);

// The "email" claim of a JWT's payload (empty when it has none); nullopt when the token is
// not three base64url parts with a JSON object in the middle. The signature is not checked.
std::optional<QString> idTokenEmail(const QByteArray& idToken);

// True for https, and for http to 127.0.0.1, ::1 or localhost.
bool tokenAddressAllowed(const QString& address);

}   // namespace auth
