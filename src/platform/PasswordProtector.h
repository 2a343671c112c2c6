#pragma once
// Per-user protection of the stored password: AES-256-GCM under a random key kept in a file
// only the user can read, in the per-user config folder (never beside the program).

#include <QString>

#include <optional>

namespace platform {

class PasswordProtector {
public:
    explicit PasswordProtector(QString keyFilePath) : m_keyFilePath(std::move(keyFilePath)) {}
    // configFolder/ZELMARK/Quarvel/password.key: the one key of the window and quarvel-cli.
    static PasswordProtector inConfigFolder(const QString& configFolder);
    static PasswordProtector forCurrentUser();   // inConfigFolder(userConfigFolder())

    const QString& keyFilePath() const { return m_keyFilePath; }

    // The one-line text form: the mark, then base64 of nonce | ciphertext | tag. Creates the
    // key file on first use; throws Error "Unable to write to <key file>" when it cannot.
    QString protect(const QString& password) const;
    // The password in a protected value; none when it fails authentication (another user's
    // or machine's key, a changed value) or no key exists. Never creates the key.
    std::optional<QString> unprotect(const QString& value) const;
    // True for a value in the protected form; anything else is a password stored plain.
    static bool isProtected(const QString& value);

private:
    QString m_keyFilePath;
};

}   // namespace platform
