#include "download/Verify.h"

#include "download/MessageFileNaming.h"
#include "download/MessageSource.h"
#include "platform/TerminalText.h"

#include <algorithm>

namespace download {

std::vector<quint32> missingUids(const std::vector<quint32>& uids, const DownloadIndex& index, const QString& folder) {
    std::vector<quint32> missing;
    for (const quint32 uid : uids) {
        if (!index.hasFile(folder, uid))
            missing.push_back(uid);
    }
    return missing;
}

QString uidSetText(std::vector<quint32> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    QString text;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t last = i;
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

QString verifyLine(const VerifiedMailbox& m) {
    const QString name = platform::printable(m.name);
    if (m.refused)
        return name + QStringLiteral(": the server refused to open it");
    if (m.missing.empty())
        return name + QStringLiteral(": all ") + QString::number(m.onServer) +
               QStringLiteral(" messages have their file");
    return name + QStringLiteral(": ") + QString::number(m.missing.size()) + QStringLiteral(" of ") +
           QString::number(m.onServer) + QStringLiteral(" messages have no file: UIDs ") + uidSetText(m.missing);
}

bool verifyMailboxes(MessageSource& source, const QStringList& mailboxes, const QString& destination,
                     const platform::Pump& pump, const std::function<void(const VerifiedMailbox&)>& checked) {
    bool complete = true;
    for (const QString& name : mailboxes) {
        if (pump)
            pump();   // a stop is honoured before the next command, not only inside a wait
        VerifiedMailbox mailbox;
        mailbox.name = name;
        const std::optional<int> count = source.examine(name);
        const std::optional<std::vector<quint32>> uids =
            count ? (*count > 0 ? source.uidSearchAll() : std::optional<std::vector<quint32>>(std::vector<quint32>{}))
                  : std::nullopt;
        if (!count || !uids) {
            mailbox.refused = true;
        } else {
            mailbox.onServer = *count;
            const QString folder = destination + QLatin1Char('/') + mailboxFolderName(name);
            const std::optional<quint32> validity = source.uidValidity();
            // Without a UIDVALIDITY no line of the index can be vouched for.
            const DownloadIndex index = validity ? DownloadIndex::read(folder, name, *validity) : DownloadIndex();
            mailbox.missing = missingUids(*uids, index, folder);
        }
        complete = complete && !mailbox.refused && mailbox.missing.empty();
        checked(mailbox);
    }
    return complete;
}

}   // namespace download
