#pragma once
// Where an account signs in through the browser: the authorization and token endpoints,
// the IMAP scope and the client registered with that provider. A table knows Google and
// Microsoft; settings keys override each value and serve any other provider.

#include <QString>

namespace auth {

enum class ProviderKind { Other, Google, Microsoft };

struct OAuthProvider {
    ProviderKind kind = ProviderKind::Other;
    QString authorizeUrl;
    QString tokenUrl;
    QString scope;          // space-separated, as the authorization request carries it
    QString clientId;       // ships empty: each user or packager registers one
    QString clientSecret;   // only where the provider asks one of installed apps (Google)
};

// The values of OAuthAuthorizeUrl, OAuthTokenUrl, OAuthScope, OAuthClientId and
// OAuthClientSecret; an empty one keeps the table's value.
struct OAuthOverrides {
    QString authorizeUrl, tokenUrl, scope, clientId, clientSecret;
};

// Google for Gmail addresses, Microsoft for Hotmail, Outlook.com, Live and MSN; else an
// empty row that only the settings can fill.
ProviderKind providerKindForAddress(const QString& address);
OAuthProvider providerForAddress(const QString& address, const OAuthOverrides& overrides = {});

// Microsoft no longer accepts a password over IMAP, so its addresses start on "Browser".
bool browserSignInByDefault(const QString& address);

// Empty when the provider can be used; else one sentence that says what to register and
// where its values go.
QString missingSetupText(const OAuthProvider& provider);

// The authorization request (RFC 6749 4.1.1 with RFC 7636 S256) as the browser opens it.
QString authorizationAddress(const OAuthProvider& provider, const QString& redirectUri, const QByteArray& state,
                             const QByteArray& codeChallenge, const QString& loginHint);

}   // namespace auth
