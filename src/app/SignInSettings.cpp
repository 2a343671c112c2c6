/*
 * Reads and writes the sign-in choice, the OAuth overrides, the refresh token and the certificate
 * pins through the TSettingsIni passed to each call. Nothing is cached here, so every read goes
 * back to the file. A missing key and an emptied one both come back as empty text, which the
 * sign-in, token and pin readers take as nothing stored.
 */
#include "app/SignInSettings.h"

#include "imap/CertificateInfo.h"

namespace app {

const QStringList& signInItems() {
    static const QStringList items{QStringLiteral("Password"), QStringLiteral("Browser")};
    return items;
}

QString signInCaption(SignInMethod method) {
    return signInItems().at(method == SignInMethod::Browser ? 1 : 0);
}

SignInMethod defaultSignIn(const QString& email) {
    return auth::browserSignInByDefault(email) ? SignInMethod::Browser : SignInMethod::Password;
}

// Letter case counts: "Browser" is accepted, while "browser", an empty value or any other text
// falls through to the address's default.
SignInMethod readSignIn(const TSettingsIni& ini, const QString& email) {
    const QString stored = ini.ReadString(keys::SignIn, QString());
    if (stored == signInItems().at(0))
        return SignInMethod::Password;
    if (stored == signInItems().at(1))
        return SignInMethod::Browser;
    return defaultSignIn(email);
}

auth::OAuthOverrides readOAuthOverrides(const TSettingsIni& ini) {
    auth::OAuthOverrides overrides;
    overrides.authorizeUrl = ini.ReadString(keys::OAuthAuthorizeUrl, QString());
    overrides.tokenUrl = ini.ReadString(keys::OAuthTokenUrl, QString());
    overrides.scope = ini.ReadString(keys::OAuthScope, QString());
    overrides.clientId = ini.ReadString(keys::OAuthClientId, QString());
    overrides.clientSecret = ini.ReadString(keys::OAuthClientSecret, QString());
    return overrides;
}

auth::OAuthProvider providerFor(const TSettingsIni& ini, const QString& email) {
    return auth::providerForAddress(email, readOAuthOverrides(ini));
}

QString readRefreshToken(const TSettingsIni& ini, const QString& email, const platform::PasswordProtector& protector) {
    const QString value = ini.ReadString(keys::RefreshToken, QString());
    const QString owner = ini.ReadString(keys::RefreshTokenEmail, QString());
    // An empty address is refused because it would equal a missing owner. Letter case in the
    // address makes no difference.
    if (value.isEmpty() || email.isEmpty() || owner.compare(email, Qt::CaseInsensitive) != 0 ||
        !platform::PasswordProtector::isProtected(value))
        return {};
    return protector.unprotect(value).value_or(QString());
}

void writeRefreshToken(TSettingsIni& ini, bool savePassword, const QString& email, const QString& refreshToken,
                       const platform::PasswordProtector& protector) {
    const bool keep = savePassword && !refreshToken.isEmpty();
    // protect runs before the first write, so if it throws, both keys keep their old content.
    ini.WriteString(keys::RefreshToken, keep ? protector.protect(refreshToken) : QString());
    ini.WriteString(keys::RefreshTokenEmail, keep ? email : QString());
}

QString certificatePinKey(const QString& host, quint16 port) {
    QString key = QStringLiteral("TrustedCertificate_");
    // Works on UTF-8 bytes: host "::1" with port 993 gives "TrustedCertificate_%3A%3A1_993". A raw
    // "=" would end the key's name early when the line is read back. "_" is encoded as well, so
    // the last one always separates the port.
    for (const char c : host.trimmed().toLower().toUtf8()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        key += plain
                   ? QString(QLatin1Char(c))
                   : QStringLiteral("%%1").arg(uint(static_cast<unsigned char>(c)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return key + QLatin1Char('_') + QString::number(port);
}

std::optional<QByteArray> readCertificatePin(const TSettingsIni& ini, const QString& host, quint16 port) {
    const QString value = ini.ReadString(certificatePinKey(host, port), QString());
    return value.isEmpty() ? std::nullopt : imap::parseFingerprint(value);
}

void writeCertificatePin(TSettingsIni& ini, const QString& host, quint16 port, const QByteArray& sha256) {
    ini.WriteString(certificatePinKey(host, port), imap::fingerprintText(sha256));
}

}   // namespace app
