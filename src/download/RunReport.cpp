/*
 * Collects what became of each mailbox's messages and words the result for programs and for
 * people. addFailure() builds up the failure ranges of one mailbox while keeping its count in
 * step. From the finished report, reportJson() makes one JSON object, while mailboxReportLine()
 * and messageFailureLines() make readable text that reportDetailsText() puts together. The run's
 * totals are summed from the mailboxes at each call, so no stored total has to be kept up to date.
 */
#include "download/RunReport.h"

#include "platform/TerminalText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>

namespace download {

namespace {

// A JSON string with the escapes Qt's writer chooses.
QByteArray jsonString(const QString& text) {
    // QJsonDocument holds an array or an object at its top, not a bare string, so the text travels
    // in an array of one.
    const QByteArray array = QJsonDocument(QJsonArray{QJsonValue(text)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);   // "[...]" less its brackets
}

}   // namespace

// addFailure() joins neighbouring failures only when their reason texts are equal, so one fixed
// wording per cause keeps long gaps down to a single range.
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

// Adds the messages first to last, both included, as not downloaded. Only the newest range is
// tried for joining, so calls should come in walking order, up or down: 5 to 7 and then 8 become 5
// to 8, while 5, 9, 6 stay three entries. Overlaps are not detected, and a message reported twice
// is counted twice.
void addFailure(MailboxReport& mailbox, qint64 first, qint64 last, const QString& reason) {
    // An empty range, such as first 4 and last 3, changes nothing.
    if (last < first)
        return;
    // Counted before any joining, so the number is right whether the range is merged or stored as
    // a new entry.
    mailbox.notDownloaded += last - first + 1;
    if (!mailbox.failures.empty()) {
        MessageFailure& before = mailbox.failures.back();
        if (before.reason == reason && before.last + 1 == first) {
            before.last = last;
            return;
        }
        if (before.reason == reason && last + 1 == before.first) {   // a walk downwards
            before.first = first;
            return;
        }
    }
    mailbox.failures.push_back(MessageFailure{first, last, reason});
}

QString runEndingWord(RunEnding ending) {
    // Without a default label, a compiler that warns about unhandled enum values can point out a
    // newly added ending.
    switch (ending) {
        case RunEnding::Complete:
            return QStringLiteral("complete");
        case RunEnding::Stopped:
            return QStringLiteral("stopped");
        case RunEnding::ConnectionLost:
            return QStringLiteral("connection lost");
        case RunEnding::Error:
            return QStringLiteral("error");
        case RunEnding::OutOfMemory:
            return QStringLiteral("out of memory");
    }
    return QStringLiteral("error");   // not reached: every ending has its case above
}

qint64 RunReport::mailboxesNotOpened() const {
    return std::count_if(mailboxes.begin(), mailboxes.end(), [](const MailboxReport& m) { return !m.opened(); });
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

// Builds the object by hand, which fixes the order of the keys. Text must pass through
// jsonString() for its quotes and escapes; numbers and the fixed key names go in as they are.
// Several keys appear only when they have something to tell, so a reader must take a missing key
// as zero, false or none. Line breaks inside texts are escaped, so the whole report is one line
// ending in a newline.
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
        // Both counts are written as soon as one is above zero.
        if (m.linked > 0 || m.copied > 0)
            json += ",\"linked\":" + QByteArray::number(m.linked) + ",\"copied\":" + QByteArray::number(m.copied);
        if (!m.failures.empty()) {
            json += ",\"failures\":[";
            for (std::size_t f = 0; f < m.failures.size(); ++f) {
                const MessageFailure& failure = m.failures[f];
                if (f > 0)
                    json += ',';
                // A single message gives "number":7, a range "first":7,"last":9. Either branch
                // leaves the object open, and the reason below closes it.
                json += failure.first == failure.last ? "{\"number\":" + QByteArray::number(failure.first)
                                                      : "{\"first\":" + QByteArray::number(failure.first) +
                                                            ",\"last\":" + QByteArray::number(failure.last);
                json += ",\"reason\":" + jsonString(failure.reason) + '}';
            }
            json += ']';
        }
        // Tests whether a refusal was recorded, not whether it has words: an empty text still
        // writes the key.
        if (m.refused)
            json += ",\"refused\":" + jsonString(*m.refused);
        if (m.notSelectable)
            json += ",\"not_selectable\":true";
        if (m.notReached)
            json += ",\"not_reached\":true";
        json += '}';
    }
    json += "],\"written\":" + QByteArray::number(report.written()) +
            ",\"not_downloaded\":" + QByteArray::number(report.notDownloaded());
    if (const qint64 notOpened = report.mailboxesNotOpened(); notOpened > 0)
        json += ",\"mailboxes_not_downloaded\":" + QByteArray::number(notOpened);
    // The bytes not fetched decide over both keys: a run that fetched everything afresh writes
    // neither, however much it fetched.
    if (report.bytesNotFetched > 0)
        json += ",\"bytes_fetched\":" + QByteArray::number(report.bytesFetched) +
                ",\"bytes_not_fetched\":" + QByteArray::number(report.bytesNotFetched);
    json += ",\"ended\":" + jsonString(runEndingWord(report.ended));
    if (report.reconnects > 0)
        json += ",\"reconnects\":" + QByteArray::number(report.reconnects);
    if (!report.error.isEmpty())
        json += ",\"error\":" + jsonString(report.error);
    return json + "}\n";
}

QString mailboxReportLine(const MailboxReport& m) {
    // Left empty when nothing was linked or copied, so that %4 below disappears from the line.
    const QString placed = m.linked > 0 || m.copied > 0
                               ? QStringLiteral(" (%1 linked, %2 copied)").arg(m.linked).arg(m.copied)
                               : QString();
    // One arg() call: a "%2" inside a mailbox name stays as it is.
    QString line = QStringLiteral("%1: %2 on the server, %3 written%4, %5 already there, %6 not downloaded")
                       .arg(platform::printable(m.name), QString::number(m.onServer), QString::number(m.written),
                            placed, QString::number(m.skipped), QString::number(m.notDownloaded));
    // One explanation at most is added, and a refusal goes first. reportJson() tests the same
    // three separately and may write several.
    if (m.refused)
        line +=
            QStringLiteral(" (the server refused to select it: ") + platform::printable(*m.refused) + QLatin1Char(')');
    else if (m.notSelectable)
        line += QStringLiteral(" (it cannot be selected)");
    else if (m.notReached)
        line += QStringLiteral(" (not reached: the run ended before it)");
    return line;
}

QString savedBytesLine(const RunReport& report) {
    return QStringLiteral("%1 bytes fetched, %2 bytes already on disk not fetched again")
        .arg(report.bytesFetched)
        .arg(report.bytesNotFetched);
}

// Puts mailbox and reason in unchanged, so a caller showing the text must make them printable
// first, as messageFailureLines() does. The single arg() call keeps a "%3" inside a mailbox name
// from being replaced.
QString messageFailureText(const QString& mailbox, qint64 number, const QString& reason) {
    return QStringLiteral("Message %1 in %2 not downloaded: %3").arg(QString::number(number), mailbox, reason);
}

QStringList messageFailureLines(const MailboxReport& mailbox, const std::function<QString(const QString&)>& show) {
    // A caller may pass its own way of making text fit to show; an empty function falls back to
    // platform::printable(). Only the mailbox name and the reason go through it, not the finished
    // line.
    const auto safe = [&](const QString& text) { return show ? show(text) : platform::printable(text); };
    QStringList lines;
    const QString name = safe(mailbox.name);
    for (const MessageFailure& failure : mailbox.failures) {
        const QString reason = safe(failure.reason);
        lines << (failure.first == failure.last
                      ? messageFailureText(name, failure.first, reason)
                      : QStringLiteral("Messages %1 to %2 in %3 not downloaded: %4")
                            .arg(QString::number(failure.first), QString::number(failure.last), name, reason));
    }
    return lines;
}

QString reportDetailsText(const RunReport& report) {
    QStringList lines;
    for (const MailboxReport& m : report.mailboxes)
        lines << mailboxReportLine(m) << messageFailureLines(m);
    // The same condition as in reportJson(), so both forms mention the bytes in the same runs.
    if (report.bytesNotFetched > 0)
        lines << savedBytesLine(report);
    return lines.join(QLatin1Char('\r'));
}

}   // namespace download
