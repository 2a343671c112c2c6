#include "platform/UpdateState.h"

#include "platform/Error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>

namespace platform {
namespace {

const QString kSection = QStringLiteral("Settings");

QString key(const QString& name) {
    return kSection + QLatin1Char('/') + name;
}

}  // namespace

QString updateStateKeyName(const QString& appTitle) {
    QByteArray ascii;
    ascii.reserve(appTitle.size());
    for (const QChar c : appTitle)
        ascii.append(c.unicode() > 127 ? '?' : static_cast<char>(c.unicode()));
    return QString::fromLatin1(QCryptographicHash::hash(ascii, QCryptographicHash::Md5).toHex().toUpper());
}

UpdateState UpdateState::open(const QString& folder, const QString& appTitle) {
    if (!QDir().mkpath(folder))
        throw Error(QStringLiteral("Cannot create the folder ") + folder);
    const QString path = QDir(folder).filePath(updateStateKeyName(appTitle) + QStringLiteral(".ini"));
    QFile file(path);
    if (!file.exists() && !file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw Error(QStringLiteral("Cannot create ") + path + QStringLiteral(": ") + file.errorString());
    return UpdateState(path);
}

QString UpdateState::readString(const QString& name, const QString& fallback) const {
    const QSettings settings(m_filePath, QSettings::IniFormat);
    const QVariant value = settings.value(key(name));
    if (!value.isValid() || value.typeId() != QMetaType::QString)
        return fallback;
    return value.toString();
}

int UpdateState::readInteger(const QString& name, int fallback) const {
    bool ok = false;
    const int value = readString(name).toInt(&ok);
    return ok ? value : fallback;
}

bool UpdateState::writeString(const QString& name, const QString& value) const {
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.setValue(key(name), value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool UpdateState::writeInteger(const QString& name, int value) const {
    return writeString(name, QString::number(value));
}

}  // namespace platform
