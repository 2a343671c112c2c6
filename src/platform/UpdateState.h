#pragma once
// The per-user state of the update check: a small INI file in the per-user config folder,
// named after the MD5 key of the application title, section "Settings". Every value is
// text, one "name=value" line each; numbers are decimal text read back with a default
// when missing or not a number.

#include <QString>

namespace platform {

// MD5 of the title's characters as ASCII bytes (a character above 127 counts as "?"),
// as 32 upper-case hexadecimal digits.
QString updateStateKeyName(const QString& appTitle);

class UpdateState {
public:
    // Opens the title's state file in the folder, creating folder and file when missing.
    // Throws platform::Error when they cannot be created.
    static UpdateState open(const QString& folder, const QString& appTitle);

    explicit UpdateState(QString filePath) : m_filePath(std::move(filePath)) {}

    const QString& filePath() const { return m_filePath; }

    QString readString(const QString& name, const QString& fallback = {}) const;
    int readInteger(const QString& name, int fallback) const;
    // False when the value could not be written.
    bool writeString(const QString& name, const QString& value) const;
    bool writeInteger(const QString& name, int value) const;

private:
    QString m_filePath;
};

}   // namespace platform
