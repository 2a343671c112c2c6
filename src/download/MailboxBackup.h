#pragma once
// What a run keeps for one mailbox so that repeated runs copy only what is new: the
// folder's index under the mailbox's UIDVALIDITY, the UIDs by message number, and the
// lines appended as files are published.

#include "download/DownloadIndex.h"
#include "download/MessageSource.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace download {

class MailboxBackup {
public:
    MailboxBackup(MessageSource& source, const QString& mailbox, const QString& folder, bool skipDownloaded);

    // The mailbox is open with `count` messages: with skipping on, the index is read and
    // the server asked for every UID, with one command. Failures throw as the source does.
    void opened(int count);

    // Skipping on and the index vouches for message `number` (its file is still there).
    bool alreadyThere(qint64 number) const;
    // Skipping on and the index vouches for `uid`: a message fetched all the same (the
    // numbers moved under the run) is not written twice.
    bool uidAlreadyThere(std::optional<quint32> uid) const;

    // A file holds the message that came with `uid` under its final name: one index line.
    // Without a UIDVALIDITY or a UID nothing can be vouched for, and nothing is written.
    void published(std::optional<quint32> uid, const QString& path);

private:
    MessageSource& m_source;
    const QString m_mailbox;
    const QString m_folder;
    const bool m_skip;
    std::optional<quint32> m_validity;
    DownloadIndex m_index;
    std::vector<quint32> m_uids;   // by message number - 1; empty when they cannot be trusted
    std::unique_ptr<DownloadIndexWriter> m_writer;
};

}   // namespace download
