#include "download/MailboxBackup.h"

namespace download {

MailboxBackup::MailboxBackup(MessageSource& source, const QString& mailbox, const QString& folder, bool skipDownloaded)
    : m_source(source), m_mailbox(mailbox), m_folder(folder), m_skip(skipDownloaded) {}

void MailboxBackup::opened(int count) {
    m_validity = m_source.uidValidity();
    if (!m_validity)
        return;   // a server that keeps no UIDVALIDITY cannot be skipped against
    m_writer = std::make_unique<DownloadIndexWriter>(m_folder, m_mailbox, *m_validity);
    if (!m_skip)
        return;
    m_index = DownloadIndex::read(m_folder, m_mailbox, *m_validity);
    if (count <= 0 || m_index.size() == 0)
        return;   // nothing to skip: no need to ask
    std::optional<std::vector<quint32>> uids = m_source.uidSearchAll();
    // Message n holds the n-th lowest UID only while the count agrees: the count after the
    // SEARCH, which takes in mail that arrived meanwhile (its EXISTS comes with the reply).
    // Otherwise every message is fetched and the UID that comes with it decides.
    if (uids && qsizetype(uids->size()) == qsizetype(m_source.messageCount()))
        m_uids = std::move(*uids);
}

bool MailboxBackup::alreadyThere(qint64 number) const {
    if (!m_skip || number < 1 || number > qint64(m_uids.size()))
        return false;
    return m_index.hasFile(m_folder, m_uids[std::size_t(number - 1)]);
}

bool MailboxBackup::uidAlreadyThere(std::optional<quint32> uid) const {
    return m_skip && uid && m_index.hasFile(m_folder, *uid);
}

void MailboxBackup::published(std::optional<quint32> uid, const QString& path) {
    if (!m_writer || !uid)
        return;
    m_writer->record(*uid, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
}

}   // namespace download
