#pragma once
// The settings keys and what the window shows after loading them, without the window: the
// window's start-up load and quarvel-cli both start from loadStoredAccount's rules.

#include "app/Choices.h"
#include "app/Presets.h"
#include "app/SettingsIni.h"
#include "platform/PasswordProtector.h"

#include <QLatin1String>
#include <QStringList>

#include <optional>

namespace app {

namespace keys {
inline constexpr QLatin1String Email{"Email"};
inline constexpr QLatin1String ManualSetup{"ManualSetup"};
inline constexpr QLatin1String Server{"Server"};
inline constexpr QLatin1String ServerPort{"ServerPort"};
inline constexpr QLatin1String Tls{"TLS"};
inline constexpr QLatin1String Ssl{"SSL"};
inline constexpr QLatin1String Username{"Username"};
inline constexpr QLatin1String Password{"Password"};
inline constexpr QLatin1String Directory{"Directory"};
inline constexpr QLatin1String RangeStart{"RangeStart"};
inline constexpr QLatin1String RangeStop{"RangeStop"};
inline constexpr QLatin1String FilenameStyle{"FilenameStyle"};
inline constexpr QLatin1String LeaveUnread{"LeaveUnread"};         // "OFF": fetches mark messages read
inline constexpr QLatin1String SkipDownloaded{"SkipDownloaded"};   // "ON": only what is not there yet
inline constexpr QLatin1String OneAtATime{"OneAtATime"};           // "ON": one FETCH at a time
inline constexpr QLatin1String Reconnect{"Reconnect"};             // "OFF": a lost connection ends the walk
// "OFF": a message in several mailboxes is fetched for each of them, as without message ids.
inline constexpr QLatin1String LinkDuplicates{"LinkDuplicates"};
// Not exactly "OFF": the public ISP database may be asked for an address's settings.
inline constexpr QLatin1String PublicSettingsLookup{"PublicSettingsLookup"};
}   // namespace keys

// A switch of the settings file, written "ON" or "OFF". Only the exact word of the other
// state moves it off its default: "on", "yes" or an empty value read as the default.
struct SettingsFlag {
    QLatin1String key;
    bool byDefault;
};
namespace flags {
inline constexpr SettingsFlag ManualSetup{keys::ManualSetup, false};
inline constexpr SettingsFlag LeaveUnread{keys::LeaveUnread, true};
inline constexpr SettingsFlag SkipDownloaded{keys::SkipDownloaded, false};
inline constexpr SettingsFlag OneAtATime{keys::OneAtATime, false};
inline constexpr SettingsFlag Reconnect{keys::Reconnect, true};
inline constexpr SettingsFlag PublicSettingsLookup{keys::PublicSettingsLookup, true};
inline constexpr SettingsFlag LinkDuplicates{keys::LinkDuplicates, true};
}   // namespace flags
inline constexpr SettingsFlag kSettingsFlags[] = {flags::ManualSetup,   flags::LeaveUnread, flags::SkipDownloaded,
                                                  flags::OneAtATime,    flags::Reconnect,   flags::PublicSettingsLookup,
                                                  flags::LinkDuplicates};

bool readFlag(const TSettingsIni& ini, const SettingsFlag& flag);
// Writes "ON" or "OFF"; throws as TSettingsIni::WriteString does.
void writeFlag(TSettingsIni& ini, const SettingsFlag& flag, bool on);

// Message numbers of the range: the window's Start and Stop fields, quarvel-cli --range.
inline constexpr int kRangeMin = 1;
inline constexpr int kRangeMax = 999999999;
int clampRange(int number);   // to the nearest of kRangeMin and kRangeMax

// The captions of the window's lists, in list order.
const QStringList& tlsItems();         // kTlsChoices
const QStringList& sslItems();         // kSslChoices
const QStringList& filenameStyles();   // download::kStyleChoices

// The manual values (Server, ServerPort, TLS, SSL), each present only when it would change
// its field: a non-empty server, a port other than 0, a list text matched exactly.
struct ManualValues {
    std::optional<QString> Server;
    std::optional<int> Port;
    std::optional<int> TlsIndex;
    std::optional<int> SslIndex;
};
ManualValues readManualValues(const TSettingsIni& ini);

struct StoredPassword {
    QString Password;
    bool Present = false;   // a password was read (plain or taken out of its protected form)
    bool Plain = false;     // stored in clear by an older version: rewrite it protected
};
// A protected value that fails authentication, or an empty one, gives no password.
StoredPassword readStoredPassword(const TSettingsIni& ini, const platform::PasswordProtector& protector);
// What the Password key holds: the protected password while "Save Password" is ticked,
// else the empty value. Throws as PasswordProtector::protect does.
QString passwordValue(bool savePassword, const QString& password, const platform::PasswordProtector& protector);

// Every value the window shows once the settings are loaded.
struct StoredAccount {
    QString Email;
    QString Server;
    int Port = 993;
    QString Tls;   // an item of tlsItems()
    QString Ssl;   // an item of sslItems()
    QString Username;
    QString Password;   // empty when none is stored or it cannot be taken out
    bool SavePassword = false;
    QString Directory;
    int RangeStart = kRangeMin;
    int RangeStop = kRangeMax;
    QString FilenameStyle;   // an item of filenameStyles()
    bool ManualSetup = flags::ManualSetup.byDefault;
    bool LeaveUnread = flags::LeaveUnread.byDefault;
    bool SkipDownloaded = flags::SkipDownloaded.byDefault;
    bool OneAtATime = flags::OneAtATime.byDefault;
    bool Reconnect = flags::Reconnect.byDefault;
    bool PublicSettingsLookup = flags::PublicSettingsLookup.byDefault;
    bool LinkDuplicates = flags::LinkDuplicates.byDefault;
    QString StatusHint;   // the presets' hint, or empty
};

// The window's values before loading: placeholders, the lists' defaults, the Desktop folder.
StoredAccount initialAccount();
// The guess applied as the window applies it (the server only when there is one).
void applyGuess(StoredAccount& account, const AccountGuess& guess);
// The start-up load's rules applied to `start`, in the window's order: e-mail and presets,
// Manual Setup with the manual values, user name, password, folder, range, style. Reads only.
StoredAccount loadStoredAccount(const TSettingsIni& ini, const platform::PasswordProtector& protector,
                                StoredAccount start);
// The same from initialAccount() with the current user's password key.
StoredAccount loadStoredAccount(const TSettingsIni& ini);

}   // namespace app
