/*
 * Opens or creates a .lock file in the per-user runtime folder and keeps its descriptor, with a
 * shared advisory lock, until destruction.
 */
#include "platform/InstanceLock.h"

#include "platform/KnownFolders.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

InstanceLock::InstanceLock(const QString& name) {
    const QByteArray path = QFile::encodeName(userRuntimeFolder() + QLatin1Char('/') + name + QStringLiteral(".lock"));
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A failed open leaves m_fd negative and is not reported; locking and closing are then
    // skipped.
    if (m_fd >= 0)
        (void)::flock(m_fd, LOCK_SH | LOCK_NB);   // shared: held, never contended or examined
}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

}   // namespace platform
