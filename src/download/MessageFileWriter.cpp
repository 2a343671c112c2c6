#include "download/MessageFileWriter.h"

#include "download/MessageFileNaming.h"
#include "platform/Error.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace download {

namespace {

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

platform::Error cannotCreate(const QString& path, int error) {
    return platform::Error(QStringLiteral("Cannot create file \"") + path + QStringLiteral("\". ") +
                           systemReason(error));
}

// Writes all of bytes; false with errno set on failure.
bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= std::size_t(n);
    }
    return true;
}

// Hard links are missing on some file systems (FAT, exFAT, some network shares).
bool noHardLinks(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

enum class Publish { Done, Taken, Failed };

// Gives the temporary file the final name unless a file or folder of that name exists.
// On Done the temporary name is gone; on Taken and Failed it is still there.
Publish publish(const FileSystemCalls& calls, const QByteArray& temp, const QByteArray& final) {
    if (calls.link(temp.constData(), final.constData()) == 0) {
        ::unlink(temp.constData());
        return Publish::Done;
    }
    if (errno == EEXIST)
        return Publish::Taken;
    if (!noHardLinks(errno))
        return Publish::Failed;
    if (calls.renameNoReplace(temp.constData(), final.constData()) == 0)
        return Publish::Done;
    if (errno == EEXIST)
        return Publish::Taken;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return Publish::Failed;
    // Last resort: claim the name with an exclusive create, then replace only that empty
    // placeholder of our own.
    if (calls.createPlaceholder(final.constData()) != 0)
        return errno == EEXIST ? Publish::Taken : Publish::Failed;
    if (::rename(temp.constData(), final.constData()) == 0)
        return Publish::Done;
    const int error = errno;
    ::unlink(final.constData());
    errno = error;
    return Publish::Failed;
}

}  // namespace

QString MessageFileWriter::write(const QString& firstPath, const QByteArray& bytes) {
    const qsizetype slash = firstPath.lastIndexOf(QLatin1Char('/'));
    const QByteArray folder = slash < 0 ? QByteArray() : QFile::encodeName(firstPath.left(slash + 1));

    // Hidden, and unique to this process; O_EXCL keeps other instances' names safe.
    QByteArray temp;
    int fd = -1;
    for (;;) {
        temp = folder + ".quarvel-" + QByteArray::number(qint64(::getpid())) + '-' +
               QByteArray::number(++m_tempCounter) + ".part";
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            break;
        if (errno != EEXIST)
            throw cannotCreate(firstPath, errno);
    }

    if (m_fileSystems.empty() || folder != m_lastFolder) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            bool known = false;
            for (const auto& fileSystem : m_fileSystems)
                known = known || fileSystem.first == st.st_dev;
            if (!known)
                m_fileSystems.emplace_back(st.st_dev, folder.isEmpty() ? QByteArray(".") : folder);
        }
        m_lastFolder = folder;
    }

    const bool written = writeAll(fd, bytes);
    int error = written ? 0 : errno;
    // Some file systems (network ones) report a failed write only at close.
    if (::close(fd) != 0 && written)
        error = errno;
    if (error != 0) {
        ::unlink(temp.constData());
        throw cannotCreate(firstPath, error);
    }

    for (qint64 n = m_nextCandidate.value(firstPath, 1);; ++n) {
        const QString candidate = numberedFilePath(firstPath, n);
        switch (publish(m_calls, temp, QFile::encodeName(candidate))) {
            case Publish::Done:
                m_nextCandidate.insert(firstPath, n + 1);
                return candidate;
            case Publish::Taken:
                continue;
            case Publish::Failed: {
                const int failure = errno;
                ::unlink(temp.constData());
                throw cannotCreate(candidate, failure);
            }
        }
    }
}

void MessageFileWriter::syncWritten() {
    for (const auto& fileSystem : m_fileSystems) {
        const int fd = ::open(fileSystem.second.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;   // the folder is gone, and with it what could be flushed
        const bool synced = m_calls.syncfs(fd) == 0;
        const int error = errno;
        ::close(fd);
        if (!synced)
            throw platform::Error(QStringLiteral("Cannot flush the files written to \"") +
                                  QFile::decodeName(fileSystem.second) + QStringLiteral("\". ") +
                                  systemReason(error));
    }
}

}  // namespace download
