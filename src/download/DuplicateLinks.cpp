#include "download/DuplicateLinks.h"

#include "download/PosixIo.h"
#include "download/Sha256.h"
#include "mail/MessageHeaders.h"
#include "platform/Error.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace download {

namespace {

// A file as read just now: which inode it is, and its header block for the name.
struct Checked {
    dev_t device = 0;
    ino_t inode = 0;
    QByteArray head;
};

// The file at path is a regular file of this user (no link followed) holding size bytes
// with that digest.
std::optional<Checked> check(const QString& path, quint64 size, const QByteArray& sha256) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || quint64(st.st_size) != size) {
        ::close(fd);
        return std::nullopt;
    }
    Checked checked{st.st_dev, st.st_ino, {}};
    Sha256 hash;
    const bool read = readEach(fd, [&](const char* data, std::size_t size) {
        hash.add(data, size);
        if (checked.head.size() < mail::kMaxHeaderBytes)
            checked.head.append(data,
                                std::min<qsizetype>(qsizetype(size), mail::kMaxHeaderBytes - checked.head.size()));
    });
    ::close(fd);
    if (!read || hash.finish() != sha256)
        return std::nullopt;
    return checked;
}

}   // namespace

bool DuplicateLinks::wanted(const MessageSource& source) const {
    return m_on && source.messageIdKind() != imap::MessageIdKind::None;
}

void DuplicateLinks::opened(MessageSource& source, int count) {
    const bool asked = wanted(source) && count > 0;
    openedWith(source, count, asked ? source.fetchMessageIds() : std::nullopt);
}

void DuplicateLinks::openedWith(MessageSource& source, int count,
                                std::optional<std::vector<imap::MessageIdEntry>> ids) {
    m_source = nullptr;
    m_ids.clear();
    if (!wanted(source) || count <= 0)
        return;
    m_field = source.messageIdKind() == imap::MessageIdKind::GmailMessageId ? QByteArrayLiteral("x-gm-msgid")
                                                                            : QByteArrayLiteral("emailid");
    if (!ids || qsizetype(ids->size()) != qsizetype(count))
        return;   // no id can be trusted: every message is fetched
    m_ids = std::move(*ids);
    m_expunges = source.expungesSeen();
    m_source = &source;
    if (!m_earlierRead)
        readEarlierRuns();
}

void DuplicateLinks::renumbered(const MessageSource& source, const std::vector<quint32>& uids) {
    if (!m_source)
        return;
    // Both lists rise with the numbers: one pass matches them by UID.
    std::vector<imap::MessageIdEntry> ids;
    ids.reserve(uids.size());
    auto known = m_ids.cbegin();
    for (const quint32 uid : uids) {
        while (known != m_ids.cend() && known->uid < uid)
            ++known;
        if (known != m_ids.cend() && known->uid == uid)
            ids.push_back(*known);
        else
            ids.push_back(imap::MessageIdEntry{uid, {}, std::nullopt});
    }
    m_ids = std::move(ids);
    m_expunges = source.expungesSeen();
}

std::optional<DuplicateLinks::Message> DuplicateLinks::message(qint64 number) const {
    // Numbers move with an EXPUNGE: then an id by number could name another message.
    if (!m_source || m_source->expungesSeen() != m_expunges || number < 1 || number > qint64(m_ids.size()))
        return std::nullopt;
    const imap::MessageIdEntry& entry = m_ids[std::size_t(number - 1)];
    if (entry.id.isEmpty())
        return std::nullopt;   // came after the ids were asked
    return Message{entry.uid, m_field + '=' + entry.id};
}

std::optional<std::vector<quint32>> DuplicateLinks::uids() const {
    if (!m_source || m_source->expungesSeen() != m_expunges)
        return std::nullopt;
    std::vector<quint32> uids;
    uids.reserve(m_ids.size());
    for (const imap::MessageIdEntry& entry : m_ids)
        uids.push_back(entry.uid);
    return uids;
}

std::optional<quint64> DuplicateLinks::size(qint64 number) const {
    if (!message(number))
        return std::nullopt;
    return m_ids[std::size_t(number - 1)].size;
}

bool DuplicateLinks::onDisk(qint64 number) const {
    const std::optional<Message> message = this->message(number);
    return message && m_known.contains(message->idKey);
}

std::optional<DuplicateLinks::Placed> DuplicateLinks::place(
    qint64 number, MessageFileWriter& writer, const std::function<QString(const QByteArray& head)>& firstPathFor,
    const std::function<bool(const QString& candidate)>& held) {
    const std::optional<Message> message = this->message(number);
    if (!message)
        return std::nullopt;
    const auto found = m_known.constFind(message->idKey);
    if (found == m_known.constEnd())
        return std::nullopt;
    const std::vector<Known> files = *found;   // published() below may grow the list
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        const std::optional<Checked> checked = check(it->path, it->size, it->sha256);
        if (!checked)
            continue;   // changed or gone since: not to be linked to
        const std::optional<MessageFileWriter::Placed> placed =
            writer.place(it->path, firstPathFor(checked->head), it->sha256, held);
        if (!placed)
            continue;
        if (placed->linked) {
            // The name checked may have been swapped for another file meanwhile: the new
            // name must lead to the very file whose bytes were checked.
            struct stat st {};
            const QByteArray made = QFile::encodeName(placed->path);
            if (::lstat(made.constData(), &st) != 0 || st.st_dev != checked->device || st.st_ino != checked->inode) {
                ::unlink(made.constData());
                continue;
            }
        }
        published(message->idKey, placed->path, it->size, it->sha256);
        return Placed{placed->path, it->size, it->sha256, placed->linked};
    }
    return std::nullopt;
}

void DuplicateLinks::published(const QByteArray& idKey, const QString& path, quint64 size, const QByteArray& sha256) {
    if (m_on && !idKey.isEmpty())
        m_known[idKey].push_back(Known{path, size, sha256});
}

void DuplicateLinks::readEarlierRuns() {
    m_earlierRead = true;
    // The mailbox folders are one level below the destination.
    const QFileInfoList folders =
        QDir(m_destination).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& folder : folders) {
        try {
            requireOwnFolder(folder.filePath());   // another user's index vouches for nothing
        } catch (const platform::Error&) {
            continue;
        }
        for (IdentifiedFile& file : identifiedFiles(folder.filePath(), m_account))
            m_known[file.idKey].push_back(Known{std::move(file.path), file.size, std::move(file.sha256)});
    }
}

}   // namespace download
