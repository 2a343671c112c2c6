/*
 * Compares mailboxes with their folders on disk, one at a time. For each, the server half opens it
 * read-only and lists its UIDs, and the disk half reads the folder's index and collects the UIDs
 * without a valid file. Only the server half is repeated after a lost connection. The outcome goes
 * to the callback as one record, which verifyLine can turn into text; a bad mailbox makes the
 * final answer false but does not end the walk.
 */
#include "download/Verify.h"

#include "download/MessageFileNaming.h"
#include "download/MessageSource.h"
#include "download/Reconnect.h"
#include "platform/Error.h"
#include "platform/TerminalText.h"

#include <algorithm>

namespace download {

std::vector<quint32> missingUids(const std::vector<quint32>& uids, const DownloadIndex& index, const QString& folder) {
    std::vector<quint32> missing;
    for (const quint32 uid : uids) {
        if (!index.hasFile(folder, uid, FileCheck::Digest))
            missing.push_back(uid);
    }
    return missing;
}

QString uidSetText(std::vector<quint32> uids) {
    // The run test below needs sorted UIDs without repeats: 4,4,5 left as it is would give
    // "4,4:5". The vector is a copy, so the caller's order stays.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    QString text;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t last = i;
        // For 3,4,5,7 the first pass moves last to the 5 and writes "3:5", the next writes "7".
        // Adding 1 to the largest UID would wrap to 0, but that UID can only be the last entry,
        // where the bounds test stops first.
        while (last + 1 < uids.size() && uids[last + 1] == uids[last] + 1)
            ++last;
        if (!text.isEmpty())
            text += QLatin1Char(',');
        text += QString::number(uids[i]);
        if (last > i)
            text += QLatin1Char(':') + QString::number(uids[last]);
        i = last + 1;
    }
    return text;
}

QString uidCountMismatch(qint64 count, qint64 listed) {
    if (count == listed)
        return {};
    return QStringLiteral("the server listed %1 UIDs for %2 messages").arg(listed).arg(count);
}

QString verifyLine(const VerifiedMailbox& m) {
    const QString name = platform::printable(m.name);
    // The order of these tests matters. A refused mailbox has no missing UIDs and a count of 0, so
    // tested later it would read "all 0 messages have their file"; a mailbox whose counts disagree
    // could pass for complete in the same way.
    if (m.refused)
        return name + QStringLiteral(": the server refused to open it");
    if (!m.cannotVerify.isEmpty())
        return name + QStringLiteral(": cannot be verified: ") + platform::printable(m.cannotVerify);
    if (m.missing.empty())
        return name + QStringLiteral(": all ") + QString::number(m.onServer) +
               QStringLiteral(" messages have their file");
    QString line = name + QStringLiteral(": ") + QString::number(m.missing.size()) + QStringLiteral(" of ") +
                   QString::number(m.onServer) + QStringLiteral(" messages have no file: UIDs ") +
                   uidSetText(m.missing);
    if (!m.otherAccounts.isEmpty())
        line += QStringLiteral(" (the index there belongs to ") +
                platform::printable(m.otherAccounts.join(QStringLiteral(", "))) + QLatin1Char(')');
    else if (m.olderIndexOnly)
        line += QStringLiteral(" (the index there is an older version's: download --new-only brings it up to date)");
    return line;
}

bool verifyMailboxes(MessageSource& source, const IndexAccount& account, const QStringList& mailboxes,
                     const QString& destination, const platform::Pump& pump,
                     const std::function<void(const VerifiedMailbox&)>& checked, Reconnector* reconnector) {
    bool complete = true;
    for (const QString& name : mailboxes) {
        if (pump)
            pump();   // a stop is honoured before the next command, not only inside a wait
        VerifiedMailbox mailbox;
        mailbox.name = name;
        std::optional<int> count;
        std::optional<std::vector<quint32>> uids;
        // Each try asks for both the count and the UIDs again, since a new connection has no
        // mailbox open and the count may have changed.
        for (;;) {
            try {
                count = source.examine(name);
                // An empty mailbox needs no search and gets an empty list, which is distinct from
                // no list at all, the mark of a refusal.
                uids = count ? (*count > 0 ? source.uidSearchAll()
                                           : std::optional<std::vector<quint32>>(std::vector<quint32>{}))
                             : std::nullopt;
                break;
            } catch (const platform::Error& e) {
                // Only a lost connection is worth another try: a stop, a breach of protocol or an
                // error on a connection that still stands goes straight to the caller, as does
                // everything when there is no reconnector.
                if (e.kind == platform::ErrorKind::Interrupted || e.serverBrokeProtocol || source.connected() ||
                    !reconnector)
                    throw;
                if (!reconnector->again([] { return true; })) {
                    // A stop during the reconnecting is reported as an interruption, not as the
                    // connection error that led to it.
                    if (reconnector->stopped())
                        throw platform::Error(platform::ErrorKind::Interrupted, QStringLiteral("Stopped."));
                    throw;
                }
            }
        }
        if (reconnector)
            reconnector->progressed();
        // A count without UIDs means the search was refused; that is treated like a mailbox that
        // would not open.
        if (!count || !uids) {
            mailbox.refused = true;
        } else {
            mailbox.onServer = *count;
            // The count comes from the EXAMINE and the UIDs from a later command, so a message
            // arriving in between, 120 against 121, also ends up here.
            mailbox.cannotVerify = uidCountMismatch(*count, qint64(uids->size()));
            const QString folder = destination + QLatin1Char('/') + mailboxFolderName(name);
            requireOwnFolder(folder);   // another user's folder or index vouches for nothing: the run stops
            // UIDs identify messages only within one UIDVALIDITY, so the index is read for the
            // value of the mailbox just opened.
            const std::optional<quint32> validity = source.uidValidity();
            // Without a UIDVALIDITY no line of the index can be vouched for.
            const DownloadIndex index =
                validity ? DownloadIndex::read(folder, account, name, *validity) : DownloadIndex();
            mailbox.missing = missingUids(*uids, index, folder);
            if (index.size() == 0) {
                mailbox.otherAccounts = index.otherAccounts();
                mailbox.olderIndexOnly = index.hasOlderLines();
            }
        }
        complete = complete && !mailbox.refused && mailbox.cannotVerify.isEmpty() && mailbox.missing.empty();
        checked(mailbox);
    }
    return complete;
}

}   // namespace download
