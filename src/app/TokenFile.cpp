/*
 * Keeps one protected refresh token per e-mail address in an INI file. Reading and storing both
 * turn the address into a key through keyFor, so they meet at the same entry. Storing makes the
 * folder and a 0600 file first, and only then writes the value through TSettingsIni.
 */
#include "app/TokenFile.h"

#include "app/SettingsIni.h"
#include "platform/Error.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

// One key per address, lowered and percent-encoded so no address reaches into the syntax.
QString keyFor(const QString& email) {
    QString key = QStringLiteral("RefreshToken_");
    // Works on UTF-8 bytes, so a letter outside ASCII gives several escapes: "A+b" ends as
    // RefreshToken_a%2Bb.
    for (const char c : email.trimmed().toLower().toUtf8()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '@';
        key += plain
                   ? QString(QLatin1Char(c))
                   : QStringLiteral("%%1").arg(uint(static_cast<unsigned char>(c)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return key;
}

}   // namespace

TokenFile TokenFile::inConfigFolder(const QString& configFolder) {
    return TokenFile(configFolder + QStringLiteral("/ZELMARK/Quarvel/tokens.ini"),
                     platform::PasswordProtector::inConfigFolder(configFolder));
}

QString TokenFile::refreshToken(const QString& email) const {
    const QString value = TSettingsIni(m_path).ReadString(keyFor(email), QString());
    if (value.isEmpty() || !platform::PasswordProtector::isProtected(value))
        return {};
    return m_protector.unprotect(value).value_or(QString());
}

void TokenFile::storeRefreshToken(const QString& email, const QString& refreshToken) {
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Made 0600 before anything is in it; rewrites keep the mode of the file they replace.
    const QByteArray native = QFile::encodeName(m_path);
    // No O_TRUNC, so the tokens of other addresses survive. The fchmod also covers a file that
    // already existed, whose mode O_CREAT leaves alone.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw platform::Error(QStringLiteral("Unable to write to %1").arg(m_path));
    }
    ::close(fd);
    TSettingsIni ini(m_path);
    ini.lockPump = lockPump;
    // An empty token is stored as an empty value, which refreshToken reads as none.
    ini.WriteString(keyFor(email), refreshToken.isEmpty() ? QString() : m_protector.protect(refreshToken));
}

}   // namespace app
