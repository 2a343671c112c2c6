/*
 * Looks up per-user folders and the executable's own path afresh on each call, with nothing
 * cached.
 */
#include "platform/KnownFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace platform {

QString desktopFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

QString userConfigFolder() {
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, so the result never depends on the working directory.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(xdg)))
        return QDir::cleanPath(QString::fromLocal8Bit(xdg));
    return QDir::homePath() + QStringLiteral("/.config");
}

QString userRuntimeFolder() {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

QString applicationFilePath() {
    // Resolves the link to the real file, so applicationFolder() gives the folder of the binary,
    // not of a symlink to it.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString applicationFolder() {
    return QFileInfo(applicationFilePath()).absolutePath();
}

}   // namespace platform
