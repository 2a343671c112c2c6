/*
 * Builds the account the program starts with by laying stored settings over a set of starting
 * values. A stored e-mail address first brings in the guessed server settings, then manual values
 * replace parts of the guess, and the remaining keys follow. Later steps overwrite earlier ones,
 * so their order decides which source wins. Choices are stored as captions and accepted only when
 * they match an item of the matching list.
 */
#include "app/StoredAccount.h"

#include "download/MessageFileNaming.h"
#include "platform/KnownFolders.h"

#include <algorithm>

namespace app {

namespace {

std::optional<int> exactItem(const QStringList& items, const QString& text) {
    // Letter case matters: "implicit tls" selects nothing.
    const qsizetype index = items.indexOf(text);
    return index < 0 ? std::nullopt : std::optional<int>(int(index));
}

template <typename Row, std::size_t N>
QStringList captionsOf(const Row (&rows)[N]) {
    QStringList captions;
    for (const Row& row : rows)
        captions << row.caption;
    return captions;
}

}   // namespace

// Only the exact opposite of the default changes the result. With byDefault true, a missing key,
// "on" or even "off" in small letters gives true, and just "OFF" gives false.
bool readFlag(const TSettingsIni& ini, const SettingsFlag& flag) {
    const QString value = ini.ReadString(flag.key, QString());
    return flag.byDefault ? value != QLatin1String("OFF") : value == QLatin1String("ON");
}

void writeFlag(TSettingsIni& ini, const SettingsFlag& flag, bool on) {
    ini.WriteString(flag.key, on ? QStringLiteral("ON") : QStringLiteral("OFF"));
}

int clampRange(int number) {
    return std::clamp(number, kRangeMin, kRangeMax);
}

// Items keep the order of kTlsChoices, so an index into that table, such as
// AccountGuess::TlsIndex, also fits this list. The list is built once, and the returned reference
// stays valid.
const QStringList& tlsItems() {
    static const QStringList items = captionsOf(kTlsChoices);
    return items;
}

const QStringList& sslItems() {
    static const QStringList items = captionsOf(kSslChoices);
    return items;
}

const QStringList& filenameStyles() {
    static const QStringList items = captionsOf(download::kStyleChoices);
    return items;
}

// Fields left unset mean "keep what the account has". That covers missing keys, a port that is not
// a number (read as 0) and a caption that matches no item.
ManualValues readManualValues(const TSettingsIni& ini) {
    ManualValues values;
    if (const QString server = ini.ReadString(keys::Server, QString()); !server.isEmpty())
        values.Server = server;
    if (const int port = ini.ReadInteger(keys::ServerPort, 0); port != 0)
        values.Port = port;   // 0 is what an emptied port field wrote: no stored port
    if (const QString tls = ini.ReadString(keys::Tls, QString()); !tls.isEmpty())
        values.TlsIndex = exactItem(tlsItems(), tls);
    if (const QString ssl = ini.ReadString(keys::Ssl, QString()); !ssl.isEmpty())
        values.SslIndex = exactItem(sslItems(), ssl);
    return values;
}

// Present is set only for a password that can be used. A protected value that cannot be
// unprotected, or that holds an empty password, leaves it unset, just as an empty key does.
StoredPassword readStoredPassword(const TSettingsIni& ini, const platform::PasswordProtector& protector) {
    StoredPassword stored;
    const QString value = ini.ReadString(keys::Password, QString());
    if (value.isEmpty())
        return stored;
    if (!platform::PasswordProtector::isProtected(value)) {
        stored.Password = value;   // as older files hold it
        stored.Present = stored.Plain = true;
    } else if (const auto password = protector.unprotect(value)) {
        stored.Password = *password;
        stored.Present = !password->isEmpty();
    }
    return stored;
}

QString passwordValue(bool savePassword, const QString& password, const platform::PasswordProtector& protector) {
    return savePassword ? protector.protect(password) : QString();
}

StoredAccount initialAccount() {
    StoredAccount account;
    account.Email = QString();   // the window shows an example address as placeholder text only
    account.Server = QStringLiteral("imap.example.com");
    account.Username = QStringLiteral("yourname@example.com");
    account.Tls = tlsCaption(kDefaultTlsMode);
    account.Ssl = sslCaption(kDefaultSslMethod);
    account.Directory = platform::desktopFolder();
    account.FilenameStyle = download::styleCaption(download::FileNameStyle::Id);
    return account;
}

// Replaces everything the guess covers, including the user name, so stored manual values and a
// stored user name must be applied after it.
void applyGuess(StoredAccount& account, const AccountGuess& guess) {
    if (guess.Server)
        account.Server = *guess.Server;
    account.Username = guess.Username;
    account.Port = guess.Port;
    account.Tls = tlsItems().at(guess.TlsIndex);
    account.Ssl = sslItems().at(guess.SslIndex);
    account.StatusHint = guess.Hint;
}

StoredAccount loadStoredAccount(const TSettingsIni& ini, const platform::PasswordProtector& protector,
                                StoredAccount start) {
    StoredAccount account = std::move(start);
    if (const QString email = ini.ReadString(keys::Email, QString()); !email.isEmpty()) {
        account.Email = email;
        applyGuess(account, GuessServerSettings(email));
    }
    // Manual values count only while this flag is on: with ServerPort=1993 stored and the flag
    // off, the port stays as guessed.
    if (readFlag(ini, flags::ManualSetup)) {
        account.ManualSetup = true;
        const ManualValues manual = readManualValues(ini);
        if (manual.Server)
            account.Server = *manual.Server;
        if (manual.Port)
            account.Port = *manual.Port;
        if (manual.TlsIndex)
            account.Tls = tlsItems().at(*manual.TlsIndex);
        if (manual.SslIndex)
            account.Ssl = sslItems().at(*manual.SslIndex);
    }
    if (const QString user = ini.ReadString(keys::Username, QString()); !user.isEmpty())
        account.Username = user;   // wins over the guess in both modes
    // SavePassword is not read from a key of its own here; a usable stored password is what turns
    // it on.
    if (const StoredPassword stored = readStoredPassword(ini, protector); stored.Present) {
        account.Password = stored.Password;
        account.SavePassword = true;
    }
    if (const QString folder = ini.ReadString(keys::Directory, QString()); !folder.isEmpty())
        account.Directory = folder;
    // A missing or non-numeric bound becomes the matching end of the full range, and a number
    // outside it is pulled to the nearest end.
    account.RangeStart = clampRange(ini.ReadInteger(keys::RangeStart, kRangeMin));
    account.RangeStop = clampRange(ini.ReadInteger(keys::RangeStop, kRangeMax));
    if (const auto style = exactItem(filenameStyles(), ini.ReadString(keys::FilenameStyle, QString())))
        account.FilenameStyle = filenameStyles().at(*style);
    // Unlike the text fields above, these flags ignore the values in start: a missing key gives
    // the flag's own default.
    account.LeaveUnread = readFlag(ini, flags::LeaveUnread);
    account.SkipDownloaded = readFlag(ini, flags::SkipDownloaded);
    account.OneAtATime = readFlag(ini, flags::OneAtATime);
    account.Reconnect = readFlag(ini, flags::Reconnect);
    account.PublicSettingsLookup = readFlag(ini, flags::PublicSettingsLookup);
    account.LinkDuplicates = readFlag(ini, flags::LinkDuplicates);
    return account;
}

StoredAccount loadStoredAccount(const TSettingsIni& ini) {
    return loadStoredAccount(ini, platform::PasswordProtector::forCurrentUser(), initialAccount());
}

}   // namespace app
