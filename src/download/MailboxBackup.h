#pragma once
// What a run keeps for one mailbox so that repeated runs copy only what is new: the
// folder's index for this account's mailbox under its UIDVALIDITY, the UIDs by message
// number, and the lines of the files published, held until those files are on disk.

#include "download/DownloadIndex.h"
#include "download/MessageSource.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace download {

class MailboxBackup {
public:
    MailboxBackup(MessageSource& source, const IndexAccount& account, const QString& mailbox, const QString& folder,
                  bool skipDownloaded);

    // The mailbox is open with `count` messages: with skipping on, the index is read and
    // the server asked for every UID, with one command, unless knownUids (by message
    // number, as the server gave them just now) says. Failures throw as the source does.
    void opened(int count, const std::optional<std::vector<quint32>>& knownUids = std::nullopt);

    // The UIDs by message number - 1 when they were asked for, agree with the count and no
    // EXPUNGE has moved the numbers since; else empty.
    const std::vector<quint32>& uids() const;
    // The mailbox was opened again (after a lost connection) under the same UIDVALIDITY:
    // its messages are numbered anew.
    void renumbered(std::vector<quint32> uids) {
        if (m_skipDownloaded) {
            m_uids = std::move(uids);
            m_expunges = m_source.expungesSeen();
        }
    }

    // Skipping on and the index vouches for message `number`: its file is there, of the
    // size recorded.
    bool alreadyThere(qint64 number) const;
    // As alreadyThere() would likely say, from the index alone (no file looked at): for an
    // estimate that must not cost a stat per message.
    bool likelyThere(qint64 number) const;
    // Skipping on and the index vouches for `uid`: a message fetched all the same (the
    // numbers moved under the run) is not written twice.
    bool uidAlreadyThere(std::optional<quint32> uid) const;

    // Skipping on: a file of the folder that already holds exactly these bytes, so the
    // message needs no second copy. Looked for where an earlier run would have put it: the
    // name an older index gave the UID, then firstPath and its numbered followers. Such a
    // file is one a killed run published without its line, or one an older index named.
    std::optional<QString> sameFileThere(std::optional<quint32> uid, const QString& firstPath, quint64 size,
                                         const QByteArray& sha256) const;

    // A file holds the message that came with `uid` under its final name: one index line,
    // held until flush(). Without a UIDVALIDITY or a UID nothing can be vouched for.
    // idKey: the server's message id as the line carries it ("<field>=<id>"), or empty.
    void published(std::optional<quint32> uid, const QString& path, quint64 size, const QByteArray& sha256,
                   const QByteArray& idKey = {});

    // The walk took every message of the mailbox, which stood as `state` before it was
    // opened: recorded after the lines held, so a later run can leave it unopened.
    void completed(const MailboxState& state);

    // Whether the name of `path` is one the folder's index still gives another message (of
    // any account or mailbox): not for the message of `uid`, even once that file is gone.
    bool nameHeld(std::optional<quint32> uid, const QString& path) const;

    // Lines held.
    qsizetype pending() const { return m_writer ? m_writer->pending() : 0; }
    // Appends the lines held. Only once the files they name are on disk: a line vouches for
    // its file from then on, and a power cut must not leave one vouching for a short file.
    void flush();

private:
    MessageSource& m_source;
    const IndexAccount m_account;
    const QString m_mailbox;
    const QString m_folder;
    const bool m_skipDownloaded;
    std::optional<quint32> m_validity;
    DownloadIndex m_index;
    std::vector<quint32> m_uids;   // by message number - 1; empty when they cannot be trusted
    quint64 m_expunges = 0;        // the source's count of EXPUNGEs when m_uids were given
    std::unique_ptr<DownloadIndexWriter> m_writer;
};

}   // namespace download
