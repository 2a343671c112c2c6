#pragma once
// The provider's token endpoint (RFC 6749 4.1.3 and 6): the code traded for tokens, and the
// access token renewed with the refresh token. HTTPS with the peer verified; plain HTTP only
// to this machine (a local authorization server).

#include "auth/OAuthProvider.h"
#include "platform/Pump.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace auth {

struct TokenSet {
    QString accessToken;
    QString refreshToken;   // a secret like the password: never shown or logged
    QDateTime expiresAt;    // UTC; invalid when the server named no lifetime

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

// Waits in short slices with `pump` between them. Throws platform::Error (Connect) when the
// endpoint cannot be reached, its address is not allowed, or the reply is not a token reply.
TokenReply exchangeCode(const OAuthProvider& provider, const QString& code, const QString& redirectUri,
                        const QByteArray& codeVerifier, const platform::Pump& pump);
// A reply without a new refresh token keeps the old one (RFC 6749 6).
TokenReply refreshAccessToken(const OAuthProvider& provider, const QString& refreshToken, const platform::Pump& pump);

// True for https, and for http to 127.0.0.1, ::1 or localhost.
bool tokenAddressAllowed(const QString& address);

}   // namespace auth
