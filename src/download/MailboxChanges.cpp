#include "download/MailboxChanges.h"

namespace download {

MailboxState stateOf(const MailboxStatus& status) {
    return MailboxState{status.uidNext, status.messages, status.highestModSeq};
}

bool unchangedSinceLastRun(const QString& folder, const IndexAccount& account, const QString& mailbox,
                           const MailboxStatus& now) {
    const DownloadIndex index = DownloadIndex::read(folder, account, mailbox, now.uidValidity);
    const std::optional<MailboxState>& last = index.lastState();
    // Flags do not reach the files: a change of HIGHESTMODSEQ alone changes nothing here.
    if (!last || last->uidNext != now.uidNext || last->messages != now.messages)
        return false;
    // With the same UIDNEXT and count nothing came or went; the lines must still cover every
    // message (a server that sent no UIDs leaves none) and their files must still be there.
    return index.size() >= now.messages && index.allFilesThere(folder);
}

}   // namespace download
