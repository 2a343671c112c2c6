#include "download/MailboxBackup.h"

#include "download/MessageFileNaming.h"
#include "download/Sha256.h"

#include <QFile>

#include <sys/stat.h>

namespace download {

namespace {

// How far along a name's numbered followers an earlier copy is looked for: a message
// further along is written again, which costs a copy, never a message.
constexpr qint64 kMaxCandidatesLooked = 64;

bool holds(const QByteArray& path, quint64 size, const QByteArray& sha256) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && quint64(st.st_size) == size &&
           fileSha256(path) == sha256;
}

}   // namespace

MailboxBackup::MailboxBackup(MessageSource& source, const IndexAccount& account, const QString& mailbox,
                             const QString& folder, bool skipDownloaded)
    : m_source(source), m_account(account), m_mailbox(mailbox), m_folder(folder), m_skipDownloaded(skipDownloaded) {}

void MailboxBackup::opened(int count, const std::optional<std::vector<quint32>>& knownUids) {
    m_uids.clear();   // opened again under another UIDVALIDITY: the old numbering is gone
    m_validity = m_source.uidValidity();
    // Read skipping or not: the names its lines give are not for other messages. Without a
    // UIDVALIDITY (0 is none) every such name is another message's.
    m_index = DownloadIndex::read(m_folder, m_account, m_mailbox, m_validity.value_or(0));
    if (!m_validity)
        return;   // a server that keeps no UIDVALIDITY cannot be skipped against
    m_writer = std::make_unique<DownloadIndexWriter>(m_folder, m_account, m_mailbox, *m_validity);
    if (!m_skipDownloaded)
        return;
    if (count <= 0 || m_index.size() == 0)
        return;   // nothing to skip: no need to ask
    const quint64 expungesBefore = m_source.expungesSeen();
    std::optional<std::vector<quint32>> uids = knownUids ? knownUids : m_source.uidSearchAll();
    // Message n holds the n-th lowest UID only while the count agrees: the count after the
    // SEARCH, which takes in mail that arrived meanwhile (its EXISTS comes with the reply).
    // An EXPUNGE with the reply moved the numbers, and the SEARCH may list the UIDs of
    // before it, whatever the count says. Otherwise every message is fetched and the UID
    // that comes with it decides.
    if (uids && qsizetype(uids->size()) == qsizetype(m_source.messageCount()) &&
        m_source.expungesSeen() == expungesBefore) {
        m_uids = std::move(*uids);
        m_expunges = expungesBefore;
    }
}

const std::vector<quint32>& MailboxBackup::uids() const {
    static const std::vector<quint32> none;
    return m_source.expungesSeen() == m_expunges ? m_uids : none;
}

bool MailboxBackup::alreadyThere(qint64 number) const {
    const std::vector<quint32>& byNumber = uids();
    if (!m_skipDownloaded || number < 1 || number > qint64(byNumber.size()))
        return false;
    return m_index.hasFile(m_folder, byNumber[std::size_t(number - 1)]);
}

bool MailboxBackup::likelyThere(qint64 number) const {
    const std::vector<quint32>& byNumber = uids();
    return m_skipDownloaded && number >= 1 && number <= qint64(byNumber.size()) &&
           m_index.names(byNumber[std::size_t(number - 1)]);
}

bool MailboxBackup::uidAlreadyThere(std::optional<quint32> uid) const {
    return m_skipDownloaded && uid && m_index.hasFile(m_folder, *uid);
}

std::optional<QString> MailboxBackup::sameFileThere(std::optional<quint32> uid, const QString& firstPath, quint64 size,
                                                    const QByteArray& sha256) const {
    if (!m_skipDownloaded)
        return std::nullopt;   // without skipping every run writes its own copies, as asked
    const QString prefix = m_folder + QLatin1Char('/');
    if (const std::optional<QByteArray> older = uid ? m_index.olderName(*uid) : std::nullopt) {
        if (holds(QFile::encodeName(prefix) + *older, size, sha256))
            return prefix + QFile::decodeName(*older);
    }
    for (qint64 n = 1; n <= kMaxCandidatesLooked; ++n) {
        const QString candidate = numberedFilePath(firstPath, n);
        const QByteArray encoded = QFile::encodeName(candidate);
        struct stat st {};
        if (::lstat(encoded.constData(), &st) != 0)
            break;   // names are taken in order: none further along either
        if (holds(encoded, size, sha256))
            return candidate;
    }
    return std::nullopt;
}

bool MailboxBackup::nameHeld(std::optional<quint32> uid, const QString& path) const {
    return m_index.nameHeldByAnother(QFile::encodeName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)),
                                     m_validity ? uid : std::nullopt);
}

void MailboxBackup::published(std::optional<quint32> uid, const QString& path, quint64 size, const QByteArray& sha256,
                              const QByteArray& idKey) {
    if (!m_writer || !uid)
        return;
    m_writer->record(*uid, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), size, sha256, idKey);
}

void MailboxBackup::completed(const MailboxState& state) {
    if (m_writer)
        m_writer->recordState(state);
}

void MailboxBackup::flush() {
    if (m_writer)
        m_writer->flush();
}

}   // namespace download
