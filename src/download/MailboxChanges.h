#pragma once
// What changed since the last run, from the mailbox's STATUS and its folder's index alone:
// a mailbox that is as the last complete walk left it needs no command at all.

#include "download/DownloadIndex.h"
#include "download/MessageSource.h"

#include <QString>

namespace download {

// The state an S line records for a mailbox the server described so.
MailboxState stateOf(const MailboxStatus& status);

// The index recorded, at the end of the last complete walk of this account's mailbox,
// the UIDVALIDITY, UIDNEXT and message count the server gives now, it vouches for at least
// that many messages, and every file it names is still there with its size. Local only.
bool unchangedSinceLastRun(const QString& folder, const IndexAccount& account, const QString& mailbox,
                           const MailboxStatus& now);

}   // namespace download
