#include "download/MessageFileWriter.h"

#include "download/LeftoverFiles.h"
#include "download/MessageFileNaming.h"
#include "download/PosixIo.h"
#include "mail/MessageHeaders.h"
#include "platform/Error.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace download {

namespace {

platform::Error cannotCreate(const QString& path, int error) {
    return platform::Error(QStringLiteral("Cannot create file \"") + path + QStringLiteral("\". ") +
                           systemReason(error));
}

// Hard links are missing on some file systems (FAT, exFAT, some network shares).
bool noHardLinks(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// A second name refused where a copy will do: another file system, none of its own, or
// the file's link count at its limit.
bool refusesLink(int error) {
    return noHardLinks(error) || error == EXDEV || error == EMLINK;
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

}   // namespace

PendingMessage::~PendingMessage() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temp.isEmpty())
        ::unlink(m_temp.constData());
}

void PendingMessage::open() {
    // A mailbox folder that is a symbolic link is not followed: it could send the mail
    // anywhere its maker chose.
    struct stat folderStat {};
    const QByteArray folder = m_folder.endsWith('/') ? m_folder.chopped(1) : m_folder;
    if (!folder.isEmpty() && ::lstat(folder.constData(), &folderStat) == 0 && S_ISLNK(folderStat.st_mode)) {
        m_error = ELOOP;
        return;
    }
    m_fd = m_writer.m_calls.openUnnamed(folder.isEmpty() ? "." : folder.constData());
    m_unnamed = m_fd >= 0;
    if (!m_unnamed)
        openNamed();   // and where the folder cannot be written, that says why
    if (m_fd >= 0)
        m_writer.noteFileSystem(m_fd, m_folder);
}

void PendingMessage::openNamed() {
    // Hidden, and unique to this host and process, so the next run can tell a dead run's
    // file from a live one's; O_EXCL keeps other instances' names safe.
    for (;;) {
        m_temp = m_folder + temporaryFileName(++m_writer.m_tempCounter);
        // Mail is private: owner only (the umask may narrow it further).
        m_fd = ::open(m_temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            return;
        if (errno != EEXIST) {
            m_temp.clear();
            m_error = errno;
            return;
        }
    }
}

// Copies the unnamed file to a hidden named one, for a folder where it cannot be linked
// (no /proc, or no hard links). False, with errno set, when that fails.
bool PendingMessage::nameUnnamed() {
    const int unnamed = m_fd;
    m_fd = -1;
    m_unnamed = false;
    openNamed();
    const bool copied =
        m_fd >= 0 && ::lseek(unnamed, 0, SEEK_SET) == 0 &&
        readEach(unnamed, [&](const char* data, std::size_t size) { return writeAll(m_fd, data, size); });
    const int error = m_fd < 0 ? m_error : errno;
    ::close(unnamed);
    if (!copied && m_fd >= 0)
        fail(error);
    errno = error;
    return copied;
}

void PendingMessage::fail(int error) {
    // The first failure is kept for publish(); the rest of the bytes are read and dropped.
    m_error = error;
    ::close(m_fd);
    m_fd = -1;
    m_unnamed = false;
    if (!m_temp.isEmpty())
        ::unlink(m_temp.constData());
    m_temp.clear();
}

void PendingMessage::begin(std::uint64_t) {
    // A second literal for the same message replaces the first.
    if (m_size > 0 && m_fd >= 0 && (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0))
        fail(errno);
    m_size = 0;
    m_hash.reset();
    m_digest.clear();
    m_head.clear();
    m_headDone = false;
}

const QByteArray& PendingMessage::sha256() {
    if (m_digest.isEmpty())
        m_digest = m_hash.finish();
    return m_digest;
}

void PendingMessage::keepHead(const char* data, std::size_t size) {
    // The block ends at the first empty line: at the very start, or after a line feed. Only
    // the new bytes are looked at, each once, and nothing after the block is kept: the first
    // piece of a message is often the whole message.
    const qsizetype before = m_head.size();
    const auto byteAt = [&](qsizetype i) { return i >= before ? data[i - before] : m_head[i]; };
    std::size_t take = std::min<std::size_t>(size, std::size_t(mail::kMaxHeaderBytes - before));
    const char* const end = data + take;
    for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)))); ++p) {
        const qsizetype at = before + (p - data);
        if (at == 0 || byteAt(at - 1) == '\n' || (at == 1 && byteAt(0) == '\r') ||
            (at >= 2 && byteAt(at - 1) == '\r' && byteAt(at - 2) == '\n')) {
            take = std::size_t(p - data) + 1;
            m_headDone = true;
            break;
        }
    }
    m_head.append(data, qsizetype(take));
    if (m_head.size() >= mail::kMaxHeaderBytes)
        m_headDone = true;
}

void PendingMessage::append(const char* data, std::size_t size) {
    if (!m_headDone)
        keepHead(data, size);
    m_size += size;
    m_hash.add(data, size);
    if (m_error != 0)
        return;
    if (m_fd < 0)
        open();
    if (m_fd >= 0 && !writeAll(m_fd, data, size))
        fail(errno);
}

