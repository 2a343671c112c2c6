/*
 * Turns a mail address into its provider's sign-in data and builds the authorization address the
 * browser opens. The address's domain picks the provider kind, the kind picks a row of constants,
 * and the settings are laid over that row last, so a setting wins over the table. The finished
 * value then goes to missingSetupText, which tells whether it is complete, and to
 * authorizationAddress, which writes it out without checking for empty fields. The results depend
 * on the arguments alone.
 */
#include "auth/OAuthProvider.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace auth {
namespace {

// Changes A to Z and nothing else. Full Unicode lowercasing would also fold look-alikes, such as
// the Kelvin sign to a plain k, and let a foreign domain match a brand.
QString lowerAscii(QString text) {
    for (QChar& c : text)
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    return text;
}

// A setting of blanks counts as unset, so it cannot clear a table value; any other loses its outer
// spaces.
void override(QString& value, const QString& setting) {
    if (!setting.trimmed().isEmpty())
        value = setting.trimmed();
}

}   // namespace

ProviderKind providerKindForAddress(const QString& address) {
    const QString lowered = lowerAscii(address.trimmed());
    // The last "@" counts, because a quoted local part may hold one too: "a@b"@gmail.com belongs
    // to gmail.com.
    const qsizetype at = lowered.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return ProviderKind::Other;
    const QString domain = lowered.mid(at + 1);
    if (domain == QLatin1String("gmail.com") || domain == QLatin1String("googlemail.com"))
        return ProviderKind::Google;
    // Microsoft's consumer domains come in country variants (hotmail.co.uk, live.com.au):
    // the brand, then only short top-level labels, so outlook.example.com is someone else.
    const QStringList labels = domain.split(QLatin1Char('.'));
    // hotmail.co.uk has three labels, and "co" and "uk" fit in three characters, so it passes; in
    // outlook.example.com "example" is too long. The lower bound of two matters: all_of is true
    // for an empty range, so a bare "live" would pass.
    const bool countryVariant =
        labels.size() >= 2 && labels.size() <= 3 &&
        std::all_of(labels.begin() + 1, labels.end(), [](const QString& l) { return !l.isEmpty() && l.size() <= 3; });
    // split() returns at least one label even for an empty domain, as in "user@", so front() is
    // valid.
    const QString& brand = labels.front();
    if (domain == QLatin1String("msn.com") ||
        (countryVariant &&
         (brand == QLatin1String("hotmail") || brand == QLatin1String("outlook") || brand == QLatin1String("live"))))
        return ProviderKind::Microsoft;
    return ProviderKind::Other;
}

OAuthProvider providerForAddress(const QString& address, const OAuthOverrides& overrides) {
    OAuthProvider provider;
    provider.kind = providerKindForAddress(address);
    switch (provider.kind) {
        case ProviderKind::Google:
            provider.authorizeUrl = QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth");
            provider.tokenUrl = QStringLiteral("https://oauth2.googleapis.com/token");
            provider.scope = QStringLiteral("https://mail.google.com/");
            break;
        case ProviderKind::Microsoft:
            // "common" serves personal and work accounts; offline_access brings the refresh token.
            provider.authorizeUrl = QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
            provider.tokenUrl = QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/token");
            provider.scope = QStringLiteral("https://outlook.office.com/IMAP.AccessAsUser.All offline_access");
            break;
        case ProviderKind::Other:
            break;
    }
    // Has to follow the switch, whose assignments would otherwise replace the settings. The kind
    // stays the one from the address even when every endpoint is overridden. No case sets a client
    // id or secret, so both come from the settings alone.
    override(provider.authorizeUrl, overrides.authorizeUrl);
    override(provider.tokenUrl, overrides.tokenUrl);
    override(provider.scope, overrides.scope);
    override(provider.clientId, overrides.clientId);
    override(provider.clientSecret, overrides.clientSecret);
    return provider;
}

bool browserSignInByDefault(const QString& address) {
    return providerKindForAddress(address) == ProviderKind::Microsoft;
}

QString missingSetupText(const OAuthProvider& provider) {
    // A missing client secret does not count: formBody leaves it out of the token request.
    const bool endpoints =
        !provider.authorizeUrl.isEmpty() && !provider.tokenUrl.isEmpty() && !provider.scope.isEmpty();
    if (endpoints && !provider.clientId.isEmpty())
        return {};
    // In a value from providerForAddress, Google and Microsoft have their endpoints already, so
    // only the client id can be missing here and their texts ask for no URLs.
    switch (provider.kind) {
        case ProviderKind::Google:
            return QStringLiteral(
                "Signing in through the browser needs a client id: create an OAuth client of type \"Desktop app\" in "
                "the Google Cloud Console (APIs & Services, Credentials) and put its client id and secret into "
                "settings.ini as OAuthClientId and OAuthClientSecret.");
        case ProviderKind::Microsoft:
            return QStringLiteral(
                "Signing in through the browser needs a client id: register an application in the Microsoft Entra "
                "admin "
                "center (App registrations, platform \"Mobile and desktop applications\", redirect URI "
                "http://127.0.0.1) and put its Application (client) ID into settings.ini as OAuthClientId.");
        case ProviderKind::Other:
            break;
    }
    return QStringLiteral(
        "Signing in through the browser needs your provider's details: register this program with its "
        "authorization server and put OAuthAuthorizeUrl, OAuthTokenUrl, OAuthScope and OAuthClientId into "
        "settings.ini.");
}

QString authorizationAddress(const OAuthProvider& provider, const QString& redirectUri, const QByteArray& state,
                             const QByteArray& codeChallenge, const QString& loginHint) {
    // Every value fully percent-encoded: a scope URL or a "+" in a hint reaches the server as
    // written. An address that already carries a query keeps it.
    QByteArray query;
    auto add = [&](const char* name, const QString& value) {
        query += (query.isEmpty() ? "" : "&") + QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
    };
    add("response_type", QStringLiteral("code"));
    add("client_id", provider.clientId);
    add("redirect_uri", redirectUri);
    add("scope", provider.scope);
    add("state", QString::fromLatin1(state));
    // Only the hash travels through the browser. exchangeCode later sends the verifier itself, and
    // the server hashes that to compare.
    add("code_challenge", QString::fromLatin1(codeChallenge));
    add("code_challenge_method", QStringLiteral("S256"));
    if (!loginHint.isEmpty())
        add("login_hint", loginHint);
    const QChar separator = provider.authorizeUrl.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
    return provider.authorizeUrl + separator + QString::fromLatin1(query);
}

}   // namespace auth
