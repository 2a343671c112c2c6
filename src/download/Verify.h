#pragma once
// verify: compares a destination with the server without downloading anything. For each
// mailbox, the UIDs on the server that have no file in its folder, as the folder's index
// vouches for them.

#include "download/DownloadIndex.h"
#include "platform/Pump.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace download {

// The UIDs of uids (in the server's order) that the index does not vouch for: not in it, or
// its file gone from folder or no longer the bytes downloaded (size and SHA-256: every file
// is read).
std::vector<quint32> missingUids(const std::vector<quint32>& uids, const DownloadIndex& index, const QString& folder);

// UIDs as an IMAP sequence set, runs joined: 4,17,99:120 (RFC 3501 section 9, sequence-set).
QString uidSetText(std::vector<quint32> uids);

struct VerifiedMailbox {
    QString name;
    bool refused = false;   // the server would not open it: nothing can be vouched for
    qint64 onServer = 0;
    std::vector<quint32> missing;
    // Set when what the server said does not add up (fewer or more UIDs listed than
    // messages): nothing can be vouched for, and this says why.
    QString cannotVerify;
    QStringList otherAccounts;     // whose lines the folder's index holds, when none are this account's
    bool olderIndexOnly = false;   // the index has only lines of the older form for this mailbox
};

// Why a mailbox of `count` messages whose UID SEARCH listed `listed` UIDs cannot be verified;
// empty when the two agree.
QString uidCountMismatch(qint64 count, qint64 listed);

// "INBOX: all 120 messages have their file", "INBOX: 3 of 120 messages have no file: UIDs
// 4,17,99", "Junk: the server refused to open it", "INBOX: cannot be verified: ...", and,
// after a mailbox with messages missing, whose the index there is. Control and format
// characters of the names show escaped (platform::printable).
QString verifyLine(const VerifiedMailbox& mailbox);

class MessageSource;
class Reconnector;

// Checks each mailbox with EXAMINE and one UID SEARCH, no FETCH, nothing written; the index
// of its folder below destination, as far as it is `account`'s, says what is there. `checked` hears of each mailbox as
// it is done; `pump` is called before each mailbox. True when every mailbox opened and no message lacks its file.
// Throws platform::Error for a folder or index that is not this user's own.
// reconnector (optional): a lost connection is made again and the mailbox checked afresh.
bool verifyMailboxes(MessageSource& source, const IndexAccount& account, const QStringList& mailboxes,
                     const QString& destination, const platform::Pump& pump,
                     const std::function<void(const VerifiedMailbox&)>& checked, Reconnector* reconnector = nullptr);

}   // namespace download
