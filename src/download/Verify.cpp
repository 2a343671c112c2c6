#include "download/Verify.h"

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

}   // namespace download
