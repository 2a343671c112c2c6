#pragma once
// The settings of the two newer ways into an account: signing in through the browser
// (the choice, the provider overrides, the protected refresh token) and certificates the
// user trusted for one host and port.

#include "app/SettingsIni.h"
#include "auth/OAuthProvider.h"
#include "platform/PasswordProtector.h"

#include <QByteArray>
#include <QLatin1String>
#include <QStringList>

#include <optional>

namespace app {

namespace keys {
inline constexpr QLatin1String SignIn{"SignIn"};
inline constexpr QLatin1String RefreshToken{"RefreshToken"};
inline constexpr QLatin1String RefreshTokenEmail{"RefreshTokenEmail"};
inline constexpr QLatin1String OAuthAuthorizeUrl{"OAuthAuthorizeUrl"};
inline constexpr QLatin1String OAuthTokenUrl{"OAuthTokenUrl"};
inline constexpr QLatin1String OAuthScope{"OAuthScope"};
inline constexpr QLatin1String OAuthClientId{"OAuthClientId"};
inline constexpr QLatin1String OAuthClientSecret{"OAuthClientSecret"};
}   // namespace keys

enum class SignInMethod { Password, Browser };
const QStringList& signInItems();   // "Password", "Browser": the choice's captions and values
QString signInCaption(SignInMethod method);

// What the address starts on (Microsoft: "Browser"), then a stored choice that names an item.
SignInMethod defaultSignIn(const QString& email);
SignInMethod readSignIn(const TSettingsIni& ini, const QString& email);

auth::OAuthOverrides readOAuthOverrides(const TSettingsIni& ini);
auth::OAuthProvider providerFor(const TSettingsIni& ini, const QString& email);

// The refresh token kept for `email`: only a protected value written for that address
// counts; anything else (a plain value, another user's key, another address) is none.
QString readRefreshToken(const TSettingsIni& ini, const QString& email, const platform::PasswordProtector& protector);
// Keeps the token protected while "Save Password" is ticked; otherwise empties both keys.
// Throws as PasswordProtector::protect and WriteString do.
void writeRefreshToken(TSettingsIni& ini, bool savePassword, const QString& email, const QString& refreshToken,
                       const platform::PasswordProtector& protector);

// Trusted certificates, one key per host and port ("TrustedCertificate_localhost_993"),
// valued with the fingerprint as `openssl x509 -fingerprint -sha256` prints it. The host is
// lowered and every character other than a-z, 0-9, "." and "-" percent-encoded, so no
// typed host can reach into the file's syntax.
QString certificatePinKey(const QString& host, quint16 port);
std::optional<QByteArray> readCertificatePin(const TSettingsIni& ini, const QString& host, quint16 port);
void writeCertificatePin(TSettingsIni& ini, const QString& host, quint16 port, const QByteArray& sha256);

}   // namespace app
