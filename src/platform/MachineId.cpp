/*
 * Turns the content of a machine id file into a GUID-shaped text by a keyed hash, so equal content
 * gives an equal id.
 */
#include "platform/MachineId.h"

#include <QFile>
#include <QMessageAuthenticationCode>

#include "platform/Error.h"

namespace platform {
namespace {

// Fixed for the life of the program: changing it changes every installation's id.
constexpr char kApplicationId[] = "quarvel/update-check/6f0d2a94-93b1-4c5e-b7a8-1e52c3d9f047";

}   // namespace

QString ReadMachineGuid(const QString& machineIdFile) {
    QFile file(machineIdFile);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Cannot read the machine id: ") + file.errorString());
    // Trimmed before hashing, so a final newline does not alter the id.
    const QByteArray id = file.readAll().trimmed();
    if (id.isEmpty())
        return {};
    const QByteArray mac = QMessageAuthenticationCode::hash(id, QByteArray(kApplicationId), QCryptographicHash::Sha256);
    // The first 16 of 32 MAC bytes give 32 hex digits, cut below at 8, 12, 16 and 20.
    const QString hex = QString::fromLatin1(mac.left(16).toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-') +
           hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

}   // namespace platform
