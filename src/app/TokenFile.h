#pragma once
// quarvel-cli's per-user token file: the refresh token of each address signed in with
// "quarvel-cli login", protected like the saved password, in a file only the user can read
// (0600). The CLI never writes the window's settings file; this file is its own.

#include "platform/PasswordProtector.h"
#include "platform/Pump.h"

#include <QString>

namespace app {

class TokenFile {
public:
    TokenFile(QString path, platform::PasswordProtector protector)
        : m_path(std::move(path)), m_protector(std::move(protector)) {}
    // configFolder/ZELMARK/Quarvel/tokens.ini with the user's password key.
    static TokenFile inConfigFolder(const QString& configFolder);

    const QString& path() const { return m_path; }
    // Empty when none is stored for the address or it cannot be taken out of its protection.
    QString refreshToken(const QString& email) const;
    // Creates the file 0600 first; throws platform::Error "Unable to write to <path>" (also
    // when another program holds the file's lock too long; `lockPump` runs while it waits).
    void storeRefreshToken(const QString& email, const QString& refreshToken);

    platform::Pump lockPump;

private:
    QString m_path;
    platform::PasswordProtector m_protector;
};

}   // namespace app
