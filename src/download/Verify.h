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
// its file gone from folder.
std::vector<quint32> missingUids(const std::vector<quint32>& uids, const DownloadIndex& index, const QString& folder);

// UIDs as an IMAP sequence set, runs joined: 4,17,99:120 (RFC 3501 section 9, sequence-set).
QString uidSetText(std::vector<quint32> uids);

struct VerifiedMailbox {
    QString name;
    bool refused = false;   // the server would not open it: nothing can be vouched for
    qint64 onServer = 0;
    std::vector<quint32> missing;
};

// "INBOX: all 120 messages have their file", "INBOX: 3 of 120 messages have no file: UIDs
// 4,17,99", "Junk: the server refused to open it". Control characters of the name show as "?".
QString verifyLine(const VerifiedMailbox& mailbox);

class MessageSource;

// Checks each mailbox with EXAMINE and one UID SEARCH, no FETCH, nothing written; the index
// of its folder below destination says what is there. `checked` hears of each mailbox as it
// is done; `pump` is called before each mailbox. True when every mailbox opened and no
// message lacks its file.
bool verifyMailboxes(MessageSource& source, const QStringList& mailboxes, const QString& destination,
                     const platform::Pump& pump, const std::function<void(const VerifiedMailbox&)>& checked);

}   // namespace download
