#pragma once
// The settings file: one INI section read with the Windows private-profile rules and written
// through at every change, and where that file lives.

#include "platform/Pump.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace app {

// Store on one file, always on section "Settings". It keeps no copy of the values: every
// read looks at the file, every write reaches the file before it returns.
class TSettingsIni {
public:
    TSettingsIni() = default;
    explicit TSettingsIni(QString settingsPath) : m_path(std::move(settingsPath)) {}

    const QString& path() const { return m_path; }

    // A missing file, section or key gives the default; reading never fails.
    QString ReadString(const QString& key, const QString& defaultValue) const;
    int ReadInteger(const QString& key, int defaultValue) const;
    // Throw platform::Error "Unable to write to <path>" when the file cannot be replaced or
    // the value would not read back whole, or when another program still holds the lock
    // (settingsLockPath) after lockWaitMs. Holds that lock while it writes.
    void WriteString(const QString& key, const QString& value);
    void WriteInteger(const QString& key, int value);

    // Called between tries while another program holds the lock; may throw to stop waiting.
    platform::Pump lockPump;
    int lockWaitMs = 5000;

    // Tests: runs while the lock is held, after the re-read and before the replace.
    std::function<void()> onLockedReRead;

private:
    QString m_path;
};

// Private-profile value rules, on one value as it stands after "=" on its line: spaces
// around it dropped, one pair of enclosing quotes (double or single) removed, at most 2047
// characters kept.
QString profileValue(QString raw);
// "0x" hexadecimal or decimal whole number; anything else gives the default.
int profileInteger(const QString& value, int defaultValue);
// Text of an INI file as Windows may have written it: UTF-16 with a byte-order mark, UTF-8
// (with or without a mark), else the ANSI code page, taken as Windows-1252.
QString decodeProfileText(const QByteArray& bytes);

// The value of key in a file's bytes, with the rules above; the default when absent.
QString readProfileString(const QByteArray& fileBytes, const QString& key, const QString& defaultValue);
// Whether a value would read back whole: at most 2047 characters.
bool profileValueFits(const QString& value);
// The file's bytes (UTF-8) with key set to value: its line replaced in place, else added to
// the section, else the section added; nullopt when the file already says so.
std::optional<QByteArray> profileWithValue(const QByteArray& fileBytes, const QString& key, const QString& value);

// The lock that writers of settingsPath take: "<name>-<digest of the path>.lock" in the
// folder "quarvel-locks" of the user's private runtime folder.
QString settingsLockPath(const QString& settingsPath);

// True when a new file can be created in the folder ("chk.tmp", created exclusively and
// removed at once).
bool IsDirWritable(const QString& folder);

struct SettingsLocation {
    QString SettingsDir;    // ends with "/"
    QString SettingsPath;   // SettingsDir + "settings.ini"
};

// Beside the program when its folder takes a new file, else in appDataFolder/company/product
// (both folders created here, failures ignored). Creates no settings file.
SettingsLocation LocateSettings(const QString& programFolder, const QString& appDataFolder, const QString& companyName,
                                const QString& productName);

}   // namespace app
