#include "platform/OpenUrl.h"

#include <QDesktopServices>
#include <QUrl>

namespace platform {

bool openUrl(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    return QDesktopServices::openUrl(url);
}

bool openLocalFile(const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}   // namespace platform
