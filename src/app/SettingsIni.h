#pragma once
// The settings file: one INI section read with the Windows private-profile rules and written
// through at every change, and where that file lives.

#include <QString>
#include <QStringList>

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
    // Throw platform::Error "Unable to write to <path>" when the file cannot be replaced.
    void WriteString(const QString& key, const QString& value);
    void WriteInteger(const QString& key, int value);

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

// True when a new file can be created in the folder ("chk.tmp", created exclusively and
// removed at once).
bool IsDirWritable(const QString& folder);

struct SettingsLocation {
    QString SettingsDir;    // ends with "/"
    QString SettingsPath;   // SettingsDir + "settings.ini"
};

// Beside the program when its folder takes a new file, else in appDataFolder/company/product
// (both folders created here, failures ignored). Creates no settings file.
SettingsLocation LocateSettings(const QString& programFolder, const QString& appDataFolder,
                                const QString& companyName, const QString& productName);

}  // namespace app