std::unique_ptr<PendingMessage> MessageFileWriter::begin(const QString& folder) {
    QByteArray encoded = QFile::encodeName(folder);
    if (!encoded.isEmpty() && !encoded.endsWith('/'))
        encoded += '/';
    return std::unique_ptr<PendingMessage>(new PendingMessage(*this, encoded));
}

void MessageFileWriter::noteFileSystem(int fd, const QByteArray& folder) {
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
}

QString MessageFileWriter::write(const QString& firstPath, const QByteArray& bytes) {
    const qsizetype slash = firstPath.lastIndexOf(QLatin1Char('/'));
    const std::unique_ptr<PendingMessage> message = begin(slash < 0 ? QString() : firstPath.left(slash + 1));
    message->begin(std::uint64_t(bytes.size()));
    message->append(bytes.constData(), std::size_t(bytes.size()));
    return publish(*message, firstPath);
}

QString MessageFileWriter::publish(PendingMessage& message, const QString& firstPath,
                                   const std::function<bool(const QString& candidate)>& held) {
    if (message.m_fd < 0 && message.m_error == 0)
        message.open();   // an empty message still gets its file
    qint64 n = m_nextCandidate.value(firstPath, 1);
    if (message.m_unnamed) {
        for (;; ++n) {
            const QString candidate = numberedFilePath(firstPath, n);
            if (held && held(candidate))
                continue;
            const QByteArray final = QFile::encodeName(candidate);
            if (m_calls.linkUnnamed(message.m_fd, final.constData()) == 0) {
                message.m_unnamed = false;
                // Some file systems (network ones) report a failed write only at close.
                const int fd = std::exchange(message.m_fd, -1);
                if (::close(fd) != 0) {
                    const int error = errno;
                    ::unlink(final.constData());   // the name this call just made
                    throw cannotCreate(firstPath, error);
                }
                m_nextCandidate.insert(firstPath, n + 1);
                return candidate;
            }
            if (errno == EEXIST)
                continue;
            if (!message.nameUnnamed())
                throw cannotCreate(firstPath, errno);
            break;   // named now: the way below, from this candidate on
        }
    }

    int error = message.m_error;
    // Some file systems (network ones) report a failed write only at close.
    if (message.m_fd >= 0 && ::close(message.m_fd) != 0 && error == 0)
        error = errno;
    message.m_fd = -1;
    const QByteArray temp = message.m_temp;
    if (error != 0) {
        if (!temp.isEmpty())
            ::unlink(temp.constData());
        message.m_temp.clear();
        throw cannotCreate(firstPath, error);
    }

    for (;; ++n) {
        const QString candidate = numberedFilePath(firstPath, n);
        if (held && held(candidate))
            continue;
        switch (download::publish(m_calls, temp, QFile::encodeName(candidate))) {
            case Publish::Done:
                m_nextCandidate.insert(firstPath, n + 1);
                message.m_temp.clear();
                return candidate;
            case Publish::Taken:
                continue;
            case Publish::Failed: {
                const int failure = errno;
                ::unlink(temp.constData());
                message.m_temp.clear();
                throw cannotCreate(candidate, failure);
            }
        }
    }
}

std::optional<MessageFileWriter::Placed> MessageFileWriter::place(
    const QString& existing, const QString& firstPath, const QByteArray& sha256,
    const std::function<bool(const QString& candidate)>& held) {
    const QByteArray from = QFile::encodeName(existing);
    const qsizetype slash = firstPath.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QString() : firstPath.left(slash + 1);
    // As for a message written: a mailbox folder that is a symbolic link is not followed.
    struct stat folderStat {};
    if (slash > 0 && ::lstat(QFile::encodeName(firstPath.left(slash)).constData(), &folderStat) == 0 &&
        S_ISLNK(folderStat.st_mode))
        throw cannotCreate(firstPath, ELOOP);
    for (qint64 n = m_nextCandidate.value(firstPath, 1);; ++n) {
        const QString candidate = numberedFilePath(firstPath, n);
        if (held && held(candidate))
            continue;
        if (m_calls.link(from.constData(), QFile::encodeName(candidate).constData()) == 0) {
            m_nextCandidate.insert(firstPath, n + 1);
            // The new name is in this folder's directory: flushed with its file system.
            const QByteArray encoded = QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder);
            const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                noteFileSystem(fd, QFile::encodeName(folder));
                ::close(fd);
            }
            return Placed{candidate, true};
        }
        if (errno == EEXIST)
            continue;
        if (!refusesLink(errno))
            throw cannotCreate(candidate, errno);
        break;
    }
    const int fd = ::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    const std::unique_ptr<PendingMessage> copy = begin(folder);
    copy->begin(0);
    const bool read = readEach(fd, [&](const char* data, std::size_t size) { copy->append(data, size); });
    ::close(fd);
    if (!read || copy->sha256() != sha256)
        return std::nullopt;   // the temporary file goes with the copy, unpublished
    return Placed{publish(*copy, firstPath, held), false};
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
                                  QFile::decodeName(fileSystem.second) + QStringLiteral("\". ") + systemReason(error));
    }
}

}   // namespace download
