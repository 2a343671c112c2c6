#include "platform/MakerSite.h"

namespace platform {

QString makerHost() {
    return QStringLiteral(QUARVEL_MAKER_HOST);
}

QString makerAddress(const QString& path) {
    return QStringLiteral("https://") + makerHost() + path;
}

QString makerHelpAddress(const QString& productName) {
    // Only ASCII letters are lowered; every blank becomes "-", so two blanks give "--".
    QString name = productName;
    for (QChar& c : name) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
        else if (c == QLatin1Char(' '))
            c = QLatin1Char('-');
    }
    return makerAddress(QStringLiteral("/help/") + name + QLatin1Char('/'));
}

}   // namespace platform
