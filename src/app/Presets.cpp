/*
 * Guesses IMAP settings from a mail address by comparing its lowered ending with a few known
 * providers, and otherwise builds a server name from the domain. The hints for app passwords share
 * one text and differ in provider and article.
 */
#include "app/Presets.h"

#include "platform/MakerSite.h"

namespace app {

namespace {

// Changes A to Z only, so the result doesn't depend on locale and other letters stay as typed.
QString lowerAscii(QString text) {
    for (QChar& c : text) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return text;
}

QString appPasswordHint(const QString& provider, const QString& articlePath) {
    return QStringLiteral("Create \"%1 App Password\". More Info: %2")
        .arg(provider, platform::makerAddress(articlePath));
}

}   // namespace

QString gmailHint() {
    return appPasswordHint(QStringLiteral("Google"), QStringLiteral("/blog/how-to-download-emails-from-gmail/"));
}

QString yahooHint() {
    return appPasswordHint(QStringLiteral("Yahoo"), QStringLiteral("/blog/how-to-download-emails-from-yahoo/"));
}

// These suffixes must stay in step with the branches of GuessServerSettings.
bool hasBuiltInPreset(const QString& address) {
    const QString lowered = lowerAscii(address);
    for (const char* suffix : {"gmail.com", "yahoo.com", "hotmail.com"}) {
        if (lowered.endsWith(QLatin1String(suffix)))
            return true;
    }
    return false;
}

AccountGuess GuessServerSettings(const QString& address) {
    AccountGuess guess;
    // Keeps the address as typed; only the comparisons use the lowered copy.
    guess.Username = address;
    const QString lowered = lowerAscii(address);

    // A plain suffix test on the whole address: "ann@notgmail.com" counts as Gmail.
    if (lowered.endsWith(QLatin1String("gmail.com"))) {
        guess.Server = QStringLiteral("imap.gmail.com");
        guess.Hint = gmailHint();
    } else if (lowered.endsWith(QLatin1String("yahoo.com"))) {
        guess.Server = QStringLiteral("imap.mail.yahoo.com");
        guess.Hint = yahooHint();
    } else if (lowered.endsWith(QLatin1String("hotmail.com"))) {
        guess.Server = QStringLiteral("outlook.office365.com");
    } else {
        const qsizetype at = lowered.indexOf(QLatin1Char('@'));
        const QString domain = at < 0 ? lowered : lowered.mid(at + 1);
        if (domain.size() > 2 && domain.contains(QLatin1Char('.')))
            guess.Server = QStringLiteral("imap.") + domain;
    }
    return guess;
}

}   // namespace app
