#include "download/RunReport.h"

#include "platform/TerminalText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace download {

namespace {

// A JSON string with the escapes Qt's writer chooses.
QByteArray jsonString(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{QJsonValue(text)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);   // "[...]" less its brackets
}

}   // namespace

QString noLongerOnServerReason() {
    return QStringLiteral("no longer on the server");
}

QString connectionLostReason() {
    return QStringLiteral("connection lost");
}

QString refusedReason() {
    return QStringLiteral("refused by the server");
}

QString runStoppedReason() {
    return QStringLiteral("run stopped");
}

qint64 RunReport::written() const {
    qint64 sum = 0;
    for (const MailboxReport& m : mailboxes)
        sum += m.written;
    return sum;
}

qint64 RunReport::notDownloaded() const {
    qint64 sum = 0;
    for (const MailboxReport& m : mailboxes)
        sum += m.notDownloaded;
    return sum;
}

QByteArray reportJson(const RunReport& report) {
    QByteArray json = "{\"mailboxes\":[";
    for (std::size_t i = 0; i < report.mailboxes.size(); ++i) {
        const MailboxReport& m = report.mailboxes[i];
        if (i > 0)
            json += ',';
        json += "{\"name\":" + jsonString(m.name) + ",\"folder\":" + jsonString(m.folder) +
                ",\"on_server\":" + QByteArray::number(m.onServer) + ",\"written\":" + QByteArray::number(m.written) +
                ",\"skipped\":" + QByteArray::number(m.skipped) +
                ",\"not_downloaded\":" + QByteArray::number(m.notDownloaded);
        if (!m.failures.empty()) {
            json += ",\"failures\":[";
            for (std::size_t f = 0; f < m.failures.size(); ++f) {
                if (f > 0)
                    json += ',';
                json += "{\"number\":" + QByteArray::number(m.failures[f].number) +
                        ",\"reason\":" + jsonString(m.failures[f].reason) + '}';
            }
            json += ']';
        }
        json += '}';
    }
    json += "],\"written\":" + QByteArray::number(report.written()) +
            ",\"not_downloaded\":" + QByteArray::number(report.notDownloaded()) + "}\n";
    return json;
}

QString mailboxReportLine(const MailboxReport& m) {
    // One arg() call: a "%2" inside a mailbox name stays as it is.
    return QStringLiteral("%1: %2 on the server, %3 written, %4 already there, %5 not downloaded")
        .arg(platform::printable(m.name), QString::number(m.onServer), QString::number(m.written),
             QString::number(m.skipped), QString::number(m.notDownloaded));
}

QString messageFailureText(const QString& mailbox, qint64 number, const QString& reason) {
    return QStringLiteral("Message %1 in %2 not downloaded: %3").arg(QString::number(number), mailbox, reason);
}

QStringList messageFailureLines(const MailboxReport& mailbox, const std::function<QString(const QString&)>& show) {
    const auto safe = [&](const QString& text) { return show ? show(text) : platform::printable(text); };
    QStringList lines;
    const QString name = safe(mailbox.name);
    const std::vector<MessageFailure>& failures = mailbox.failures;
    for (std::size_t first = 0; first < failures.size();) {
        std::size_t last = first;
        while (last + 1 < failures.size() && failures[last + 1].number == failures[last].number + 1 &&
               failures[last + 1].reason == failures[first].reason)
            ++last;
        const QString reason = safe(failures[first].reason);
        lines << (last == first ? messageFailureText(name, failures[first].number, reason)
                                : QStringLiteral("Messages %1 to %2 in %3 not downloaded: %4")
                                      .arg(QString::number(failures[first].number),
                                           QString::number(failures[last].number), name, reason));
        first = last + 1;
    }
    return lines;
}

QString reportDetailsText(const RunReport& report) {
    QStringList lines;
    for (const MailboxReport& m : report.mailboxes)
        lines << mailboxReportLine(m) << messageFailureLines(m);
    return lines.join(QLatin1Char('\r'));
}

}   // namespace download
