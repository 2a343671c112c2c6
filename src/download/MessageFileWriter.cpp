#include "download/MessageFileWriter.h"

#include "download/LeftoverFiles.h"
#include "download/MessageFileNaming.h"
#include "download/PosixIo.h"
#include "mail/MessageHeaders.h"
#include "platform/Error.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace download {

namespace {

// Writing behind: a message's bytes go to the writer's thread in pieces of this size, a
// message up to it in one piece with its name.
constexpr qsizetype kBehindPieceBytes = 1 << 20;
// The bytes handed over and not yet written: past this the caller waits for the writer.
constexpr quint64 kBehindBytes = 4 << 20;
// Written since the last sync, this much starts one: the disk catches up while the run goes
// on, and the sync that vouches for the files finds less left to do.
constexpr quint64 kEarlySyncBytes = 8 << 20;
// Messages go to the writer's thread in batches of this much.
constexpr quint64 kWakeBytes = 256 << 10;
constexpr std::size_t kWakeMessages = 16;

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

struct MessageFileWriter::Behind {
    // A piece: bytes for the file of `file`. A sync: neither file nor message. Else a whole
    // message: the rest of its bytes for its file, then its name.
    std::shared_ptr<PendingMessage> file;
    QByteArray piece;
    std::unique_ptr<PendingMessage> message;
    QString firstPath;
    std::function<bool(const QString& candidate)> held;
    std::function<std::optional<QString>(const QByteArray& sha256)> alreadyThere;
    std::function<void(const Written&)> done;
    quint64 bytes = 0;
    Written result;
};

struct MessageFileWriter::Shared {
    std::mutex fileSystemsLock;                              // noted from the writing-behind thread too
    std::vector<std::pair<dev_t, QByteArray>> fileSystems;   // one folder per device written to
    QByteArray lastFolder;   // the folder of the last file, to look its file system up once
    std::mutex lock;
    std::condition_variable work;       // the thread waits for messages
    std::condition_variable finished;   // the caller waits for files
    std::vector<std::unique_ptr<Behind>> todo;
    std::vector<std::unique_ptr<Behind>> done;
    std::size_t unfinished = 0;               // in todo or being written
    std::size_t unfinishedSyncs = 0;          // of those, syncs
    std::atomic<quint64> unwrittenBytes{0};   // handed over, file not yet finished
    std::atomic<bool> anyDone{false};
    bool callerWaiting = false;
    bool quit = false;
    bool earlySync = false;   // enough written since the last sync to start one unasked
    std::condition_variable syncWork;
    std::vector<std::unique_ptr<Behind>> syncTodo;
    std::mutex syncLock;              // held through each sync
    std::exception_ptr syncFailure;   // the first sync that failed; under syncLock
};

// The shared part lives on the heap: a thread checker tells a new writer's lock from an old
// one's at the same address only there.
MessageFileWriter::MessageFileWriter(FileSystemCalls calls)
    : m_calls(std::move(calls)), m_s(std::make_unique<Shared>()) {}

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

// The bytes held in memory go to the message's file, and from then on as they arrive.
// The memory is left for the destructor: freed on another thread than the one that took it,
// it would cost a lock the other keeps taking.
void PendingMessage::toFile() {
    catchUpHash();
    m_behind = false;
    open();
    if (m_fd >= 0 && !writeAll(m_fd, m_bytes.constData(), std::size_t(m_bytes.size())))
        fail(errno);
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

void PendingMessage::begin(std::uint64_t size) {
    // A second literal for the same message replaces the first.
    if (m_behind) {
        m_twin.reset();   // the file begun for the first goes with the last piece written to it
        m_bytes.clear();
        m_bytes.reserve(qsizetype(std::min<std::uint64_t>(size, kBehindPieceBytes)));
    }
    if (m_size > 0 && m_fd >= 0 && (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0))
        fail(errno);
    m_size = 0;
    m_hash.reset();
    m_digest.clear();
    m_head.clear();
    m_headDone = false;
    m_unhashed = false;
}

const QByteArray& PendingMessage::sha256() {
    Q_ASSERT(!m_twin);   // its digest is taken on the writer's thread
    if (m_digest.isEmpty()) {
        catchUpHash();
        m_digest = m_hash.finish();
    }
    return m_digest;
}

// Bytes held in memory are hashed once, by whichever thread writes them.
void PendingMessage::catchUpHash() {
    if (m_unhashed) {
        m_hash.add(m_bytes.constData(), std::size_t(m_bytes.size()));
        m_unhashed = false;
    }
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
    if (m_behind) {
        if (!m_bytes.isEmpty() && m_bytes.size() + qsizetype(size) > kBehindPieceBytes)
            m_writer.handOverPiece(*this);
        m_bytes.append(data, qsizetype(size));
        m_unhashed = true;
        return;
    }
    m_hash.add(data, size);
    if (m_error != 0)
        return;
    if (m_fd < 0)
        open();
    if (m_fd >= 0 && !writeAll(m_fd, data, size))
        fail(errno);
}

std::unique_ptr<PendingMessage> MessageFileWriter::begin(const QString& folder, bool behind) {
    QByteArray encoded = QFile::encodeName(folder);
    if (!encoded.isEmpty() && !encoded.endsWith('/'))
        encoded += '/';
    auto message = std::unique_ptr<PendingMessage>(new PendingMessage(*this, encoded));
    message->m_behind = behind;
    return message;
}

void MessageFileWriter::noteFileSystem(int fd, const QByteArray& folder) {
    const std::lock_guard<std::mutex> guard(m_s->fileSystemsLock);
    if (m_s->fileSystems.empty() || folder != m_s->lastFolder) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            bool known = false;
            for (const auto& fileSystem : m_s->fileSystems)
                known = known || fileSystem.first == st.st_dev;
            if (!known)
                m_s->fileSystems.emplace_back(st.st_dev, folder.isEmpty() ? QByteArray(".") : folder);
        }
        m_s->lastFolder = folder;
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
    Q_ASSERT(m_behindMessages == 0);   // the names go in the order the messages came
    return publishNow(message, firstPath, held);
}

QString MessageFileWriter::publishNow(PendingMessage& message, const QString& firstPath,
                                      const std::function<bool(const QString& candidate)>& held) {
    if (message.m_behind)
        message.toFile();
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
    Q_ASSERT(m_behindMessages == 0);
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
    syncFileSystems(true);
}

void MessageFileWriter::syncFileSystems(bool asked) {
    // One at a time, each after the failure of those before it is kept.
    const std::lock_guard<std::mutex> serial(m_s->syncLock);
    std::vector<std::pair<dev_t, QByteArray>> fileSystems;
    {
        const std::lock_guard<std::mutex> guard(m_s->fileSystemsLock);
        fileSystems = m_s->fileSystems;
    }
    for (const auto& fileSystem : fileSystems) {
        const int fd = ::open(fileSystem.second.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;   // the folder is gone, and with it what could be flushed
        const bool synced = m_calls.syncfs(fd) == 0;
        const int error = errno;
        ::close(fd);
        if (!synced && !m_s->syncFailure)
            m_s->syncFailure = std::make_exception_ptr(
                platform::Error(QStringLiteral("Cannot flush the files written to \"") +
                                QFile::decodeName(fileSystem.second) + QStringLiteral("\". ") + systemReason(error)));
    }
    // A file system tells a write error once, to one sync: every sync after it, asked by
    // whoever, fails too, or the lines of the files it lost would follow a sync that passed.
    if (asked && m_s->syncFailure)
        std::rethrow_exception(m_s->syncFailure);
}

MessageFileWriter::~MessageFileWriter() {
    {
        const std::lock_guard<std::mutex> guard(m_s->lock);
        m_s->quit = true;
    }
    m_s->work.notify_one();
    m_s->syncWork.notify_one();
    if (m_thread.joinable())
        m_thread.join();   // the files being written are finished; the rest go unpublished, as when dropped
    if (m_syncThread.joinable())
        m_syncThread.join();
}

void MessageFileWriter::writeBehind(std::unique_ptr<PendingMessage> message, const QString& firstPath,
                                    std::function<bool(const QString& candidate)> held,
                                    std::function<std::optional<QString>(const QByteArray& sha256)> alreadyThere,
                                    std::function<void(const Written&)> done) {
    Q_ASSERT(message->writesBehind());
    auto job = std::make_unique<Behind>();
    job->bytes = quint64(message->m_bytes.size());
    job->message = std::move(message);
    job->firstPath = firstPath;
    job->held = std::move(held);
    job->alreadyThere = std::move(alreadyThere);
    job->done = std::move(done);
    ++m_behindCount;
    ++m_behindMessages;
    enqueue(std::move(job));
}

void MessageFileWriter::syncBehind(std::function<void(const Written&)> done) {
    auto job = std::make_unique<Behind>();
    job->done = std::move(done);
    ++m_behindCount;
    enqueue(std::move(job));
    handOver();   // not held back for a batch
}

void MessageFileWriter::handOverPiece(PendingMessage& message) {
    if (!message.m_twin)
        message.m_twin = std::shared_ptr<PendingMessage>(new PendingMessage(*this, message.m_folder));
    auto job = std::make_unique<Behind>();
    job->file = message.m_twin;
    job->piece = std::exchange(message.m_bytes, QByteArray());
    job->bytes = quint64(job->piece.size());
    message.m_unhashed = false;
    message.m_bytes.reserve(kBehindPieceBytes);
    enqueue(std::move(job));
}

void MessageFileWriter::enqueue(std::unique_ptr<Behind> job) {
    m_batchBytes += job->bytes;
    m_s->unwrittenBytes += job->bytes;
    m_batch.push_back(std::move(job));
    // Handed over in batches: one lock and at most one wake-up for many small files.
    if (m_batchBytes >= kWakeBytes || m_batch.size() >= kWakeMessages)
        handOver();
    if (m_s->unwrittenBytes > kBehindBytes) {
        handOver();
        std::unique_lock<std::mutex> lock(m_s->lock);
        m_s->callerWaiting = true;
        m_s->finished.wait(lock, [&] { return m_s->unwrittenBytes <= kBehindBytes / 2; });
        m_s->callerWaiting = false;
    }
}

void MessageFileWriter::handOver() {
    if (m_batch.empty())
        return;
    {
        const std::lock_guard<std::mutex> guard(m_s->lock);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { writeBehindLoop(); });
        m_s->unfinished += m_batch.size();
        for (std::unique_ptr<Behind>& job : m_batch) {
            m_s->unfinishedSyncs += job->message || job->file ? 0 : 1;
            m_s->todo.push_back(std::move(job));
        }
    }
    m_batch.clear();
    m_batchBytes = 0;
    m_s->work.notify_one();
}

void MessageFileWriter::writeBehindLoop() {
    std::vector<std::unique_ptr<Behind>> jobs;
    bool failed = false;   // a message failed: none after it is written
    quint64 sinceSync = 0;
    std::unique_lock<std::mutex> lock(m_s->lock);
    for (;;) {
        m_s->work.wait(lock, [&] { return m_s->quit || !m_s->todo.empty(); });
        if (m_s->quit)
            return;
        jobs.swap(m_s->todo);
        lock.unlock();
        for (std::unique_ptr<Behind>& job : jobs) {
            try {
                if (job->file) {
                    if (!failed)
                        job->file->append(job->piece.constData(), std::size_t(job->piece.size()));
                    job->piece = QByteArray();   // a large message is not held whole till it ends
                } else if (job->message && failed) {
                    job->result.dropped = true;
                } else if (!job->message) {
                    // Every file before it is written: the sync that covers them can begin.
                    const std::lock_guard<std::mutex> guard(m_s->lock);
                    startSyncThread();
                    m_s->syncTodo.push_back(std::move(job));
                    m_s->syncWork.notify_one();
                    continue;
                } else {
                    PendingMessage& file = job->message->m_twin ? *job->message->m_twin : *job->message;
                    if (&file != job->message.get())
                        file.append(job->message->m_bytes.constData(), std::size_t(job->message->m_bytes.size()));
                    job->result.sha256 = file.sha256();
                    const std::optional<QString> there =
                        job->alreadyThere ? job->alreadyThere(job->result.sha256) : std::nullopt;
                    if (there) {
                        job->result.path = *there;
                        job->result.alreadyThere = true;
                    } else {
                        job->result.path = publishNow(file, job->firstPath, job->held);
                    }
                }
            } catch (...) {
                if (job->file)
                    job->file->fail(ENOMEM);   // told when the message is named
                else
                    job->result.error = std::current_exception();
            }
            failed = failed || job->result.error;
            sinceSync += job->bytes;
            m_s->unwrittenBytes -= job->bytes;   // the message itself goes on the caller's side, where it was made
        }
        lock.lock();
        for (std::unique_ptr<Behind>& job : jobs) {
            if (job) {   // not a sync, gone to its thread
                --m_s->unfinished;
                m_s->done.push_back(std::move(job));
            }
        }
        jobs.clear();
        m_s->anyDone = true;
        if (m_s->callerWaiting)
            m_s->finished.notify_one();
        if (sinceSync >= kEarlySyncBytes) {
            sinceSync = 0;
            startSyncThread();
            m_s->earlySync = true;
            m_s->syncWork.notify_one();
        }
    }
}

// Under the shared lock.
void MessageFileWriter::startSyncThread() {
    if (!m_syncThread.joinable())
        m_syncThread = std::thread([this] { syncBehindLoop(); });
}

void MessageFileWriter::syncBehindLoop() {
    std::vector<std::unique_ptr<Behind>> syncs;
    std::unique_lock<std::mutex> lock(m_s->lock);
    for (;;) {
        m_s->syncWork.wait(lock, [&] { return m_s->quit || !m_s->syncTodo.empty() || m_s->earlySync; });
        if (m_s->quit)
            return;
        m_s->earlySync = false;
        syncs.swap(m_s->syncTodo);
        lock.unlock();
        std::exception_ptr error;   // one sync serves every request made before it began
        try {
            syncFileSystems(!syncs.empty());
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        for (std::unique_ptr<Behind>& job : syncs) {
            job->result.error = error;
            --m_s->unfinished;
            --m_s->unfinishedSyncs;
            m_s->done.push_back(std::move(job));
        }
        syncs.clear();
        m_s->anyDone = true;
        if (m_s->callerWaiting)
            m_s->finished.notify_one();
    }
}

void MessageFileWriter::collect() {
    if (m_s->anyDone.exchange(false)) {
        const std::lock_guard<std::mutex> guard(m_s->lock);
        for (std::unique_ptr<Behind>& job : m_s->done)
            m_ready.push_back(std::move(job));
        m_s->done.clear();
    }
    while (!m_ready.empty()) {
        const std::unique_ptr<Behind> job = std::move(m_ready.front());
        m_ready.pop_front();
        if (!job->done)
            continue;   // a piece: what failed in it fails its message
        --m_behindCount;
        if (job->message)
            --m_behindMessages;
        job->done(job->result);
        if (job->result.error)
            std::rethrow_exception(job->result.error);
    }
}

void MessageFileWriter::finish(bool syncsToo) {
    if (m_behindCount == 0)
        return;
    handOver();
    {
        std::unique_lock<std::mutex> lock(m_s->lock);
        m_s->callerWaiting = true;
        m_s->finished.wait(lock, [&] { return m_s->unfinished == (syncsToo ? 0 : m_s->unfinishedSyncs); });
        m_s->callerWaiting = false;
    }
    collect();
}

}   // namespace download
